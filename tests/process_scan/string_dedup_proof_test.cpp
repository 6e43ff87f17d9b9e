/*
 * Checks whether a project's running Studio can be shown to use string deduplication. The first
 * two tests pass argument lists straight to the underlying decisions: whether a launch belongs to
 * this project, and whether it runs on the selected IDE. The fixture's tests start real child
 * processes and run the whole inspection, which finds the Studio in the process table and judges
 * its options. Fake installations and projects on disk stand behind all of them, because paths are
 * resolved through links.
 */
#include "process_scan/string_dedup_proof.hpp"

#include <gtest/gtest.h>

#include "process_scan/instance_id.hpp"
#include "process_scan/ps_observation.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using State = StringDeduplicationRuntimeState;
using Match = SelectedIdeRuntimeMatch;
using Args = std::vector<std::string>;

const std::string kMain = "com.intellij.idea.Main";

// The argument that binds a Studio to a project: the project is the directory that holds `.idea`.
std::string properties_of(const fs::path& root) {
  return "-Didea.properties.file=" + (root / ".idea/settings/idea.properties").string();
}

TEST(StudioJvmArguments, OnlyTheProjectsOwnStudioLaunch) {
  testing::FakeStudio studio;
  const fs::path root = studio.project("pc");
  const fs::path other = studio.project("bc");
  // A second path to the same project. A launch that names the link must be recognised, and its
  // arguments come back with the link as written.
  fs::create_directory_symlink(root, studio.base() / "pc-link");
  const std::string java = studio.java().string();
  const std::string prefix = "-Didea.platform.prefix=Studio";

  struct Case {
    const char* name;
    Args arguments;
    // No value means the launch is not shown to be this project's Studio; otherwise these are the
    // arguments between the launcher and the main class.
    std::optional<Args> jvm;
  };
  // A match needs a Java launcher, a known main class, a Studio property and at least one argument
  // naming the project, and any two that name it must agree. In the first case the launcher, the
  // main class and the trailing "a" are cut off, leaving five arguments. A repeated prefix or SDK
  // root is refused even when the copies are equal.
  const Case cases[] = {
      {"platform prefix and properties file",
       {java, prefix, "-Xmx2g", properties_of(root), "-cp", "x", kMain, "a"},
       Args{prefix, "-Xmx2g", properties_of(root), "-cp", "x"}},
      {"application name and SDK root through a link",
       {java, "-Dapple.awt.application.name=Zedorizid Studio",
        "-Dstudio.sdkroot=" + (studio.base() / "pc-link").string(), "com.intellij.idea.MainImpl"},
       Args{"-Dapple.awt.application.name=Zedorizid Studio",
            "-Dstudio.sdkroot=" + (studio.base() / "pc-link").string()}},
      {"both roots agree",
       {java, prefix, "-Dstudio.sdkroot=" + root.string(), properties_of(root), kMain},
       Args{prefix, "-Dstudio.sdkroot=" + root.string(), properties_of(root)}},
      {"lower-case prefix", {java, "-Didea.platform.prefix=studio", properties_of(root), kMain}, std::nullopt},
      {"no Studio property", {java, properties_of(root), kMain}, std::nullopt},
      {"prefix given twice", {java, prefix, prefix, properties_of(root), kMain}, std::nullopt},
      {"no project named", {java, prefix, kMain}, std::nullopt},
      {"relative SDK root", {java, prefix, "-Dstudio.sdkroot=pc", kMain}, std::nullopt},
      {"SDK root given twice",
       {java, prefix, "-Dstudio.sdkroot=" + root.string(), "-Dstudio.sdkroot=" + root.string(), kMain},
       std::nullopt},
      {"another project's profile", {java, prefix, properties_of(other), kMain}, std::nullopt},
      {"roots that disagree",
       {java, prefix, "-Dstudio.sdkroot=" + other.string(), properties_of(root), kMain},
       std::nullopt},
      {"a properties file outside any .idea",
       {java, prefix, "-Didea.properties.file=/etc/idea.properties", kMain},
       std::nullopt},
      {"another main class", {java, prefix, properties_of(root), "org.example.Main"}, std::nullopt},
      {"not a Java launcher", {"/bin/idea", prefix, properties_of(root), kMain}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exact_project_studio_jvm_arguments(c.arguments, root), c.jvm) << c.name;
  }
}

TEST(SelectedIdeRuntime, ByIdeaHomeOrByTheBundledRuntime) {
  testing::FakeStudio selected;
  testing::FakeStudio other;
  const fs::path contents = selected.bundle() / "Contents";
  const std::string java = selected.java().string();
  // Its name begins with "jbr" but it is not inside `jbr`, so comparing paths as plain text would
  // wrongly accept it.
  fs::create_directory_symlink(other.bundle() / "Contents/jbr", contents / "jbr-elsewhere");
  fs::create_directories(contents / "jbr/Contents/Home/bin/escape");
  // Lies inside `jbr` as written but leads to the other installation's launcher, so the link has
  // to be followed before the place is judged.
  fs::create_symlink(other.java(), contents / "jbr/Contents/Home/bin/escape/java");

  struct Case {
    const char* name;
    Args arguments;
    // `OtherIde` means the launch was traced to a different place, `Unprovable` that it could not
    // be traced at all.
    Match match;
  };
  // `idea.home.path` outranks the launcher: /usr/bin/java matches with the right home, and the
  // bundled runtime is refused with another IDE's home. If the property is present but bare,
  // repeated, relative or missing on disk, the launcher is not tried instead. Without it the
  // launcher's real location decides. "@args" is unprovable because the Java launcher would read
  // further arguments from that file, so the main class cannot be known.
  const Case cases[] = {
      {"idea.home.path of the selected IDE",
       {"/usr/bin/java", "-Didea.home.path=" + contents.string(), kMain},
       Match::Matches},
      {"idea.home.path of another IDE",
       {java, "-Didea.home.path=" + (other.bundle() / "Contents").string(), kMain},
       Match::OtherIde},
      {"idea.home.path twice",
       {java, "-Didea.home.path=" + contents.string(), "-Didea.home.path=" + contents.string(), kMain},
       Match::Unprovable},
      {"bare idea.home.path", {java, "-Didea.home.path", kMain}, Match::Unprovable},
      {"relative idea.home.path", {java, "-Didea.home.path=Contents", kMain}, Match::Unprovable},
      {"missing idea.home.path",
       {java, "-Didea.home.path=" + (contents / "nowhere").string(), kMain},
       Match::Unprovable},
      {"idea.home.path after the main class does not count", {java, kMain, "-Didea.home.path=/x"}, Match::Matches},
      {"the bundled runtime", {java, kMain}, Match::Matches},
      {"another IDE's runtime", {other.java().string(), kMain}, Match::OtherIde},
      {"a launcher path with ..",
       {(contents / "jbr/Contents/../Contents/Home/bin/java").string(), kMain},
       Match::Unprovable},
      {"a relative launcher", {"java", kMain}, Match::Unprovable},
      {"a missing launcher inside jbr", {(contents / "jbr/bin/java").string(), kMain}, Match::Unprovable},
      {"a launcher inside jbr that links out",
       {(contents / "jbr/Contents/Home/bin/escape/java").string(), kMain},
       Match::OtherIde},
      {"a sibling of jbr that links to another runtime",
       {(contents / "jbr-elsewhere/Contents/Home/bin/java").string(), kMain},
       Match::OtherIde},
      {"no main class", {java, "-jar", "x.jar"}, Match::Unprovable},
      {"an ambiguous main class", {java, "@args"}, Match::Unprovable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selected_ide_runtime_match(c.arguments, contents), c.match) << c.name;
  }
}

class StringDeduplicationRuntime : public ::testing::Test {
 protected:
  // A Studio of `root` run by the bundle's runtime with the given extra JVM options.
  std::unique_ptr<testing::ReportingChild> start_studio(const fs::path& root, const Args& options) {
    // The options go before the class path and main class, since whatever follows the main class
    // belongs to the program and not to the JVM.
    Args argv{studio.java().string(), "-Didea.platform.prefix=Studio", properties_of(root)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-cp", "lib/app.jar", kMain});
    // The caller must hold on to the pointer for as long as the Studio is meant to be running.
    return std::make_unique<testing::ReportingChild>(argv, Args{});
  }
  // With no `selected` IDE the check of the runtime's origin has nothing to compare with. An empty
  // `observe` means the real process table is read.
  StringDeduplicationRuntimeInspection inspect(const std::optional<fs::path>& selected = std::nullopt,
                                               const ObservationSource& observe = {}) {
    return inspect_project_studio_string_deduplication_runtime_for_selected_ide(root, selected,
                                                                                ide::native_studio::probe, observe);
  }

  testing::FakeStudio studio;
  // Needs `studio`, so it has to be declared after it.
  fs::path root = studio.project("pc");
};

TEST_F(StringDeduplicationRuntime, ProvenStatesOfTheOneStudio) {
  struct Case {
    const char* name;
    Args options;
    State state;
  };
  // An option given twice is ambiguous even when both copies say the same, although a JVM would
  // simply take the last one. `NotEnabled` covers both an explicit minus and no mention at all.
  const Case cases[] = {
      {"enabled", {"-XX:+UseStringDeduplication"}, State::Enabled},
      {"nothing said", {"-Xmx2g"}, State::NotEnabled},
      {"disabled once", {"-XX:-UseStringDeduplication"}, State::NotEnabled},
      {"disabled twice", {"-XX:-UseStringDeduplication", "-XX:-UseStringDeduplication"}, State::Ambiguous},
      {"enabled twice", {"-XX:+UseStringDeduplication", "-XX:+UseStringDeduplication"}, State::Ambiguous},
      {"enabled and disabled", {"-XX:+UseStringDeduplication", "-XX:-UseStringDeduplication"}, State::Ambiguous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop. A Studio left over from the previous case would make two
    // for this project, and the result would no longer be proven.
    const auto process = start_studio(root, c.options);
    const auto result = inspect();
    EXPECT_EQ(result.state, c.state);
    // True for the ambiguous cases as well: the process was identified beyond doubt, and only its
    // options are unclear. Compare the unproven `Ambiguous` results in the tests below.
    EXPECT_TRUE(result.proven);
    EXPECT_EQ(result.pid, static_cast<std::uint32_t>(process->pid()));
    // Read from the live child, so it must be asked for before `process` goes out of scope.
    EXPECT_EQ(result.process_instance_id, current_process_instance_id(process->pid()));
  }
}

TEST_F(StringDeduplicationRuntime, SelectedIdeDecidesBeforeTheArguments) {
  const auto process = start_studio(root, {"-XX:+UseStringDeduplication"});
  // A complete second installation from which nothing is running.
  testing::FakeStudio other;
  EXPECT_EQ(inspect(studio.bundle()).state, State::Enabled);
  // The option itself is clear, but the Studio runs from another bundle than the selected one, so
  // its state is not reported.
  EXPECT_EQ(inspect(other.bundle()), (StringDeduplicationRuntimeInspection{State::Ambiguous, false, std::nullopt, 0}));
  // An IDE path that is not an installation cannot be checked.
  EXPECT_EQ(inspect(studio.base() / "missing.app").state, State::Unavailable);
  // An existing directory without an IDE in it gets the same answer as a missing path.
  fs::create_directories(studio.base() / "Empty.app");
  EXPECT_EQ(inspect(studio.base() / "Empty.app").state, State::Unavailable);
}

TEST_F(StringDeduplicationRuntime, NoOrSeveralStudiosAreNotProven) {
  // The result for a project with no Studio of its own, expected both before and after unrelated
  // ones are started.
  const StringDeduplicationRuntimeInspection none{State::NoRunningStudio, false, std::nullopt, 0};
  EXPECT_EQ(inspect(), none);

  // A Studio of another project, or one that names no project, is none of this project's.
  const auto sibling = start_studio(studio.project("bc"), {"-XX:+UseStringDeduplication"});
  testing::ReportingChild unbound({studio.java().string(), "-Didea.platform.prefix=Studio", "-cp", "x", kMain}, {});
  EXPECT_EQ(inspect(), none);

  // Both have the same option, yet the answer is ambiguous, because neither can be singled out as
  // the project's Studio. The two unrelated Studios are still running and do not count.
  const auto first = start_studio(root, {"-XX:+UseStringDeduplication"});
  const auto second = start_studio(root, {"-XX:+UseStringDeduplication"});
  EXPECT_EQ(inspect(), (StringDeduplicationRuntimeInspection{State::Ambiguous, false, std::nullopt, 0}));
}

TEST_F(StringDeduplicationRuntime, UnprovableRuns) {
  // Expected whenever the inspection cannot be carried out, which is kept apart from having looked
  // and found no Studio.
  const StringDeduplicationRuntimeInspection unavailable{State::Unavailable, false, std::nullopt, 0};
  EXPECT_EQ(inspect_project_studio_string_deduplication_runtime_for_selected_ide(
                studio.base() / "missing", std::nullopt, ide::native_studio::probe),
            unavailable);
  // This root exists but is a file, so being present on disk is not enough.
  testing::write_file(studio.base() / "file", "");
  EXPECT_EQ(inspect_project_studio_string_deduplication_runtime_for_selected_ide(studio.base() / "file", std::nullopt,
                                                                                 ide::native_studio::probe),
            unavailable);
  // A failed reading of the process table becomes a state of the result, and its message is not
  // passed on.
  EXPECT_EQ(inspect(std::nullopt, []() -> Result<ProcessObservation> { return VelmoraError::message("no table"); }),
            unavailable);

  // A Studio that ends after the process table was read is no running Studio: its classification
  // reads its arguments again and finds nothing.
  auto process = start_studio(root, {"-XX:+UseStringDeduplication"});
  EXPECT_EQ(inspect(std::nullopt,
                    [&] {
                      // The order is the point: the table must be read while the Studio still
                      // runs. Ending it first would merely repeat the case of a project without
                      // one.
                      auto observation = collect_process_observation();
                      process->end();
                      return observation;
                    }),
            (StringDeduplicationRuntimeInspection{State::NoRunningStudio, false, std::nullopt, 0}));
}

TEST_F(StringDeduplicationRuntime, AStudioWithoutProjectArgumentsIsAmbiguous) {
  // Bound to the project only through the native proof: its arguments name no project.
  const auto native = studio.launch_native(root);
  const auto result = inspect();
  // The Studio is found, so this is not `NoRunningStudio`, but the state of its options is left
  // unproven.
  EXPECT_EQ(result, (StringDeduplicationRuntimeInspection{State::Ambiguous, false, std::nullopt, 0}));
}

}  // namespace
}  // namespace velmora::process_scan
