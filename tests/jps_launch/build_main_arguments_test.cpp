/*
 * Checks the validation of a BuildMain command line for a JPS build process. The fixture lays out
 * a project, an IDE and a JDK on disk, rendered() has the production renderer write a command line
 * for them, and validate() must accept it. The refusal tests then spoil that passing launch,
 * mostly one argument at a time, and compare the exact message. Validation looks at the disk as
 * well as the text, so the files have to be in place first: swapping javac for a link makes the
 * same arguments fail. The last test calls the heap and property parsers directly.
 */
#include "jps_launch/build_main_arguments.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "jps_launch/fixed_build_arguments.hpp"
#include "support/fake_ide.hpp"

namespace velmora::headless_jps::build_main_arguments {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// A project with its Studio profile beside a copy of the fake IDE whose JDK, launcher and
// builder archives exist, and the command line the engine renders for it.
class HeadlessJpsBuildMainArguments : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so root_, ide_ and jdk_ are already set. The metadata
  // feeds the rendered properties. Its heap of 3072 has to equal the plan that refusal() passes by
  // default, or an untouched launch would be refused for a plan mismatch.
  HeadlessJpsBuildMainArguments() {
    for (const fs::path& file :
         {ide_ / "lib/protobuf.jar", ide_ / "lib/jps-model.jar", ide_ / "plugins/java/lib/jps-launcher.jar",
          root_ / "studio/plugins/ij-gosu/lib/jps-gosu.jar", root_ / "studio/plugins/ij-studio/lib/jps-studio.jar"}) {
      fs::create_directories(file.parent_path());
      write_file(file, "jar");
    }
    fs::create_directories(jdk_ / "bin");
    write_file(jdk_ / "bin/java", "#!/bin/sh\n", 0755);
    write_file(jdk_ / "bin/javac", "#!/bin/sh\n", 0755);
    for (const fs::path& directory : {ide_ / "lib/jna/amd64", root_ / ".idea/settings/config/options",
                                      root_ / "modules/configuration/config/locale"}) {
      fs::create_directories(directory);
    }
    metadata_.app_code = "cc";
    metadata_.app_version = "10";
    metadata_.app_group_id = "com.zedorizid.cc";
    metadata_.platform_version = "1";
    metadata_.pcf_generate_test_stubs = "ALL";
    metadata_.display_properties_directory = root_ / "modules/configuration/config/locale";
    metadata_.codegen_locale = "en-US";
    metadata_.user_language = "en";
    metadata_.user_country = "US";
    metadata_.build_process_heap_mebibytes = 3072;
  }

  // Renders with the current classpath_, so a test can change that member and call again. The flag
  // and its target are separate elements of `opens`. A failed render is recorded without stopping
  // the test and gives an empty vector, so code that counts positions back from the end needs a
  // successful render.
  std::vector<std::string> rendered(const std::vector<std::string>& opens = {}) const {
    // The temp directory lies inside the compile server's p_1a2b directory. validate() is expected
    // to derive the state file from it as a sibling: p_1a2b/_temp_ leads to p_1a2b/fs_state.dat.
    const fs::path config = root_ / ".idea/settings/config", plugins = root_ / "studio/plugins",
                   options = config / "options", system = root_ / ".idea/settings/system/compile-server",
                   temp = system / "p_1a2b/_temp_", log = root_ / ".idea/settings/system/log/build-log",
                   jna = ide_ / "lib/jna/amd64", launcher = ide_ / "plugins/java/lib/jps-launcher.jar";
    const std::string version = "21.0.4";
    const fixed_build_arguments::FixedArguments arguments{
        jdk_ / "bin/java", root_,   ide_,     config, plugins, options, system, temp, log, jna, jdk_,
        launcher,          version, metadata_};
    auto out = arguments.render(classpath_, opens);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : std::vector<std::string>{};
  }
  // Folds the outcome into one string, so a case that passes by mistake shows up as "accepted"
  // next to the message it should have given. The default plan of 3072 MiB matches the rendered
  // heap.
  std::string refusal(const std::vector<std::string>& arguments, std::optional<std::string> explicit_ide = {},
                      std::uint64_t heap = 3072) const {
    const auto launch = validate(root_, arguments, explicit_ide, heap);
    return launch ? "accepted" : launch.error().text();
  }

  // Declaration order matters from here down, because C++ initialises members in that order: root_
  // reads copy_, ide_ reads root_, and jdk_ and classpath_ read ide_. Being first, copy_ is also
  // destroyed last.
  testing::FakeIdeCopy copy_;
  // Canonical, so that equality checks still hold when the temporary directory is reached through
  // a symlink.
  fs::path root_ = fs::canonical(copy_.dir.path());
  fs::path ide_ = root_ / "FakeIdea.app/Contents";
  fs::path jdk_ = ide_ / "jbr/Contents/Home";
  // The positions are used by without() below, which drops entries by index: 0 is
  // jps-builders.jar, 2 is jps-model.jar and 4 is jps-studio.jar.
  std::vector<fs::path> classpath_{ide_ / "plugins/java/lib/jps-builders.jar", ide_ / "lib/protobuf.jar",
                                   ide_ / "lib/jps-model.jar", root_ / "studio/plugins/ij-gosu/lib/jps-gosu.jar",
                                   root_ / "studio/plugins/ij-studio/lib/jps-studio.jar"};
  BuildProcessMetadata metadata_;
};

// Returns the first element that starts with the prefix, so "-Xmx" finds the heap flag whatever
// its value. With no match it records a failure and returns 0, which is still a valid index into a
// non-empty launch.
std::size_t index_of(const std::vector<std::string>& arguments, std::string_view prefix) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i].starts_with(prefix)) return i;
  }
  ADD_FAILURE() << prefix;
  return 0;
}

TEST_F(HeadlessJpsBuildMainArguments, TheRenderedLaunchPassesAndIsNormalised) {
  const std::string open = "jdk.compiler/com.sun.tools.javac.api=ALL-UNNAMED";
  const auto arguments = rendered({"--add-opens", open});
  // The explicit IDE is given as the FakeIdea.app bundle, while the result names the Contents
  // directory inside it, so the two forms count as the same IDE.
  const auto launch = validate(root_, arguments, ide_.parent_path().string(), 3072);
  ASSERT_TRUE(launch) << launch.error().text();
  // Leaves out the Java executable at the front and the four controller arguments at the end:
  // host, port, session id and compile-server root. A launch of n elements thus keeps n - 5, and
  // the last one kept is the BuildMain class name.
  EXPECT_EQ(launch->builder_arguments, std::vector<std::string>(arguments.begin() + 1, arguments.end() - 4));
  EXPECT_EQ(launch->java_executable, jdk_ / "bin/java");
  EXPECT_EQ(launch->javac_executable, jdk_ / "bin/javac");
  EXPECT_EQ(launch->ide_home, ide_);
  EXPECT_EQ(launch->product_build.substr(0, 3), "IC-");
  EXPECT_EQ(launch->fallback_jdk_home, jdk_);
  EXPECT_EQ(launch->preload_config_path, root_ / ".idea/settings/config/options");
  EXPECT_EQ(launch->compile_server_root, root_ / ".idea/settings/system/compile-server");
  EXPECT_EQ(launch->fs_state_path, root_ / ".idea/settings/system/compile-server/p_1a2b/fs_state.dat");
  EXPECT_EQ(launch->builder_classpath, classpath_);
  EXPECT_EQ(launch->build_process_heap_mebibytes, 3072U);
  // The compiler open passed in above is accepted and stays among the builder arguments, but it is
  // not reported here.
  EXPECT_TRUE(launch->reflection_opens.empty());
  EXPECT_FALSE(launch->make_policy || launch->include_tests || launch->capability_witness);

  // "-cp" is accepted and normalised, and a nice wrapper of 19 passes.
  auto short_flag = arguments;
  short_flag[index_of(short_flag, "-classpath")] = "-cp";
  short_flag.insert(short_flag.begin(), {"nice", "-n", "19"});
  const auto wrapped = validate(root_, short_flag, std::nullopt, 3072);
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  // The first launch named its IDE and this one did not, had three extra elements in front and
  // spelled the flag differently. None of that may show in the arguments that are kept.
  EXPECT_EQ(wrapped->builder_arguments, launch->builder_arguments);
  // Upper-case session digits and a 2g heap that equals the plan.
  auto upper = arguments;
  upper[upper.size() - 2] = "0A1B2C3D-0000-4000-8000-ABCDEFABCDEF";
  upper[index_of(upper, "-Xmx")] = "-Xmx2g";
  // 2 x 1024 = 2048 MiB, so the plan has to be given as 2048; the default of 3072 would be
  // refused.
  EXPECT_EQ(refusal(upper, std::nullopt, 2048), "accepted");
}

// Each case edits its own copy of one accepted launch. Where an edit breaks more than one rule,
// the expected message also fixes which check comes first, so reordering the checks in validate()
// can fail a case although its rule still holds.
TEST_F(HeadlessJpsBuildMainArguments, RefusesEveryDepartureFromTheShape) {
  const auto base = rendered();
  // The last five elements are the BuildMain class, host, port, session id and compile-server
  // root, which puts the class at size - 5 and the port at size - 3. The positions describe base
  // and shift as soon as an edit inserts something before them.
  const std::size_t java = 0, heap = index_of(base, "-Xmx"), cp = index_of(base, "-classpath"), main = base.size() - 5,
                    port = base.size() - 3;
  const std::string wrapper = "BuildMain launch has an unsupported executable wrapper before Java";
  const std::string manifest = "BuildMain maximum heap is outside the supported manifest";
  const std::string endpoint = "BuildMain controller endpoint/session record is invalid";
  using Edit = std::function<void(std::vector<std::string>&)>;
  // The helpers return closures that capture the index and the values by copy, because the
  // closures run later in the loop, when the helper's parameters are gone.
  const auto set = [](std::size_t i, std::string v) { return Edit([=](auto& a) { a[i] = v; }); };
  const auto before = [](std::size_t i, std::vector<std::string> v) {
    return Edit([=](auto& a) { a.insert(a.begin() + static_cast<std::ptrdiff_t>(i), v.begin(), v.end()); });
  };
  // Overwrites each element that has the prefix. Without a match it changes nothing, and the case
  // then reports "accepted".
  const auto replace_prefix = [](std::string prefix, std::string v) {
    return Edit([=](auto& a) {
      for (auto& e : a) {
        if (e.starts_with(prefix)) e = v;
      }
    });
  };
  // Several values sit one step outside a range: nice 20 and -1, heaps of 255 and 131073 MiB,
  // ports 0 and 65536. -Xmx3072 has no unit, which a JVM reads as bytes, and is refused. -Xmx4g is
  // within the range, but 4 x 1024 = 4096 differs from the plan of 3072. The lone --add-opens is
  // put directly before the heap flag, which then stands where the target belongs.
  const struct {
    Edit edit;
    std::string expected;
  } cases[] = {
      {set(java, "java"), "BuildMain launch does not contain an absolute Java executable"},
      {before(0, {"nice", "-n", "20"}), wrapper},
      {before(0, {"nice", "-n", "-1"}), wrapper},
      {before(0, {"/bin/nice", "-n", "1"}), wrapper},
      {before(0, {"env"}), wrapper},
      {before(main + 1, {"org.jetbrains.jps.cmdline.BuildMain"}),
       "BuildMain launch must contain exactly one BuildMain entry point"},
      {[](auto& a) { a.push_back("x"); }, "BuildMain launch has an unexpected controller argument shape"},
      {set(main - 2, "org.example.Launcher"), "BuildMain launch is not mediated by the supported JPS Launcher"},
      {set(cp, "-Dgosu.doNotCompile=true"), "BuildMain launch is missing the launcher classpath"},
      {before(cp + 1, {"x"}), "BuildMain launcher classpath has an unexpected shape"},
      {before(heap, {"-javaagent:/a.jar"}), "BuildMain launch contains forbidden JVM input `-javaagent`"},
      {before(heap, {"-jar"}), "BuildMain launch contains forbidden JVM input `-jar`"},
      {before(heap, {"-Xbootclasspath/a:/x"}),
       "BuildMain JVM argument `-Xbootclasspath/a:/x` is outside the tested capability manifest"},
      {before(heap, {"-Xmx4g"}), "BuildMain launch must contain exactly one maximum heap setting"},
      {set(heap, "-Xmx3072"), manifest},
      {set(heap, "-Xmx"), "BuildMain maximum heap is empty"},
      {set(heap, "-Xmx255m"), "BuildMain maximum heap must be between 256 and 131072 MiB"},
      {set(heap, "-Xmx131073m"), "BuildMain maximum heap must be between 256 and 131072 MiB"},
      {set(heap, "-Xmx4g"),
       "BuildMain maximum heap of 4096 MiB does not match the already-resolved build-memory plan of 3072 MiB"},
      {before(heap, {"-ea"}), "BuildMain JVM manifest requires one maximum heap and one assertion flag"},
      {replace_prefix("-ea", "-ea:com.example"),
       "BuildMain JVM argument `-ea:com.example` is outside the tested capability manifest"},
      {before(heap, {"-Dother=1"}),
       "BuildMain JVM property `other` is duplicated, malformed, or outside the tested capability manifest"},
      {before(heap, {"-Dcodegen.locale=en"}),
       "BuildMain JVM property `codegen.locale` is duplicated, malformed, or outside the tested capability manifest"},
      {before(heap, {"-Dgosu.doNotCompile"}), "BuildMain JVM property has no explicit value"},
      {replace_prefix("-Dfile.encoding=", "-Dfile.encoding=utf-8"),
       "BuildMain property `file.encoding` has an unsupported value"},
      {before(heap, {"--add-opens"}), "BuildMain reflection-open target is malformed"},
      {before(heap, {"--add-opens", "jdk.compiler/com.sun.tools.javac.api=ALL"}),
       "BuildMain reflection-open target is outside the probed compiler capability"},
      {replace_prefix("-Dio.netty.initialSeedUniquifier=", "-Dio.netty.initialSeedUniquifier=1x"),
       "BuildMain Netty seed is invalid"},
      {replace_prefix("-Dsession.id=", "-Dsession.id=abc"), "BuildMain Zedorizid session id is invalid"},
      {replace_prefix("-Djna.boot.library.path=", "-Djna.boot.library.path=/tmp"),
       "BuildMain JNA path escapes the selected IDE bundle"},
      {replace_prefix("-Djps.log.dir=", "-Djps.log.dir=/tmp/log"), "JPS log root escapes the selected project"},
      {set(cp + 1, "/etc/hostname"), "BuildMain launch uses an unexpected jps-launcher.jar"},
      {set(port, "0"), endpoint},
      {set(port, "65536"), endpoint},
      {set(port - 1, "localhost"), endpoint},
      {set(main + 4, "/tmp"), "recorded compile-server root escapes the selected project"},
  };
  for (const auto& entry : cases) {
    // A fresh copy keeps base, and with it the positions above, valid for the next case.
    auto arguments = base;
    entry.edit(arguments);
    EXPECT_EQ(refusal(arguments), entry.expected);
  }
}

TEST_F(HeadlessJpsBuildMainArguments, JdkIdeAndClasspath) {
  const auto base = rendered();
  // javac linked into another JDK.
  testing::TempDir other;
  fs::create_directories(other / "bin");
  write_file(other / "bin/javac", "x", 0755);
  fs::remove(jdk_ / "bin/javac");
  // The path jdk_/bin/javac still looks right; only resolving the link shows that it leads to a
  // different home than java does.
  fs::create_symlink(other / "bin/javac", jdk_ / "bin/javac");
  EXPECT_EQ(refusal(base), "JPS Java and javac do not share one exact real JDK home");
  // Removes the link and not its target. Writing without this step would go through the link, and
  // javac would still resolve into the other JDK for the cases below.
  fs::remove(jdk_ / "bin/javac");
  write_file(jdk_ / "bin/javac", "x", 0755);

  testing::FakeIdeCopy another;
  EXPECT_EQ(refusal(base, another.ide.string()), fmt::format("explicit IDE `{}` does not match BuildMain owner `{}`",
                                                             fs::canonical(another.ide).string(), ide_.string()));

  std::string many = classpath_.front().string();
  // One real archive and 256 absent ones make 257 entries. The message is about the count and not
  // about a missing file, so the count is checked before the entries are looked up.
  for (int i = 0; i < 256; ++i) many += ":/absent.jar";
  EXPECT_EQ(resolve_bounded_builder_classpath(many).error().text(), "JPS builder classpath entry count is invalid");
  EXPECT_EQ(resolve_bounded_builder_classpath("").error().text(), "JPS builder classpath entry count is invalid");

  // Renders and validates with one entry missing, then puts the full list back so that the calls
  // stay independent. The text has to be taken before the list is restored, since rendered() reads
  // the member.
  const auto without = [&](std::size_t drop) {
    classpath_.erase(classpath_.begin() + static_cast<std::ptrdiff_t>(drop));
    const std::string text = refusal(rendered());
    classpath_ = {ide_ / "plugins/java/lib/jps-builders.jar", ide_ / "lib/protobuf.jar", ide_ / "lib/jps-model.jar",
                  root_ / "studio/plugins/ij-gosu/lib/jps-gosu.jar",
                  root_ / "studio/plugins/ij-studio/lib/jps-studio.jar"};
    return text;
  };
  EXPECT_EQ(without(0), "JPS builder classpath is missing `plugins/java/lib/jps-builders.jar`");
  EXPECT_EQ(without(2), "JPS builder classpath is missing `lib/jps-model.jar`");
  // The Gosu archive is still listed here, so losing the Studio archive alone is enough for a
  // refusal.
  EXPECT_EQ(without(4), "JPS builder classpath is missing the Zedorizid Gosu/Studio builders");
  // The archive exists and lies inside the project, yet it is refused: an entry has to come from
  // the IDE or the plugin directories.
  write_file(root_ / "outside.jar", "jar");
  classpath_.push_back(root_ / "outside.jar");
  EXPECT_EQ(refusal(rendered()), fmt::format("JPS builder classpath entry `{}` escapes the tested IDE/plugin roots",
                                             (root_ / "outside.jar").string()));
}

TEST(HeadlessJpsBuildMainHeap, Units) {
  const auto heap = [](std::string option) -> std::string {
    const auto parsed = parse_build_main_max_heap_mebibytes({"-ea", option});
    return parsed ? std::to_string(*parsed) : parsed.error().text();
  };
  EXPECT_EQ(heap("-Xmx2g"), "2048");
  EXPECT_EQ(heap("-Xmx2G"), "2048");
  EXPECT_EQ(heap("-Xmx131072m"), "131072");
  EXPECT_EQ(heap("-Xmx256M"), "256");
  EXPECT_EQ(heap("-Xmx0m"), "BuildMain maximum heap must be between 256 and 131072 MiB");
  // 18014398509481984 is 2^54, and 2^54 x 1024 = 2^64 wraps to 0 in 64 bits. A wrapped value would
  // give the range message, as -Xmx0m does; the manifest message shows that the overflow is caught
  // earlier.
  EXPECT_EQ(heap("-Xmx18014398509481984g"), "BuildMain maximum heap is outside the supported manifest");
  EXPECT_EQ(heap("-Xmx2k"), "BuildMain maximum heap is outside the supported manifest");
  EXPECT_EQ(heap("-Xmx+2g"), "BuildMain maximum heap is outside the supported manifest");
  EXPECT_EQ(unique_property({"-Da=1", "-Da=2"}, "a").error().text(),
            "BuildMain launch property `a` is missing or ambiguous");
  // An empty value is treated like an absent property.
  EXPECT_EQ(unique_property({"-Da="}, "a").error().text(), "BuildMain launch property `a` is missing or ambiguous");
  // The name has to end at the equals sign, so -Dab is no second match for `a`.
  EXPECT_EQ(*unique_property({"-Dab=1", "-Da=2"}, "a"), "2");
}

}  // namespace
}  // namespace velmora::headless_jps::build_main_arguments
