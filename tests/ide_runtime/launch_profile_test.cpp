/*
 * Pins how Java homes, a required Java version, an app bundle and IntelliJ build limits are
 * derived from a project's launcher scripts, build files and idea.properties, which are read as
 * text. Many tests write files into a temporary root, call resolve_studio_profile_defaults and
 * compare the accepted and rejected hints it returns. The result reflects the files at the time of
 * the call, so a test that changes a file must call it again. The remaining tests drive the
 * smaller functions directly, ending with the choice of one Java home from the collected map.
 */
#include "ide_runtime/launch_profile.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ide_runtime/profile_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

using testing::TempDir;
using testing::profile::put;
using testing::profile::put_java_home;

// Keeps order and duplicates, so comparing the result also pins the sequence in which hints were
// recorded.
std::vector<std::pair<std::string, std::string>> key_values(const std::vector<OpenIdeProfileHint>& hints) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& hint : hints) out.emplace_back(hint.key, hint.value);
  return out;
}

// Lets a test pin why hints were refused without spelling out the paths they carry.
std::vector<std::string> reasons(const std::vector<OpenIdeProfileHint>& hints) {
  std::vector<std::string> out;
  for (const auto& hint : hints) out.push_back(hint.reason);
  return out;
}

TEST(StudioProfile, EmptyProjectGivesOnlyTheGradleFlag) {
  TempDir root;
  const auto defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_FALSE(defaults.legacy_launchers_present);
  EXPECT_FALSE(defaults.modeled_gradle_studio);
  EXPECT_FALSE(defaults.java_runtime_requirement);
  EXPECT_FALSE(defaults.idea_home_app_path);
  EXPECT_TRUE(defaults.intellij_compatibility_hints.empty());
  nlohmann::ordered_json json = defaults.profile;
  // Empty fields are left out of the JSON, while the flag is written even when false.
  EXPECT_EQ(json.dump(), R"({"modeled_gradle_studio":false})");
}

TEST(StudioProfile, LauncherFilesThatAreNotPlainOrTooLarge) {
  TempDir root;
  put(root / "real.sh", "export JAVA_HOME=/opt/jdk\n");
  // The target is a valid launcher, so the refusal is due to start.sh being a link. It still
  // counts as a launcher that is present and was scanned.
  std::filesystem::create_symlink(root / "real.sh", root / "start.sh");
  std::filesystem::create_symlink(root / "missing.sh", root / "studio.sh");  // dangling: no trace
  auto defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_TRUE(defaults.legacy_launchers_present);
  EXPECT_EQ(defaults.profile.scanned_files, std::vector<std::string>{(root / "start.sh").string()});
  ASSERT_EQ(defaults.profile.rejected_hints.size(), 1u);
  // When a whole file is refused, its path serves as both the value and the source of the hint,
  // with no line number.
  EXPECT_EQ(defaults.profile.rejected_hints[0],
            (OpenIdeProfileHint{"profile_file", (root / "start.sh").string(), (root / "start.sh").string(), "rejected",
                                "not_a_plain_file"}));
  EXPECT_TRUE(defaults.profile.accepted_hints.empty());

  // Exactly at the bound is read; one byte more is refused.
  std::filesystem::remove(root / "start.sh");
  std::string text = "JAVA_HOME=/opt/jdk\n";
  // The text ends in a newline, so the '#' padding forms one long comment line and the file still
  // holds a single assignment.
  text.resize(kMaxProfileLauncherBytes, '#');
  put(root / "start.sh", text);
  std::string larger = text + "#";
  // This launcher has the same content plus one byte, so size is the only reason for it to be
  // refused.
  put(root / "StartStudio.command", larger);
  defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(key_values(defaults.profile.accepted_hints),
            (std::vector<std::pair<std::string, std::string>>{{"JAVA_HOME", "/opt/jdk"}}));
  EXPECT_EQ(reasons(defaults.profile.rejected_hints), std::vector<std::string>{"oversized_profile_file"});

  // These bytes are not valid UTF-8. The file is refused as a whole, so no hint is recorded for
  // its JAVA_HOME line.
  put(root / "StartStudio.command", "JAVA_HOME=\xff\xfe\n");
  defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(reasons(defaults.profile.rejected_hints), std::vector<std::string>{"unreadable_profile_file"});
}

TEST(StudioProfile, LiteralAssignmentsAndRefusals) {
  TempDir root;
  // HOME has a value here, which shows that `~` and $HOME are refused by rule and not because
  // there is nothing to insert.
  testing::ScopedEnv home("HOME", "/home/someone");
  put(root / "start.sh",
      "#!/bin/sh\n"
      "# JAVA_HOME=/commented\n"
      "export JAVA_HOME=\"$SCRIPT_DIR/jdk\";\n"
      "PROJECT_JAVA_HOME=$(/usr/libexec/java_home)\n"
      "JAVA11_HOME=~/jdk11\n"
      "JAVA8_HOME=/opt/jdk*\n"
      "JAVA21_HOME=\n"
      "JAVA17_AMD64_HOME=$HOME/jdk17\n"
      "JAVA9_HOME=`which java`\n"
      "java_home=/lower\n"
      "MY_JAVA_HOME=/prefixed\n"
      "JAVA_AMD64_HOME=/no-digits\n"
      "JAVA19_HOME='${SCRIPT_DIR}'\n");
  const auto defaults = resolve_studio_profile_defaults(root.path());
  const auto& accepted = defaults.profile.accepted_hints;
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0], (OpenIdeProfileHint{"JAVA_HOME", (root / "jdk").string(), (root / "start.sh:3").string(),
                                             "accepted", "literal_profile_env"}));
  // SCRIPT_DIR is replaced even inside single quotes, where a shell would leave it alone.
  EXPECT_EQ(accepted[1].key, "JAVA19_HOME");
  EXPECT_EQ(accepted[1].value, root.path().string());
  // Refused values are replaced by a fixed marker, so script text does not reach the profile. The
  // commented line, java_home, MY_JAVA_HOME and JAVA_AMD64_HOME appear in neither list: what is
  // not an assignment to an allowed key is skipped, not rejected.
  const auto& rejected = defaults.profile.rejected_hints;
  EXPECT_EQ(key_values(rejected), (std::vector<std::pair<std::string, std::string>>{
                                      {"PROJECT_JAVA_HOME", "<redacted>"},
                                      {"JAVA11_HOME", "<redacted>"},
                                      {"JAVA8_HOME", "<redacted>"},
                                      {"JAVA21_HOME", "<redacted>"},
                                      {"JAVA17_AMD64_HOME", "<redacted>"},
                                      {"JAVA9_HOME", "<redacted>"},
                                  }));
  for (const auto& hint : rejected) EXPECT_EQ(hint.reason, "dynamic_or_unsupported_value");
  EXPECT_EQ(rejected[0].source, (root / "start.sh:4").string());
  // Only the accepted assignments become Java homes; the six refused ones leave no entry.
  EXPECT_EQ(defaults.java_homes.size(), 2u);
  EXPECT_EQ(defaults.java_homes.at("JAVA_HOME"), root / "jdk");
}

TEST(StudioProfile, ReferencesResolveOnlyWithinOneLauncher) {
  TempDir root;
  put(root / "start.sh",
      "JAVA17_HOME=/opt/jdk17\n"
      "JAVA_HOME=$JAVA17_HOME\n"
      "PROJECT_JAVA_HOME=${JAVA11_HOME:-/opt/jdk11}\n"
      "JAVA21_HOME=${JAVA17_HOME}/../jdk21\n");
  // JAVA17_HOME is known from start.sh, but values do not carry over between launchers, so the
  // same reference is refused here.
  put(root / "studio.sh", "JAVA_HOME=$JAVA17_HOME\n");
  const auto defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(key_values(defaults.profile.accepted_hints),
            (std::vector<std::pair<std::string, std::string>>{{"JAVA17_HOME", "/opt/jdk17"},
                                                              {"JAVA_HOME", "/opt/jdk17"},
                                                              {"PROJECT_JAVA_HOME", "/opt/jdk11"},
                                                              {"JAVA21_HOME", "/opt/jdk17/../jdk21"}}));
  EXPECT_EQ(key_values(defaults.profile.rejected_hints),
            (std::vector<std::pair<std::string, std::string>>{{"JAVA_HOME", "<redacted>"}}));
  EXPECT_EQ(defaults.profile.rejected_hints[0].source, (root / "studio.sh:1").string());
  // The key fixes the requirement first: Java 17 from JAVA17_HOME.
  EXPECT_EQ(defaults.java_runtime_requirement, (JavaRuntimeRequirement{17, false}));
  EXPECT_EQ(defaults.profile.java_requirement, "Java 17");
}

TEST(StudioProfile, IdeaHomeSelectionAndConflicts) {
  TempDir root;
  // NotABundle exists as well, so its refusal below comes from not being an app bundle and not
  // from a missing directory.
  std::filesystem::create_directories(root / "Apps" / "Studio.app" / "Contents");
  std::filesystem::create_directories(root / "Apps" / "Other.app");
  std::filesystem::create_directories(root / "Apps" / "NotABundle");
  const auto studio = (root / "Apps" / "Studio.app").string();
  // The first line points inside Studio.app and is traced back to the bundle. The second names the
  // same bundle and causes no conflict, the third names another one and does, and the fourth leads
  // to no bundle.
  put(root / "start.sh", fmt::format("IDEA_HOME={0}/Contents\nIDEA_HOME={0}\nIDEA_HOME={1}/Other.app\n"
                                     "IDEA_HOME={1}/NotABundle\n",
                                     studio, (root / "Apps").string()));
  const auto defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(defaults.idea_home_app_path, std::filesystem::path(studio));
  EXPECT_EQ(defaults.idea_home_source, (root / "start.sh:1").string());
  // All four are accepted as literal assignments first. The two refusals come from a later step
  // and are recorded in addition, not instead.
  EXPECT_EQ(defaults.profile.accepted_hints.size(), 4u);
  EXPECT_EQ(reasons(defaults.profile.rejected_hints),
            (std::vector<std::string>{"conflicting_profile_idea_home", "idea_home_does_not_resolve_to_app_bundle"}));
  // This refusal keeps the real path, unlike a dynamic value, because it was already accepted as a
  // literal.
  EXPECT_EQ(defaults.profile.rejected_hints[0].value, (root / "Apps" / "Other.app").string());
  // IDEA_HOME is an allowed key but names an application, so it must not be offered as a Java
  // home.
  EXPECT_TRUE(defaults.java_homes.empty());
}

TEST(StudioProfile, PatchMarkersAndGradleModelledStudio) {
  TempDir root;
  // The preparation steps are spread over two launchers, yet the profile carries a single patch
  // hint.
  put(root / "start.sh",
      "prepare_studio_runtime\nprepare_gosu_runtime\njava org.gradle.wrapper.GradleWrapperMain studio\n");
  put(root / "studio.sh", "prepare_java_decompiler_runtime\n");
  auto defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(defaults.profile.patch_hints, std::vector<std::string>{"project_wrapper_contains_studio_patch_steps"});
  EXPECT_FALSE(defaults.modeled_gradle_studio);  // no wrapper jar yet
  // The content is not a real archive; the file's presence, together with the wrapper call in
  // start.sh, is enough to set the flag.
  put(root / "gradle" / "wrapper" / "gradle-wrapper.jar", "jar");
  defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_TRUE(defaults.modeled_gradle_studio);
  EXPECT_TRUE(defaults.profile.modeled_gradle_studio);
}

TEST(StudioProfile, GosuVersionMapping) {
  TempDir root;
  const auto gradle = root / "modules" / "script" / "gw-build.gradle";
  // The version leads to a result in two steps: 1.18.2 maps to the 241 branch, and that branch
  // asks for Java 21.
  put(gradle, "gosuVersion = '1.18.2'\n");
  auto defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(defaults.java_runtime_requirement, (JavaRuntimeRequirement{21, false}));
  ASSERT_EQ(defaults.intellij_compatibility_hints.size(), 1u);
  // A mapped branch gives a range, 241.0 to 241.*, so the exact build stays empty.
  EXPECT_EQ(defaults.intellij_compatibility_hints[0],
            (IntellijCompatibilityHint{gradle.string(), "gosu_version_mapping", std::nullopt, "241.0", "241.*"}));
  EXPECT_EQ(key_values(defaults.profile.accepted_hints),
            (std::vector<std::pair<std::string, std::string>>{{"gosu_version", "1.18.2"},
                                                              {"gosu_intellij_branch", "since=241.0;until=241.*"}}));
  EXPECT_EQ(defaults.profile.scanned_files, std::vector<std::string>{gradle.string()});

  // Versions have to match the mapping in full: "1.18" is not taken as 1.18.2. An unknown version
  // leaves the Java requirement unset instead of guessing a near one.
  for (const char* version : {"1.16.0", "1.18"}) {
    put(gradle, fmt::format("gosuVersion = \"{}\"\n", version));
    defaults = resolve_studio_profile_defaults(root.path());
    EXPECT_EQ(key_values(defaults.profile.rejected_hints),
              (std::vector<std::pair<std::string, std::string>>{{"gosu_intellij_branch", version}}));
    EXPECT_EQ(reasons(defaults.profile.rejected_hints), std::vector<std::string>{"unknown_gosu_version_mapping"});
    EXPECT_FALSE(defaults.java_runtime_requirement);
  }
}

TEST(StudioProfile, BuildScriptVersionWinsOverGosuBranchButNotOverLaunchers) {
  TempDir root;
  const auto gradle = root / "modules" / "script" / "gw-build.gradle";
  // The three parts may be in single quotes, double quotes or bare, and are joined with dots to
  // 223.8617.56.
  put(gradle, "ijMajorVersion = '223'\nijMinorVersion = \"8617\"\nijPatchVersion = 56\ngosuVersion = '1.17.5'\n");
  auto defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(defaults.build_script_intellij_build, "223.8617.56");
  EXPECT_EQ(key_values(defaults.profile.accepted_hints),
            (std::vector<std::pair<std::string, std::string>>{{"intellij_build", "223.8617.56"},
                                                              {"gosu_version", "1.17.5"}}));
  // The exact build makes the Gosu mapping unnecessary: the Gosu version is still recorded, but
  // adds neither a branch range nor a refusal.
  ASSERT_EQ(defaults.intellij_compatibility_hints.size(), 1u);
  EXPECT_EQ(defaults.intellij_compatibility_hints[0].exact, "223.8617.56");
  // Branch 223 maps to Java 11.
  EXPECT_EQ(defaults.java_runtime_requirement, (JavaRuntimeRequirement{11, false}));

  // The path says nothing about a version, so the 17 is taken from the key's name and overrides
  // the 11 from the build script.
  put(root / "start.sh", "JAVA17_HOME=/opt/somewhere\n");
  defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(defaults.java_runtime_requirement, (JavaRuntimeRequirement{17, false}));
}

TEST(StudioProfile, OversizedBuildScriptIsPassedOver) {
  TempDir root;
  const auto gradle = root / "modules" / "script" / "gw-build.gradle";
  std::string text = "gosuVersion = '1.18.2'\n";
  // The assignment at the start stays intact and only blanks follow, so nothing but the size keeps
  // it from being read.
  text.resize(kMaxProfileBuildFileBytes + 1, ' ');
  put(gradle, text);
  const auto defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(defaults.profile.scanned_files, std::vector<std::string>{gradle.string()});
  EXPECT_TRUE(defaults.profile.accepted_hints.empty());
  EXPECT_FALSE(defaults.java_runtime_requirement);
}

TEST(StudioProfile, LegacyBuildNumbers) {
  TempDir root;
  // The product prefix is dropped, leaving 223.8617.56. Because build.txt yields a build, pom.xml
  // is not consulted and does not appear among the scanned files.
  put(root / "idea" / "build.txt", "IU-223.8617.56\n");
  put(root / "pom.xml",
      "<project><properties><idea.version></idea.version><idea.version>241.1</idea.version></properties></project>");
  auto defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(defaults.profile.scanned_files, std::vector<std::string>{(root / "idea" / "build.txt").string()});
  EXPECT_EQ(key_values(defaults.profile.accepted_hints),
            (std::vector<std::pair<std::string, std::string>>{{"legacy_intellij_build", "223.8617.56"}}));
  EXPECT_EQ(defaults.java_runtime_requirement, (JavaRuntimeRequirement{11, false}));

  // Without a build number build.txt is not listed as scanned either, and the search moves on to
  // pom.xml.
  put(root / "idea" / "build.txt", "no build here");
  // The element is matched by its local name, so a namespace prefix does not matter, and blanks
  // around the value are trimmed.
  put(root / "pom.xml", "<project><x:idea.version xmlns:x='urn:x'> 241.14494.240 </x:idea.version></project>");
  defaults = resolve_studio_profile_defaults(root.path());
  EXPECT_EQ(defaults.profile.scanned_files, std::vector<std::string>{(root / "pom.xml").string()});
  ASSERT_EQ(defaults.profile.accepted_hints.size(), 1u);
  EXPECT_EQ(defaults.profile.accepted_hints[0].reason, "legacy_pom_idea_version");
  EXPECT_EQ(defaults.profile.java_requirement, "Java 21");
}

TEST(StudioProfile, CompatibilityHintsAndRequirementFromBuild) {
  StudioProfileDefaults defaults;
  // Arguments after the defaults are exact build, lower limit, upper limit, source and reason.
  // Once blanks, quotes and the IU- prefix are stripped, this upper limit is 223.*, which makes
  // the next call a duplicate that is dropped.
  push_intellij_compatibility_hint(defaults, std::nullopt, std::string("223.1"), std::string(" 'IU-223.*' "), "s", "r");
  push_intellij_compatibility_hint(defaults, std::nullopt, std::string("223.1"), std::string("223.*"), "s", "r");
  push_intellij_compatibility_hint(defaults, std::string("x"), std::string(""), std::string("*"), "s", "r");
  push_intellij_compatibility_hint(defaults, std::nullopt, std::string("223.1"), std::string(""), "s", "r");
  ASSERT_EQ(defaults.intellij_compatibility_hints.size(), 2u);
  EXPECT_EQ(defaults.intellij_compatibility_hints[0].until, "223.*");
  EXPECT_EQ(defaults.intellij_compatibility_hints[1].until, std::nullopt);

  // Branch 232 has no Java version assigned, so the requirement stays unset.
  apply_java_requirement_from_intellij_build(defaults, "232.1");
  EXPECT_FALSE(defaults.java_runtime_requirement);
  apply_java_requirement_from_intellij_build(defaults, "241.15989.150");
  EXPECT_EQ(defaults.java_runtime_requirement, (JavaRuntimeRequirement{21, false}));
  // Branch 223 alone would ask for Java 11, but the 21 already set stands. Callers must therefore
  // apply the source that should win first.
  apply_java_requirement_from_intellij_build(defaults, "223.1");
  EXPECT_EQ(defaults.java_runtime_requirement, (JavaRuntimeRequirement{21, false}));
  apply_java_requirement_from_intellij_build(defaults, "241");
  EXPECT_EQ(defaults.java_runtime_requirement, (JavaRuntimeRequirement{21, false}));
}

TEST(StudioProfile, EnvironmentKeyAllowList) {
  for (const char* key :
       {"PROJECT_JAVA_HOME", "IDEA_HOME", "JAVA_HOME", "JAVA8_HOME", "JAVA17_HOME", "JAVA11_AMD64_HOME"}) {
    EXPECT_TRUE(is_allowed_studio_profile_env_key(key)) << key;
  }
  // Keys are compared exactly, with case and blanks counting. Digits must follow JAVA directly,
  // and the AMD64 part needs both those digits and its own underscore.
  for (const char* key : {"JAVA_AMD64_HOME", "java_home", " JAVA_HOME", "JAVAX_HOME", "JAVA17_HOME_", "MY_JAVA_HOME",
                          "JAVA__HOME", "JAVA17AMD64_HOME"}) {
    EXPECT_FALSE(is_allowed_studio_profile_env_key(key)) << key;
  }
}

TEST(StudioProfile, IdeaPropertiesValue) {
  const std::filesystem::path file = "/p/idea.properties";
  // Lines starting with `#` or `!` are comments. Blanks around the key and value are trimmed,
  // while the one inside the path is kept.
  EXPECT_EQ(*read_idea_properties_value_from_raw("# c\n! c\nidea.config.path = /a b/c \n", "idea.config.path", file),
            "/a b/c");
  // Java's own properties format also allows a colon as separator; here only `=` counts, so the
  // key is reported as absent.
  EXPECT_EQ(*read_idea_properties_value_from_raw("idea.config.path: /x\n", "idea.config.path", file), std::nullopt);
  // Both entries hold the same value, so it is the repetition itself that is refused, not a
  // contradiction.
  const auto twice =
      read_idea_properties_value_from_raw("idea.config.path=/x\nidea.config.path=/x\n", "idea.config.path", file);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(),
            "Studio idea.properties file `/p/idea.properties` contains multiple "
            "`idea.config.path` entries");

  TempDir dir;
  // A missing file is a success without a value, and so is a symbolic link, even one whose target
  // holds the key.
  EXPECT_EQ(*read_idea_properties_value(dir / "missing", "k"), std::nullopt);
  put(dir / "real.properties", "k=v\n");
  std::filesystem::create_symlink(dir / "real.properties", dir / "link.properties");
  EXPECT_EQ(*read_idea_properties_value(dir / "link.properties", "k"), std::nullopt);
  EXPECT_EQ(*read_idea_properties_value(dir / "real.properties", "k"), "v");
  put(dir / "bad.properties", "k=\xff\n");
  // Bytes that are not UTF-8 give an error, so a damaged file can be told apart from a missing
  // one.
  EXPECT_TRUE(read_idea_properties_value(dir / "bad.properties", "k").error().is<VelmoraError::Io>());
}

TEST(StudioProfile, ExpandIntellijPath) {
  testing::ScopedEnv home("HOME", "/home/me");
  // Blanks around the text are trimmed, and the macros are replaced as plain text, which leaves
  // the double slash before "/p".
  EXPECT_EQ(expand_intellij_path(" $USER_HOME$/x/$PROJECT_DIR$ ", "/p"), "/home/me/x//p");
  testing::ScopedEnv no_home("HOME", "");
  EXPECT_EQ(expand_intellij_path("$USER_HOME$/x", "/p"), "$USER_HOME$/x");
}

TEST(StudioProfile, ProfileJavaRuntimePrefersKeysThatFitTheRequirement) {
  TempDir root;
  put_java_home(root / "jdk11", "11.0.2");
  put_java_home(root / "jdk17", "17.0.9");
  StudioProfileDefaults defaults;
  // With no homes collected the answer is nullopt, not an error.
  EXPECT_EQ(resolve_profile_java_runtime(defaults), std::nullopt);
  defaults.java_homes["JAVA_HOME"] = root / "jdk11";
  defaults.java_homes["JAVA17_HOME"] = root / "jdk17";
  // This key sorts before the others but names no directory, so it must be passed over.
  defaults.java_homes["AAA_HOME"] = root / "missing";
  // Without a requirement JAVA_HOME wins by preference: in plain character order JAVA17_HOME would
  // come before it.
  EXPECT_EQ(resolve_profile_java_runtime(defaults), (std::pair{root / "jdk11", std::string("JAVA_HOME")}));
  defaults.java_runtime_requirement = JavaRuntimeRequirement{17, false};
  EXPECT_EQ(resolve_profile_java_runtime(defaults), (std::pair{root / "jdk17", std::string("JAVA17_HOME")}));
  // The version is unchanged, so it is the second field that turns down the plain jdk17 home. No
  // home that misses the requirement is returned as a substitute.
  defaults.java_runtime_requirement = JavaRuntimeRequirement{17, true};
  EXPECT_EQ(resolve_profile_java_runtime(defaults), std::nullopt);
  // Keys outside the preferred list are tried in ascending order afterwards.
  defaults.java_runtime_requirement = JavaRuntimeRequirement{21, false};
  put_java_home(root / "jdk21", "21.0.1");
  // The 11 and 17 homes fail the requirement and AAA_HOME does not exist, so the search has to
  // reach the last key.
  defaults.java_homes["ZZZ_HOME"] = root / "jdk21";
  EXPECT_EQ(resolve_profile_java_runtime(defaults), (std::pair{root / "jdk21", std::string("ZZZ_HOME")}));
}

}  // namespace
}  // namespace velmora::ide_runtime
