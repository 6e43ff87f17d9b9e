/*
 * Checks the digests that identify a compiler generation by building a small project, two JDK
 * homes and an IDE on disk, then changing one thing and hashing again. The fixture turns each
 * outcome into a string, 64 hex digits for a digest or the error text for a refusal, so the tests
 * compare plain strings. It caches nothing, so each call sees the current disk and the current
 * `launch_`. Edits pile up within a test unless they are undone, and later baselines are taken on
 * top of earlier ones.
 */
#include "jps_launch/generation_fingerprint.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "jps_launch/generation_binary_fingerprint.hpp"
#include "jps_launch/generation_model_fingerprint.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
constexpr auto write = [](const fs::path& path, std::string_view text) {
  testing::write_file_creating_parents(path, text);
};

// The smallest project model the walk requires, a JDK for the launch binaries and a launch over
// both, with one module whose output directory lies in the project.
class HeadlessJpsGenerationFingerprint : public ::testing::Test {
 protected:
  // Writes the accepted baseline. Each test first asserts that it hashes, since two equal error
  // texts would otherwise pass as a stable digest.
  HeadlessJpsGenerationFingerprint() {
    for (const char* file : {".idea/compiler.xml", ".idea/gosu_compiler.xml", ".idea/misc.xml",
                             "modules/configuration/product.properties", "project-version.properties"}) {
      write(root_ / file, "<project/>");
    }
    write(root_ / ".idea/modules.xml",
          R"(<project><modules><module filepath="$PROJECT_DIR$/modules/app/app.iml"/></modules></project>)");
    write(root_ / "modules/app/app.iml",
          R"(<module><output url="file://$MODULE_DIR$/out"/>)"
          R"(<content url="file://$MODULE_DIR$"><sourceFolder url="file://$MODULE_DIR$/src"/>)"
          R"(</content></module>)");
    // Listed below as a manifest directory. The digest follows the directory itself and not the
    // classes compiled into it, so replacing it counts as a change while filling it does not.
    fs::create_directories(root_ / "modules/app/out");
    write(root_ / ".idea/settings/idea.properties", "idea.config.path=/c\nidea.plugins.path=/p\nidea.system.path=/s\n");
    write(options_ / "studio_settings.xml", "<application/>");
    write(root_ / ".idea/workspace.xml",
          R"(<project><component name="RunManager"><a/></component><component name="Other"/></project>)");
    // Both homes get the same six files, with a single server library each. A second one, such as
    // `libjvm.dylib` beside `libjvm.so`, gets the JDK refused.
    for (const fs::path& home : {jdk_, fallback_}) {
      for (const char* file :
           {"release", "bin/java", "bin/javac", "lib/jrt-fs.jar", "lib/modules", "lib/server/libjvm.so"}) {
        write(home / file, "x");
      }
    }
    write(ide_ / "Resources/product-info.json", "{}");
    write(ide_ / "plugins/java/lib/jps-launcher.jar", "jar");
    launch_.project_root = root_;
    launch_.ide_home = ide_;
    // Both launchers come from `jdk_`, because a pair taken from two homes is refused even when
    // both files exist.
    launch_.java_executable = jdk_ / "bin/java";
    launch_.javac_executable = jdk_ / "bin/javac";
    launch_.fallback_jdk_home = fallback_;
    launch_.preload_config_path = options_;
    launch_.builder_classpath = {ide_ / "plugins/java/lib/jps-launcher.jar"};
    launch_.classpath_manifest.directories = {root_ / "modules/app/out"};
  }

  // Each call needs a fresh hasher, since a hasher carries everything fed to it. A failed walk may
  // have fed it partly, so the error text is returned and no digest is taken.
  std::string model() const {
    FingerprintHasher hasher;
    const auto walked = generation_model_fingerprint::fingerprint_jps_model_manifest(
        generation_model_fingerprint::input::LiveInputs(), hasher, root_, options_, std::nullopt);
    return walked ? digest::to_hex(hasher.finish()) : walked.error().text();
  }
  // Both steps feed one hasher, manifest first. The launchers are looked at only if the manifest
  // succeeded, so a manifest error hides a launcher error and a test must clear its bad manifest
  // entries before it checks the launchers.
  std::string binaries() const {
    FingerprintHasher hasher;
    auto done = fingerprint_generation_classpath_manifest(hasher, launch_, nullptr);
    if (done) done = generation_binary_fingerprint::fingerprint_launch_binaries(hasher, launch_);
    return done ? digest::to_hex(hasher.finish()) : done.error().text();
  }
  std::string generation() const {
    const auto digest = generation_fingerprint(launch_, std::nullopt, {});
    return digest ? *digest : digest.error().text();
  }

  // Members are initialised in declaration order, so `dir_` must precede the paths built from it,
  // and `root_` must precede `options_`. The canonical form keeps symbolic links in the temporary
  // directory's own path out of the fixture's paths.
  testing::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path()) / "project";
  fs::path options_ = root_ / ".idea/settings/config/options";
  fs::path jdk_ = fs::canonical(dir_.path()) / "jdk";
  fs::path fallback_ = fs::canonical(dir_.path()) / "ide/jbr/Contents/Home";
  fs::path ide_ = fs::canonical(dir_.path()) / "ide";
  ValidatedBuildMainLaunch launch_;
};

TEST_F(HeadlessJpsGenerationFingerprint, ModelChangesThatMatterAndOnesThatDoNot) {
  const std::string first = model();
  // Stops the test on a refusal, because every later comparison needs a real digest to start from.
  ASSERT_EQ(first.size(), 64U) << first;
  EXPECT_EQ(model(), first);

  // An edit to an irrelevant component keeps it; reformatting a relevant one changes it.
  write(root_ / ".idea/workspace.xml",
        R"(<project><component name="RunManager"><a/></component><component name="Other" x="1"/></project>)");
  EXPECT_EQ(model(), first);
  // `Other` returns to its first form here, so the space in `<a />` is the only difference from
  // the baseline. Relevant components thus count by their text, not by their parsed meaning.
  write(root_ / ".idea/workspace.xml",
        R"(<project><component name="RunManager"><a /></component><component name="Other"/></project>)");
  const std::string reformatted = model();
  EXPECT_NE(reformatted, first);

  // Optional files and directories count by presence; a non-XML entry does not.
  fs::create_directories(root_ / ".idea/libraries");
  // The workspace stays reformatted, so this is compared with `reformatted`. Comparing with
  // `first` would pass even if the empty directory were ignored.
  const std::string with_libraries = model();
  EXPECT_NE(with_libraries, reformatted);
  write(root_ / ".idea/libraries/notes.txt", "x");
  EXPECT_EQ(model(), with_libraries);
  write(root_ / "gradle.properties", "custDistStudioBuildProcessHeapSize=4096\n");
  EXPECT_NE(model(), with_libraries);

  // Each case breaks the model, expects a refusal and then repairs it. An empty `expected` means
  // that any refusal will do and its text is not checked. The first case gives a directory an
  // `.xml` name, which is refused where a stray `.txt` file was ignored.
  const struct {
    std::function<void()> edit;
    std::string expected;
    std::function<void()> undo;
  } cases[] = {
      {[&] { fs::create_directories(root_ / ".idea/runConfigurations/dir.xml"); }, "",
       [&] { fs::remove_all(root_ / ".idea/runConfigurations"); }},
      {[&] {
         // The two components are identical and still refused: repetition alone is the error. The
         // undo leaves no `RunManager` at all, which is accepted.
         write(root_ / ".idea/workspace.xml",
               R"(<project><component name="RunManager"/><component name="RunManager"/></project>)");
       },
       fmt::format("JPS component-store input `{}` repeats relevant component `RunManager`",
                   (root_ / ".idea/workspace.xml").string()),
       [&] { write(root_ / ".idea/workspace.xml", "<project/>"); }},
      {[&] {
         write(options_ / "studio_settings.xml",
               R"(<a><component name="StudioSettings" Language="en"/><component name="StudioSettings" Language="de"/>)"
               R"(</a>)");
       },
       "Studio codegen locale is ambiguous", [&] { write(options_ / "studio_settings.xml", "<a/>"); }},
      {[&] { fs::remove(root_ / ".idea/settings/idea.properties"); }, "",
       [&] {
         write(root_ / ".idea/settings/idea.properties",
               "idea.config.path=/c\nidea.plugins.path=/p\nidea.system.path=/s\n");
       }},
      {[&] { write(root_ / ".idea/settings/idea.properties", "idea.config.path=/c\n"); },
       "JPS metadata is missing `idea.plugins.path`",
       [&] {
         write(root_ / ".idea/settings/idea.properties",
               "idea.config.path=/c\nidea.plugins.path=/p\nidea.system.path=/s\n");
       }},
  };
  for (const auto& entry : cases) {
    entry.edit();
    const std::string refused = model();
    // A refusal is recognised by its length, so an expected message must not itself be 64
    // characters long.
    EXPECT_NE(refused.size(), 64U) << refused;
    if (!entry.expected.empty()) {
      EXPECT_EQ(refused, entry.expected);
    }
    entry.undo();
    // Shows that the edit caused the refusal, and that the next case starts from a valid model.
    EXPECT_EQ(model().size(), 64U);
  }
}

TEST_F(HeadlessJpsGenerationFingerprint, BinariesAndTheClasspathManifest) {
  const std::string first = binaries();
  ASSERT_EQ(first.size(), 64U) << first;
  // Compiler output into a project-local directory keeps it; a new directory changes it.
  write(root_ / "modules/app/out/a/A.class", "class");
  EXPECT_EQ(binaries(), first);
  // The old directory is kept under another name until the new one exists. Both are alive at once,
  // so the new one cannot be given the old one's inode number and look like the same directory.
  fs::rename(root_ / "modules/app/out", root_ / "aside");
  fs::create_directories(root_ / "modules/app/out");
  fs::remove_all(root_ / "aside");
  EXPECT_NE(binaries(), first);

  write(jdk_ / "lib/server/libjvm.dylib", "x");
  EXPECT_EQ(binaries(), "project JDK runtime must expose exactly one supported server virtual machine");
  fs::remove(jdk_ / "lib/server/libjvm.dylib");

  // A non-recursive JAR directory sees only its own JARs.
  const fs::path jars = fs::canonical(dir_.path()) / "jars";
  write(jars / "a.jar", "jar");
  fs::create_directories(jars / "sub");
  // The second value asks for recursion. `sub` was created before this baseline, so the writes
  // that follow change only what is inside it.
  launch_.classpath_manifest.jar_directories = {{jars, false}};
  const std::string flat = binaries();
  write(jars / "sub/b.jar", "jar");
  write(jars / "sub/notes.txt", "x");
  EXPECT_EQ(binaries(), flat);
  launch_.classpath_manifest.jar_directories = {{jars, true}};
  const std::string deep = binaries();
  EXPECT_NE(deep, flat);
  // Recursion reaches `sub`, yet files that are not JARs still leave the digest alone.
  write(jars / "sub/more.txt", "x");
  EXPECT_EQ(binaries(), deep);
  // The link is refused although its target is an ordinary JAR in the same tree.
  fs::create_symlink(jars / "a.jar", jars / "sub/link.jar");
  EXPECT_EQ(binaries(), fmt::format("JPS JAR directory contains symbolic link `{}`", (jars / "sub/link.jar").string()));
  // Without this the link error would be returned by every later call, ahead of the checks below.
  launch_.classpath_manifest.jar_directories.clear();

  // The root has to name a known JDK: the path of `jdk_` before the `!` is accepted, while
  // `/opt/other` is refused.
  launch_.classpath_manifest.jrt_roots = {"jrt://" + jdk_.string() + "/!/java.base"};
  EXPECT_EQ(binaries().size(), 64U);
  launch_.classpath_manifest.jrt_roots = {"jrt:///opt/other!/java.base"};
  EXPECT_EQ(binaries(), "JRT classpath root `jrt:///opt/other!/java.base` does not match a resolved IntelliJ SDK");
  launch_.classpath_manifest.jrt_roots.clear();

  // The home lies above the launcher's own directory. For `/java` that directory is `/`, with
  // nothing above it to serve as a home.
  launch_.java_executable = "/java";
  EXPECT_EQ(binaries(), "project Java launcher has no JDK home");
  // The first launcher is restored so that only the pairing is wrong; the other `javac` does exist
  // in `fallback_`.
  launch_.java_executable = jdk_ / "bin/java";
  launch_.javac_executable = fallback_ / "bin/javac";
  EXPECT_EQ(binaries(), "project Java and Javac launchers do not share one exact JDK home");
}

TEST_F(HeadlessJpsGenerationFingerprint, GenerationAndRequestDigests) {
  const std::string first = generation();
  ASSERT_EQ(first.size(), 64U) << first;
  EXPECT_EQ(generation(), first);
  // Each entry changes one launch field and nothing on disk, so a digest that stays equal to
  // `first` means that this field is not covered.
  const std::vector<std::function<void(ValidatedBuildMainLaunch&)>> edits{
      [](auto& l) { l.application_module = "app"; },
      [](auto& l) { l.osgi_group_module = "cc-osgi-group"; },
      [](auto& l) {
        l.make_policy = SelectedMakePolicy{HeadlessJpsBuildScope::Application, false};
      },
      [](auto& l) { l.include_tests = false; },
      [](auto& l) { l.compile_tests = true; },
      [](auto& l) { l.build_process_heap_mebibytes = 1; },
      [](auto& l) { l.capability_fingerprint = "c"; },
  };
  for (const auto& edit : edits) {
    // Restoring the copy keeps the edits from adding up, which would let one covered field hide
    // another that is not.
    const ValidatedBuildMainLaunch saved = launch_;
    edit(launch_);
    EXPECT_NE(generation(), first);
    launch_ = saved;
  }
  launch_.application_module = "";
  EXPECT_EQ(generation(), first);  // an empty module frames as no module

  // Rebuilds the expected digest by hand, which pins the format: the version text, then the scope,
  // then nothing for an empty list. A change to the text or the order fails here.
  FingerprintHasher bare;
  fingerprint_text(bare, "headless-jps-request-v1");
  fingerprint_text(bare, "scope");
  EXPECT_EQ(build_request_fingerprint("scope", {}), digest::to_hex(bare.finish()));
  EXPECT_NE(build_request_fingerprint("scope", {{"session", "1"}}),
            build_request_fingerprint("scope", {{"session", "2"}}));
}

}  // namespace
}  // namespace velmora::headless_jps
