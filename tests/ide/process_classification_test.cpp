/*
 * Checks how one process, given as executable text, pid and command line, is turned into a set of
 * IDE markers or left out. A helper runs the classification with a fixed pid and returns only the
 * markers, so the tests can state expected sets. The command line alone decides in the first two
 * tests; the last one passes in a probe whose proof overrides what the command line says about the
 * project.
 */
#include "ide/process_classification.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::ide {
namespace {

using M = IdeProcessMarker;

// An empty result means the process was left out altogether. For a kept process the helper also
// checks that pid, executable and command line come back unchanged, so every caller tests that as
// well.
std::optional<std::set<M>> markers_of(std::string_view executable, std::string_view command_line,
                                      const std::filesystem::path& root = "/p/proj", bool include_jps = true,
                                      const native_studio::Probe& probe = {}) {
  const auto snapshot = classify_process({root, include_jps}, executable, 7, command_line, probe);
  if (!snapshot) return std::nullopt;
  EXPECT_EQ(snapshot->pid, 7u);
  EXPECT_EQ(snapshot->executable, executable);
  EXPECT_EQ(snapshot->command_line, command_line);
  return snapshot->markers;
}

TEST(IdeProcessClassification, CommandLineMarkers) {
  struct Case {
    const char* name;
    const char* executable;
    const char* command_line;
    // std::nullopt expects no snapshot at all, which is different from a snapshot with an empty
    // marker set.
    std::optional<std::set<M>> markers;
  };
  // A JPS class counts only under a Java launcher, and there it brings intellij_main along with
  // jps_build_main. The javaw row shows that quotes, upper case and a trailing colon don't hide
  // the launcher. The project root must match as a whole path: /p/proj is found in "sh /p/proj"
  // but not in "sh /p/project-x".
  const Case cases[] = {
      {"application name in any case", "java", "java -Dapple.awt.application.name=ZEDORIZID Studio x",
       std::set<M>{M::apple_awt_application_name, M::zedorizid_studio_name}},
      {"application name in double quotes", "java", "java \"-Dapple.awt.application.name=\"Zedorizid Studio\"\"",
       std::set<M>{M::apple_awt_application_name, M::zedorizid_studio_name}},
      {"platform prefix", "idea", "idea -Didea.platform.prefix=Studio",
       std::set<M>{M::idea_platform_prefix, M::zedorizid_studio_name}},
      {"properties file", "idea", "idea -Didea.properties.file=/x/idea.properties",
       std::set<M>{M::idea_properties_file}},
      {"IntelliJ main class only", "java", "java -cp a com.intellij.idea.Main", std::set<M>{M::intellij_main}},
      {"JPS builder run by a Java launcher", "/usr/bin/java", "/usr/bin/java -cp x org.jetbrains.jps.cmdline.BuildMain",
       std::set<M>{M::intellij_main, M::jps_build_main}},
      {"the engine's controller run by a quoted javaw.exe", "\"C:\\jdk\\bin\\JAVAW.EXE:\"",
       "javaw VelmoraJpsController$BuildMainLauncher", std::set<M>{M::intellij_main, M::jps_build_main}},
      {"a JPS class in a process that is no Java launcher", "idea", "idea org.jetbrains.jps.cmdline.BuildMain",
       std::nullopt},
      {"a JPS class beside the IntelliJ main class", "idea",
       "idea org.jetbrains.jps.cmdline.BuildMain com.intellij.idea.Main", std::set<M>{M::intellij_main}},
      {"the project root alone", "sh", "sh /p/proj", std::set<M>{M::project_path}},
      {"another project", "sh", "sh /p/project-x", std::nullopt},
      {"nothing at all", "sleep", "sleep 30", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markers_of(c.executable, c.command_line), c.markers);
  }
}

TEST(IdeProcessClassification, JpsBuildersAreLeftOutWhenTheQueryAsks) {
  // Carries a Studio marker and the builder class together, to show that leaving builders out
  // drops the whole process and not just its JPS marker.
  const char* studio_builder = "java -Didea.platform.prefix=Studio org.jetbrains.jps.cmdline.BuildMain";
  EXPECT_TRUE(markers_of("java", studio_builder, "/p/proj", true));
  EXPECT_EQ(markers_of("java", studio_builder, "/p/proj", false), std::nullopt);
  // The builder above has intellij_main too, so this line makes sure that the filter does not go
  // by that marker.
  EXPECT_TRUE(markers_of("java", "java com.intellij.idea.Main", "/p/proj", false));
}

TEST(IdeProcessClassification, NativeProofDecidesTheProjectReference) {
  testing::TempDir dir;
  const auto own = dir / "own";
  const auto other = dir / "other";
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(other);
  // Makes a probe that ignores what it is asked and gives a proof for the chosen root. The root is
  // captured by copy because the probe is used after this call has returned.
  const auto proof_for = [](std::filesystem::path root) -> native_studio::Probe {
    return [root](std::uint32_t, std::string_view, std::string_view) {
      return native_studio::NativeStudioProof{1000, "/A/Zedorizid Studio.app", root, std::string(64, 'a')};
    };
  };
  const std::string command = "/A/Zedorizid Studio.app/Contents/MacOS/idea " + own.string();

  // Another project's Studio loses the reference even though its command line names the root.
  EXPECT_EQ(markers_of("idea", command, own, true, proof_for(other)), (std::set<M>{M::native_studio_profile}));
  // The proof's own project is referenced, also through a link to it.
  std::filesystem::create_directory_symlink(own, dir / "link");
  // The command line is a bare "idea" without any path, so project_path can come only from the
  // proof.
  EXPECT_EQ(markers_of("idea", "idea", dir / "link", true, proof_for(own)),
            (std::set<M>{M::project_path, M::native_studio_profile}));
  // Calls the classifier directly, since markers_of drops the proof that the snapshot carries.
  const auto snapshot = classify_process({own, true}, "idea", 7, command, proof_for(own));
  ASSERT_TRUE(snapshot && snapshot->native_studio);
  EXPECT_EQ(snapshot->native_studio->project_root, own);
}

}  // namespace
}  // namespace velmora::ide
