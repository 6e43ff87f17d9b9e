/*
 * Exercises the compile of the controller source into a private cache directory whose path follows
 * from a revision, and the verification that later lets the same directory be used without
 * compiling. The first tests pin the pure parts: accepted class names, the manifest's encoding and
 * the digest that forms the revision. The rest drive ensure_controller_compiled through a fixture
 * with its own cache root, using either the JDK's javac or a shell script in its place, then
 * compare the error text and the names left under the root. A lock file stays there after a
 * compile attempt, whereas a compile's temporary directory is normally gone whether it succeeded
 * or failed. Tests that need the real compiler skip themselves when JDK 17 is absent.
 */
#include "jps_launch/controller_compile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "digest/sha256.hpp"
#include "jps_records/controller_failure.hpp"
#include "jps_capability/native_capture_artifact.hpp"
#include "jps_state/private_files.hpp"
#include "process/command_spec.hpp"
#include "support/fake_ide.hpp"
#include "support/real_jvm.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

const fs::path kFakeIdeContents = velmora::testing::fake_ide_dir() / "FakeIdea.app/Contents";
constexpr std::string_view kProductBuild = "IC-243.21565.193";

// Turns a result into text that can be compared directly: the empty string means success, so a
// test can expect success and failure with the same equality check.
std::string failure(const auto& result) { return result ? "" : result.error().text(); }

// Collects the direct entries only, without descending. The set makes the comparison independent
// of the order in which the file system lists them, and a missing directory throws instead of
// looking empty.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// A controller cache root of its own, and a launch whose javac is the host JDK's or a script.
struct CompileFixture {
  // Must stay ahead of root, which is built from it: members are initialised in declaration order.
  // For the same reason it is destroyed last.
  testing::TempDir dir;
  // Only a path at this point, since nothing creates the directory here. ensure() creates it on
  // the way, while tests that call the overload taking a compilation create it themselves first.
  fs::path root = dir / "state/controller-cache";
  std::atomic<bool> stop{false};
  ValidatedBuildMainLaunch launch;

  // Starts with the real compiler. A test that wants a controlled outcome replaces it through
  // use_javac_script before calling ensure().
  CompileFixture() {
    launch.product_build = std::string(kProductBuild);
    launch.javac_executable = testing::kJdk17Home / "bin/javac";
    launch.builder_classpath = testing::fake_ide_builder_libraries(kFakeIdeContents);
  }
  // A javac standing in for the real one: `script` runs with javac's arguments (the output
  // directory is ${9}).
  void use_javac_script(const std::string& script) {
    // The script has one fixed path, so a later call replaces the earlier script. The mode carries
    // the execute bits because the file is started as a program, through its #! line.
    launch.javac_executable = dir / "javac";
    testing::write_file(launch.javac_executable, "#!/bin/sh\n" + script + "\n", 0755);
  }
  Result<CompiledController> ensure() { return ensure_controller_compiled(launch, root, stop); }
  // Built from the constant, not from launch.product_build. After a test changes the launch's
  // build, this and cache() still name the revision of the original one.
  std::string revision() const { return controller_cache_revision(kProductBuild, std::nullopt); }
  fs::path cache() const { return controller_cache_directory(root, revision()); }
};

// The compiled controller on the builder's class path, its input at its end at once.
std::string run_compiled_controller(const fs::path& cache) {
  std::string classpath = cache.string();
  for (const fs::path& entry : testing::fake_ide_builder_libraries(kFakeIdeContents)) classpath += ":" + entry.string();
  process::CommandSpec java((testing::kJdk17Home / "bin/java").string());
  java.append_args({"-cp", classpath, "VelmoraJpsController", "0d7c2b1e-5a3f-4c6d-9e8f-1a2b3c4d5e6f", "/p", "/o"});
  platform::SpawnRequest request = process::prepare_command(java);
  // Standard error goes to the test's own, so a Java stack trace shows up in the test log and does
  // not mix with the protocol lines being returned.
  request.err = platform::Stdio::inherit();
  auto child = platform::spawn(request);
  if (!child) return "spawn failed: " + child.error().text();
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  // Reads to the end of the pipe before waiting for the child. In the other order a child that
  // filled the pipe would block on its write while the parent blocked in waitpid.
  while ((n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  return out;
}

TEST(HeadlessJpsControllerClassNames, OnlyTheControllerClassesAndTheirNestedClasses) {
  // The part after `$` may be empty or hold letters, digits, `_` and `$`, as in `$.class` and
  // `$a_$9.class`.
  for (const std::string_view name :
       {"VelmoraJpsController.class", "VelmoraJpsController$Handler.class", "VelmoraJpsController$1.class",
        "VelmoraJpsController$.class", "VelmoraJpsController$a_$9.class", "VelmoraResidentMemory$Probe.class",
        "VelmoraNativeEventCapture$1.class", "VelmoraHeapTelemetry.class", "VelmoraHeapTelemetry$Collector.class",
        "VelmoraAttestationDrainMetrics.class", "VelmoraPreloadCleanup.class", "VelmoraEventPaths.class"}) {
    EXPECT_TRUE(is_controller_class_name(name)) << name;
  }
  // The near misses show that a nested name is not open to each class: VelmoraHeapTelemetry takes
  // `$Collector` but not `$Other`, and VelmoraEventPaths refuses `$1`. A `-` or a further `.` in
  // the nested part is refused, as is a different or longer extension.
  for (const std::string_view name :
       {"VelmoraJpsControllerX.class", "VelmoraJpsController$a-b.class", "VelmoraJpsController$a.b.class",
        "VelmoraHeapTelemetry$Other.class", "VelmoraEventPaths$1.class", "VelmoraJpsController.java",
        "VelmoraJpsController", ".class", "Other.class", "VelmoraJpsController.classx"}) {
    EXPECT_FALSE(is_controller_class_name(name)) << name;
  }
}

TEST(HeadlessJpsControllerCacheManifest, CompactInKeyOrderAndReadInBothForms) {
  // The classes are given with the main class first, but the encoding below lists `$1` first: keys
  // are in byte order and `$` (0x24) comes before `.` (0x2E). The text is therefore the same
  // whatever order the classes were inserted in.
  const ControllerCacheManifest manifest{"headless_jps_controller_cache.v3",
                                         "r",
                                         "IC-1",
                                         "s",
                                         "n",
                                         std::nullopt,
                                         {{"VelmoraJpsController.class", "a"}, {"VelmoraJpsController$1.class", "b"}}};
  const std::string encoded = encode_controller_cache_manifest(manifest).value();
  EXPECT_EQ(encoded, R"({"schema_version":"headless_jps_controller_cache.v3","revision":"r","product_build":"IC-1",)"
                     R"("source_sha256":"s","native_capture_sha256":"n","reader_compatibility_sha256":null,)"
                     R"("class_sha256":{"VelmoraJpsController$1.class":"b","VelmoraJpsController.class":"a"}})");
  EXPECT_EQ(decode_controller_cache_manifest(encoded).value(), manifest);
  // The same manifest as a JSON array, with the values in the order of the object's fields and no
  // keys.
  const auto positional =
      decode_controller_cache_manifest(R"(["headless_jps_controller_cache.v3","r","IC-1","s","n",null,)"
                                       R"({"VelmoraJpsController$1.class":"b","VelmoraJpsController.class":"a"}])");
  EXPECT_EQ(positional.value(), manifest);
  // Cuts the closing brace off and appends an unknown key before a new one. Such a key is ignored,
  // so the decoded manifest equals the original.
  const auto extra = decode_controller_cache_manifest(encoded.substr(0, encoded.size() - 1) + R"(,"later":1})");
  EXPECT_EQ(extra.value(), manifest);
  // The two optional digests are left out altogether here, which decodes like an explicit null.
  // The fields that remain are the required ones.
  const auto absent = decode_controller_cache_manifest(
      R"({"schema_version":"x","revision":"r","product_build":"p","source_sha256":"s","class_sha256":{}})");
  ASSERT_TRUE(absent) << failure(absent);
  EXPECT_EQ(absent->native_capture_sha256, std::nullopt);

  const auto refused = [](std::string_view text) { return failure(decode_controller_cache_manifest(text)); };
  EXPECT_TRUE(refused(R"({"schema_version":"x","revision":"r","revision":"r"})")
                  .starts_with("invalid controller cache manifest: json error: duplicate field `revision`"))
      << refused(R"({"schema_version":"x","revision":"r","revision":"r"})");
  // Three fields are missing from this text, but the error names class_sha256: the two optional
  // digests do not count as missing.
  EXPECT_TRUE(refused(R"({"schema_version":"x","revision":"r","product_build":"p","source_sha256":"s"})")
                  .starts_with("invalid controller cache manifest: json error: missing field `class_sha256`"))
      << refused(R"({"schema_version":"x","revision":"r","product_build":"p","source_sha256":"s"})");
}

TEST(HeadlessJpsControllerCacheRevision, FeedsItsInputsInTableOrder) {
  // The fixed head of the digest's input. The optional archive comes between this and the tail, so
  // both expectations below share the two halves.
  const std::string base = std::string(controller_source()) + std::string(reader_compatibility::reader_recipe());
  const std::string tail =
      std::string(kProductBuild) + "headless_jps_controller_cache.v3" + native_capture_artifact::digest();
  EXPECT_EQ(controller_cache_revision(kProductBuild, std::nullopt), digest::sha256_hex(base + tail));
  // The archive enters as the hexadecimal digest of its bytes, not as the bytes themselves, and
  // sits before the product build. Without an archive nothing is fed in its place.
  EXPECT_EQ(controller_cache_revision(kProductBuild, std::string("archive")),
            digest::sha256_hex(base + digest::sha256_hex("archive") + tail));
  EXPECT_NE(controller_cache_revision("IC-2", std::nullopt), controller_cache_revision(kProductBuild, std::nullopt));
}

// One real compile: the cache holds exactly its five entries, private, the controller runs from
// it, and every later preparation only verifies it; a dead compile's leftover goes on the way.
TEST(HeadlessJpsControllerCompileRealJvm, CompilesOnceAndIsThenOnlyVerified) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  CompileFixture f;
  const auto first = f.ensure();
  ASSERT_TRUE(first) << failure(first);
  EXPECT_EQ(first->cache_directory, f.cache());
  EXPECT_FALSE(first->correction);
  const fs::path cache = first->cache_directory;
  ControllerClassDigests classes;
  // Starts with the files that are not classes. The loop adds the class files actually found, so
  // the comparison after it fails on a stray file or a missing fixed one without listing the
  // nested classes javac happens to produce.
  std::set<std::string> expected_names = {"VelmoraJpsController.java", "libvelmora-event-capture.dylib",
                                          "manifest.json"};
  for (const std::string& name : names_in(cache)) {
    if (!name.ends_with(".class")) continue;
    EXPECT_TRUE(is_controller_class_name(name)) << name;
    classes[name] = digest::sha256_hex(testing::read_file(cache / name));
    expected_names.insert(name);
  }
  EXPECT_TRUE(classes.contains("VelmoraJpsController.class"));
  EXPECT_EQ(names_in(cache), expected_names);
  struct stat status {};
  ASSERT_EQ(::lstat(cache.c_str(), &status), 0);
  // The mask 07777 keeps the set-id and sticky bits next to the permissions, so an extra one of
  // those fails the check as well. lstat is used so that a symbolic link would be examined itself,
  // not its target.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  for (const std::string& name : names_in(cache)) {
    ASSERT_EQ(::lstat((cache / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
  }
  // Also proves that the temporary directory of the compile is gone: only the lock file and the
  // finished cache remain.
  EXPECT_EQ(names_in(f.root), (std::set<std::string>{"controller-compile.lock", cache.filename().string()}));
  const auto manifest = decode_controller_cache_manifest(testing::read_file(cache / "manifest.json"));
  ASSERT_TRUE(manifest) << failure(manifest);
  EXPECT_EQ(manifest->revision, f.revision());
  EXPECT_EQ(manifest->product_build, kProductBuild);
  EXPECT_EQ(manifest->class_sha256, classes);

  // The compiled controller runs: it publishes its port, then fails as its input has ended.
  const std::string lines = run_compiled_controller(cache);
  EXPECT_TRUE(lines.starts_with("VLJPS\tPORT\t")) << lines;
  // Drops the PORT line, leaving the failure line at the front. Without a newline, find returns
  // npos and adding 1 wraps to 0, so the whole text is kept and the decode below fails with a
  // plain mismatch.
  const std::string last = lines.substr(lines.find('\n') + 1);
  EXPECT_EQ(decode_controller_failure(last.substr(0, last.find('\n'))), "broker command channel closed");

  // The inode is remembered because a recompile could yield identical bytes. Only an unchanged
  // inode shows that the class file was left in place and not written anew.
  ASSERT_EQ(::lstat((cache / "VelmoraJpsController.class").c_str(), &status), 0);
  const auto compiled_inode = status.st_ino;
  // Takes the shape of a temporary directory of this revision: the cache's own name, `.compiling-`
  // and 16 hexadecimal digits. The next preparation must recognise it as abandoned and remove it
  // even though it has nothing to compile.
  const fs::path leftover = f.root / (cache.filename().string() + ".compiling-0011223344556677");
  ASSERT_TRUE(fs::create_directory(leftover));
  testing::write_file(leftover / "VelmoraJpsController.java", "partial", 0600);
  f.use_javac_script("exit 3");  // a second compile would fail
  const auto second = f.ensure();
  ASSERT_TRUE(second) << failure(second);
  EXPECT_EQ(second->cache_directory, cache);
  ASSERT_EQ(::lstat((cache / "VelmoraJpsController.class").c_str(), &status), 0);
  EXPECT_EQ(status.st_ino, compiled_inode);
  EXPECT_FALSE(fs::exists(leftover));

  // Another product build is another revision and another directory.
  f.launch.product_build = "IC-251.1";
  // This is the proof that the earlier success used the cache: the script that exits with 3 is
  // still installed, and a new revision has to run it. The text ends after the colon because the
  // script prints nothing.
  EXPECT_EQ(failure(f.ensure()), "JPS controller compilation failed: ");
}

TEST(HeadlessJpsControllerCompileRealJvm, TwoProcessesPreparingOneRevisionCompileItOnce) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  CompileFixture f;
  const fs::path count = f.dir / "compiles";
  // Each run appends one line to the count file before handing over to the real javac. exec keeps
  // the process, so the compiler's exit status is what the caller sees.
  f.use_javac_script("echo run >> '" + count.string() + "'\nexec '" + (testing::kJdk17Home / "bin/javac").string() +
                     "' \"$@\"");
  std::vector<pid_t> brokers;
  for (int i = 0; i < 2; ++i) {
    const pid_t broker = ::fork();
    ASSERT_GE(broker, 0);
    if (broker == 0) {
      // The child reports only through its exit status, since a failed expectation recorded here
      // would never reach the parent. _exit skips destructors and exit handlers, which leaves the
      // fixture's directory to the parent.
      const auto compiled = f.ensure();
      ::_exit(compiled && compiled->cache_directory == f.cache() ? 0 : 1);
    }
    brokers.push_back(broker);
  }
  // Both children must have ended before the count file is read, otherwise a second compile could
  // still be on its way.
  for (const pid_t broker : brokers) {
    int status = 0;
    ASSERT_EQ(::waitpid(broker, &status, 0), broker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Two compiles would have left "run\nrun\n". One line means that the process that came second
  // took the finished cache.
  EXPECT_EQ(testing::read_file(count), "run\n");
  EXPECT_EQ(names_in(f.root), (std::set<std::string>{"controller-compile.lock", f.cache().filename().string()}));
}

// A copy of a compiled cache, private as the compile left it.
void copy_cache(const fs::path& from, const fs::path& to) {
  // Fails if the target already exists. The mode is then set explicitly because the one given by
  // create_directory depends on the umask, and the files are copied by content, so damaging a copy
  // cannot reach the original.
  ASSERT_TRUE(fs::create_directory(to));
  ::chmod(to.c_str(), 0700);
  for (const std::string& name : names_in(from)) testing::write_file(to / name, testing::read_file(from / name), 0600);
}

// Removes the name first, so the bytes go to a new file with mode 600 and not into the existing
// one. A path that does not exist yet is fine, as the result of unlink is not needed.
void rewrite(const fs::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  testing::write_file(path, bytes, 0600);
}

// Replaces the first occurrence only and returns the text unchanged when there is none. Error
// texts without a `{}` therefore pass through as they are.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(HeadlessJpsControllerCompileRealJvm, AChangedCacheIsRefused) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  CompileFixture f;
  const auto compiled = f.ensure();
  ASSERT_TRUE(compiled) << failure(compiled);
  const fs::path original = compiled->cache_directory;
  const std::string manifest = testing::read_file(original / "manifest.json");
  const std::string main_class = testing::read_file(original / "VelmoraJpsController.class");
  const std::string mismatch = "controller cache manifest/source/class hash verification failed";

  // One change per case, each on a copy of its own. Most changed files keep a valid form, so that
  // the intended check is the one that refuses them: the altered class still begins with the class
  // magic and the added class has an accepted name. The padded manifests stay valid JSON because
  // only spaces follow; 65,536 bytes in total are accepted and 65,537 are refused.
  const struct {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string error;  // empty: still accepted; "{}" stands for the cache directory
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, ""},
      {"class byte", [&](const fs::path& c) { rewrite(c / "VelmoraJpsController.class", main_class + "x"); }, mismatch},
      {"nested class added",
       [&](const fs::path& c) { testing::write_file(c / "VelmoraJpsController$Extra.class", main_class, 0600); },
       mismatch},
      {"main class removed", [](const fs::path& c) { fs::remove(c / "VelmoraJpsController.class"); },
       "controller cache is missing its main class"},
      {"class magic", [](const fs::path& c) { rewrite(c / "VelmoraJpsController.class", "\xCA\xFE\xBA"); },
       "cached controller class `VelmoraJpsController.class` has invalid class magic"},
      {"text file", [](const fs::path& c) { testing::write_file(c / "notes.txt", "x", 0600); },
       "controller cache contains unexpected entry `notes.txt`"},
      {"65 classes",
       [&](const fs::path& c) {
         // The main class plus `$0` to `$63` makes at least 65 files, one over the limit of 64,
         // even if some of these names coincide with compiled nested classes.
         for (int i = 0; i < 64; ++i)
           testing::write_file(c / ("VelmoraJpsController$" + std::to_string(i) + ".class"), main_class, 0600);
       },
       "controller cache contains too many class files"},
      {"source", [](const fs::path& c) { rewrite(c / "VelmoraJpsController.java", "class VelmoraJpsController {}"); },
       "cached controller source identity/hash does not match this binary"},
      {"manifest product build",
       [&](const fs::path& c) { rewrite(c / "manifest.json", replaced(manifest, kProductBuild, "IC-999")); }, mismatch},
      {"manifest native null",
       [&](const fs::path& c) {
         // The quotes are replaced together with the digest, which leaves a bare null and valid
         // JSON. The manifest decodes with no native digest and is refused by the comparison, not
         // by the parser.
         rewrite(c / "manifest.json", replaced(manifest, "\"" + native_capture_artifact::digest() + "\"", "null"));
       },
       mismatch},
      {"manifest extra key",
       [&](const fs::path& c) { rewrite(c / "manifest.json", manifest.substr(0, manifest.size() - 1) + ",\"x\":1}"); },
       ""},
      {"manifest at its bound",
       [&](const fs::path& c) { rewrite(c / "manifest.json", manifest + std::string(65'536 - manifest.size(), ' ')); },
       ""},
      {"manifest over its bound",
       [&](const fs::path& c) { rewrite(c / "manifest.json", manifest + std::string(65'537 - manifest.size(), ' ')); },
       "controller cache manifest `{}/manifest.json` exceeds its safety bound"},
      {"manifest not JSON", [](const fs::path& c) { rewrite(c / "manifest.json", "{"); },
       "invalid controller cache manifest: "},
      {"native library", [](const fs::path& c) { rewrite(c / "libvelmora-event-capture.dylib", "x"); },
       "native capture artifact size changed"},
      {"reader artifact", [](const fs::path& c) { testing::write_file(c / "velmora-reader-lifetime.jar", "PK", 0600); },
       "unexpected private reader artifact"},
      {"mode 755", [](const fs::path& c) { ::chmod(c.c_str(), 0755); },
       "controller cache `{}` must be an owner-only mode 700 non-symlink directory"},
      {"class mode 644", [](const fs::path& c) { ::chmod((c / "VelmoraJpsController.class").c_str(), 0644); },
       "cached controller class `{}/VelmoraJpsController.class` must be one owner-only mode 600 regular "
       "non-symlink file with stable identity"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each case a fresh directory. copy-0 belongs to the unchanged case,
    // which the symbolic link after the loop relies on.
    const fs::path copy = f.dir / ("copy-" + std::to_string(index++));
    copy_cache(original, copy);
    c.change(copy);
    const auto verified = verify_controller_cache(copy, f.revision(), kProductBuild, std::nullopt);
    const std::string expected = replaced(c.error, "{}", copy.string());
    // An expected text that ends in a colon and a space is only a prefix: the JSON parser's own
    // message follows it. The others must match in full.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(failure(verified).starts_with(expected)) << failure(verified);
    } else {
      EXPECT_EQ(failure(verified), expected);
    }
  }
  // A symbolic link in the cache's place.
  fs::create_directory_symlink(f.dir / "copy-0", f.dir / "linked");
  // The link points at copy-0, the untouched copy, so its target would pass verification. The
  // refusal comes from the link alone.
  EXPECT_EQ(
      failure(verify_controller_cache(f.dir / "linked", f.revision(), kProductBuild, std::nullopt)),
      "controller cache `" + (f.dir / "linked").string() + "` must be an owner-only mode 700 non-symlink directory");
  // The preparation sets a damaged cache aside as it was and compiles the revision afresh.
  std::vector<std::string> classes;
  for (const std::string& name : names_in(original))
    if (name.ends_with(".class") && classes.size() < 3) classes.push_back(name);
  // Guards the loops below: with fewer classes they would check less than intended, or nothing.
  ASSERT_EQ(classes.size(), 3u);
  // Damages the cache at its real place. The next ensure() must move it away before it can publish
  // a new one under the same path.
  for (const std::string& name : classes) rewrite(original / name, "overwritten");
  const auto again = f.ensure();
  ASSERT_TRUE(again) << failure(again);
  EXPECT_EQ(again->cache_directory, original);
  EXPECT_TRUE(verify_controller_cache(original, f.revision(), kProductBuild, std::nullopt));
  // The source and the compiler are the same as before, so the fresh class has the same bytes as
  // the first one.
  EXPECT_EQ(testing::read_file(original / "VelmoraJpsController.class"), main_class);
  for (const std::string& name : classes) {
    // The damaged files are found with their damaged content under the refused name, so the old
    // directory was moved and not deleted or repaired.
    EXPECT_EQ(testing::read_file(f.root / kRefusedControllerCacheName / name), "overwritten");
  }
}

// A compiler that fails, or leaves what no javac run of the controller source leaves: the text,
// and (its end proved) nothing of the compile left behind.
TEST(HeadlessJpsControllerCompile, AFailedCompileLeavesNothing) {
  // Octal 312 376 272 276 are the bytes CA FE BA BE that begin a class file. The fragment stops
  // inside an open double quote, and each script completes it with a suffix, `.class` and the
  // closing quote.
  const std::string klass = "printf '\\312\\376\\272\\276x' > \"${9}/VelmoraJpsController";
  // The count cases sit on both sides of the limit: `$C1` to `$C63` with the main class make 64
  // and pass, `$C0` to `$C64` make 65 and fail. The second set has no main class, yet the count is
  // what is reported. In the first case the compiler's standard output comes before its standard
  // error in the message.
  const struct {
    std::string name;
    std::string script;
    std::string error;
  } cases[] = {
      {"errors", "echo out; echo 'VelmoraJpsController.java:1: error: broken' >&2; exit 1",
       "JPS controller compilation failed: out\nVelmoraJpsController.java:1: error: broken\n"},
      {"no class", "exit 0", "controller compiler emitted no class files"},
      {"64 classes", "for i in $(seq 1 63); do " + klass + "\\$C$i.class\"; done; " + klass + ".class\"", ""},
      {"65 classes", "for i in $(seq 0 64); do " + klass + "\\$C$i.class\"; done",
       "controller compiler emitted too many class files"},
      {"stray file", klass + ".class\"; : > \"${9}/stray\"",
       "controller compiler emitted unexpected cache entry `stray`"},
      {"killed", "kill -9 $$", "JPS controller compilation failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new root, so a file left by one script cannot be counted in the next.
    CompileFixture f;
    f.use_javac_script(c.script);
    const auto compiled = f.ensure();
    EXPECT_EQ(failure(compiled), c.error);
    if (c.error.empty()) {
      // The 64 classes plus the source, the native library and the manifest: 67 entries.
      EXPECT_EQ(names_in(compiled->cache_directory).size(), 64u + 3u);
    } else {
      EXPECT_EQ(names_in(f.root), std::set<std::string>{"controller-compile.lock"});
    }
  }
}

// A correction's archive is part of the revision, published into the cache and named by the
// manifest; the verification wants exactly that archive.
TEST(HeadlessJpsControllerCompile, ACorrectionArchiveIsPublishedAndVerified) {
  CompileFixture f;
  // A stub is enough, as this test is about the archive: one file with the class magic under the
  // main class's name passes the checks on compiler output.
  f.use_javac_script("printf '\\312\\376\\272\\276x' > \"${9}/VelmoraJpsController.class\"");
  // ensure() is bypassed here to pass an archive, so the root has to be created first.
  ASSERT_TRUE(ensure_private_directory(f.root));
  // Not a readable JAR, just a short header and text. The archive is published and compared as
  // bytes, so its content does not have to be valid.
  const std::string archive = "PK\x03\x04 corrected reader";
  JpsControllerCompilation compilation(f.launch.javac_executable, f.launch.builder_classpath,
                                       std::string(kProductBuild), archive);
  EXPECT_EQ(compilation.revision(), controller_cache_revision(kProductBuild, archive));
  EXPECT_NE(compilation.revision(), f.revision());
  const auto cache =
      ensure_controller_compiled(f.root, compilation, f.stop, rt::Deadline::after(std::chrono::seconds(20)));
  ASSERT_TRUE(cache) << failure(cache);
  EXPECT_EQ(testing::read_file(*cache / "velmora-reader-lifetime.jar"), archive);
  const auto manifest = decode_controller_cache_manifest(testing::read_file(*cache / "manifest.json"));
  ASSERT_TRUE(manifest) << failure(manifest);
  EXPECT_EQ(manifest->reader_compatibility_sha256, digest::sha256_hex(archive));
  EXPECT_TRUE(verify_controller_cache(*cache, compilation.revision(), kProductBuild, archive));
  // Verification is strict in both directions: an archive in the cache that the caller does not
  // expect is refused, and in the next check one that differs by a single appended byte is an
  // identity mismatch.
  EXPECT_EQ(failure(verify_controller_cache(*cache, compilation.revision(), kProductBuild, std::nullopt)),
            "unexpected private reader artifact");
  EXPECT_EQ(failure(verify_controller_cache(*cache, compilation.revision(), kProductBuild, archive + "x")),
            "private reader artifact identity mismatch");
}

TEST(HeadlessJpsControllerCompile, AManifestOverItsBoundIsNotWritten) {
  CompileFixture f;
  f.use_javac_script("printf '\\312\\376\\272\\276x' > \"${9}/VelmoraJpsController.class\"");
  // The build string alone fills the 65,536 bytes that a manifest may have, so the keys and
  // digests around it push the encoding over the bound. The compile itself succeeds, and the
  // failure comes when its manifest is produced.
  f.launch.product_build = std::string(65'536, 'b');
  EXPECT_EQ(failure(f.ensure()), "controller cache manifest exceeds its safety bound");
  EXPECT_EQ(names_in(f.root), std::set<std::string>{"controller-compile.lock"});
}

TEST(HeadlessJpsControllerCompile, AHardLinkedClassIsRefusedAndNotRemoved) {
  CompileFixture f;
  // The script links the class a second time, one level above the output directory. That is the
  // cache root, so the file has two names and one of them lies outside the compile's directory.
  f.use_javac_script(
      "printf '\\312\\376\\272\\276x' > \"${9}/VelmoraJpsController.class\"; ln \"${9}/"
      "VelmoraJpsController.class\" \"${9}/../second-link\"");
  const auto compiled = f.ensure();
  const std::string error = failure(compiled);
  // Two failures joined by a semicolon: the class is refused, and the cleanup then refuses to
  // delete it. Only the beginning is compared because the temporary's path follows.
  EXPECT_TRUE(
      error.starts_with("compiled controller class `VelmoraJpsController.class` does not have a safe private "
                        "identity; refusing to remove unsafe incomplete controller cache entry `"))
      << error;
  // The refused temporary holds no writer: the next compile removes it.
  f.use_javac_script("printf '\\312\\376\\272\\276x' > \"${9}/VelmoraJpsController.class\"");
  const auto next = f.ensure();
  ASSERT_TRUE(next) << failure(next);
  // The link survives under the root because it is not part of a compile's directory, while the
  // refused temporary is gone.
  EXPECT_EQ(names_in(f.root), (std::set<std::string>{"controller-compile.lock", "second-link",
                                                     next->cache_directory.filename().string()}));
}

TEST(HeadlessJpsControllerCompile, TheStopFlagAndTheDeadlineEndARunningCompiler) {
  {
    // The flag goes up once the compiler runs: earlier, the preparation before it sees it first.
    CompileFixture f;
    const fs::path running = f.dir / "javac-running";
    // exec turns the script's shell into the sleep, so ending the started process ends the sleep
    // too. Otherwise the sleep could outlive its shell.
    f.use_javac_script("touch '" + running.string() + "'; exec sleep 30");
    // Lets the stopper finish when the preparation returns without ever starting the script.
    // Waiting for the marker file alone would then hold up the join.
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
      velmora::testing::eventually([&] { return fs::exists(running) || returned.load(); });
      f.stop.store(true, std::memory_order_release);
    });
    const auto started = std::chrono::steady_clock::now();
    const auto compiled = f.ensure();
    returned.store(true);
    // The thread uses the fixture and locals of this block by reference, so it must be finished
    // before they go out of scope.
    stopper.join();
    // Well under the script's 30 seconds, which shows that the compiler was ended and not waited
    // for. The margin leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(failure(compiled), "standalone JPS preload was stopped during controller javac");
    EXPECT_EQ(names_in(f.root), std::set<std::string>{"controller-compile.lock"});
  }
  {
    CompileFixture f;
    f.use_javac_script("exec sleep 30");
    ASSERT_TRUE(ensure_private_directory(f.root));
    JpsControllerCompilation compilation(f.launch.javac_executable, f.launch.builder_classpath,
                                         std::string(kProductBuild), std::nullopt);
    // The bound also covers the lock and the temporary before the spawn: long enough for those on a
    // busy machine, far shorter than the compiler's sleep.
    const auto started = std::chrono::steady_clock::now();
    const auto compiled =
        ensure_controller_compiled(f.root, compilation, f.stop, rt::Deadline::after(std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(failure(compiled), "JPS controller javac exceeded its time bound");
    EXPECT_EQ(names_in(f.root), std::set<std::string>{"controller-compile.lock"});
  }
  {
    CompileFixture f;
    f.stop.store(true);
    // With the flag already up, the preparation gives up at an earlier step and with a different
    // text than during javac. It has not even created the cache root by then.
    EXPECT_EQ(failure(f.ensure()), "reader correction preparation stopped or timed out");
    EXPECT_FALSE(fs::exists(f.root));
  }
}

TEST(HeadlessJpsControllerCompile, ABuilderClasspathEntryWithTheSeparatorIsRefused) {
  CompileFixture f;
  f.use_javac_script("exit 0");
  // A real JAR, so only the joining refuses it.
  fs::copy_file(kFakeIdeContents / "lib/util.jar", f.dir / "a:b.jar");
  // The entries are joined with `:`, so `a:b.jar` would be read as two entries, `a` and `b.jar`.
  // It is refused because no quoting can express it.
  f.launch.builder_classpath.push_back(f.dir / "a:b.jar");
  // The script would have led to the message about missing class files. This text instead shows
  // that the preparation failed before the compiler ran, though after the lock file was created.
  EXPECT_EQ(failure(f.ensure()), "cannot encode JPS builder classpath: entry `" + (f.dir / "a:b.jar").string() +
                                     "` contains the path-list separator `:`");
  EXPECT_EQ(names_in(f.root), std::set<std::string>{"controller-compile.lock"});
}

}  // namespace
}  // namespace velmora::headless_jps
