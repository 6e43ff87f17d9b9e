// `set-lightweight-ide` and `inspect-lightweight-ide` on the built engine, against a fixture project
// with a Studio profile, an inspection profile, a build script and a temporary HOME and TMPDIR.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

#include "lightweight_ide/inspection_fixture.hpp"
#include "process/bounded_output.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::write_file_creating_parents;

// Runs the engine as a child process, so that arguments, environment, exit codes and output are
// tested along with the settings. The members are initialised in the order they are declared:
// profile is built from root, and root from fake_studio, so they must keep this order.
class LightweightIdeCommands : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  velmora::testing::FakeStudio fake_studio;
  fs::path root = fake_studio.project("project");
  fs::path profile = root / ".idea/settings/config";
  fs::path studio_app = dir.path() / "Studio.app";

  void SetUp() override {
    // A minimal application bundle: a property list, an executable launcher and the product
    // information that carries the build number.
    write_file_creating_parents(studio_app / "Contents/Info.plist", "<plist><string>JetBrains</string></plist>\n");
    write_file_creating_parents(studio_app / "Contents/MacOS/idea", "#!/bin/sh\n", 0755);
    write_file_creating_parents(studio_app / "Contents/Resources/product-info.json",
                                R"({"version":"2024.1","productCode":"IC","buildNumber":"223.8836.41"})");
    // The seeded files differ on purpose in form: an XML comment and uneven spacing here, CRLF
    // line ends in editor.xml, an unrelated component in ide.general.xml. A restore that
    // reformatted any of them would not match the first snapshot.
    write_file_creating_parents(profile / "options/ui.lnf.xml",
                                "<application>\n  <!-- mine -->\n  <component name=\"UISettings\">\n    <option "
                                "name=\"EDITOR_TAB_LIMIT\"   value=\"30\"/>\n  </component>\n</application>\n");
    write_file_creating_parents(profile / "options/editor.xml",
                                "<application>\r\n  <component name=\"CodeVisionSettings\">\r\n    <option "
                                "name=\"enabled\" value=\"true\" />\r\n  </component>\r\n</application>\r\n");
    write_file_creating_parents(profile / "options/ide.general.xml",
                                "<application>\n  <component name=\"Registry\">\n    <entry key=\"x\" value=\"1\" "
                                "/>\n  </component>\n</application>\n");
    write_file_creating_parents(root / ".idea/inspectionProfiles/Project_Default.xml", testing::kUserInspectionProfile);
    write_file_creating_parents(root / "modules/configuration/build.gradle", "plugins {\n  id 'java'\n}\n");
  }

  // Starts the engine with its own HOME and a short PATH, a limit of 60 seconds and output bounds
  // of 1 << 20, which is 1,048,576 bytes. A nonzero exit is returned to the caller, not treated as
  // a failure here, so refusals can be tested.
  process::BoundedChildOutput engine(std::vector<std::string> args, bool own_tmpdir = true) const {
    process::CommandSpec spec(velmora::testing::engine_path().string());
    spec.args = std::move(args);
    spec.env["HOME"] = (dir.path() / "home").string();
    if (own_tmpdir) {
      spec.env["TMPDIR"] = dir.path().string();
    } else {
      // Both variables are removed, so that neither can name a temporary folder and the engine has
      // to use its own default below HOME.
      spec.env.erase("TMPDIR");
      spec.env.erase("XDG_RUNTIME_DIR");
    }
    spec.env["PATH"] = "/usr/bin:/bin";
    fs::create_directories(dir.path() / "home");
    auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 20, 1 << 20);
    EXPECT_TRUE(ran) << ran.error().text();
    // The exit code -2 stands in when the child could not be run, so callers that expect 0 or 1
    // fail as well and do not read empty output as success.
    return ran ? *ran : process::BoundedChildOutput{-2, "", ""};
  }
  nlohmann::json report(std::vector<std::string> args) const {
    auto ran = engine(std::move(args));
    EXPECT_EQ(ran.exit_code, 0) << ran.stderr_bytes;
    // The last argument turns parse exceptions off. Bad output gives a discarded value, and the
    // check below can then print what the engine really wrote.
    auto parsed = nlohmann::json::parse(ran.stdout_bytes, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << ran.stdout_bytes;
    return parsed;
  }
  // The application path sits at index 4: command, flag, root, flag, path. Some tests replace that
  // element to name a folder that is no Studio, so the order must not change.
  std::vector<std::string> set(const std::string& enabled, bool dry_run = false) const {
    std::vector<std::string> args = {"set-lightweight-ide", "--project-root", root.string(), "--ide-app-path",
                                     studio_app.string(),   "--enabled",      enabled};
    if (dry_run) args.emplace_back("--dry-run");
    return args;
  }
  std::vector<std::string> inspect() const {
    return {"inspect-lightweight-ide", "--project-root", root.string(), "--ide-app-path", studio_app.string()};
  }
};

// Without TMPDIR the lock folders are in the user's private temporary folder, never the shared
// /tmp, so the folders another user makes there under the old names change nothing. (This test's
// /tmp is a private tmpfs of its own.)
TEST_F(LightweightIdeCommands, FoldersAnotherUserMakesInTmpChangeNothingPrivateHome) {
  // Puts folders named after the current user's id in place, then gives them to uid 65534 with
  // mode 0700. Changing the owner needs root privileges, so the test stops at the ASSERT without
  // them.
  for (const char* name : {"velmora-lightweight-ide-locks", "velmora-minimal-ui-theme-locks",
                           "velmora-application-agents-guidance-locks"}) {
    const fs::path squatted = fs::path("/tmp") / fmt::format("{}-{}", name, ::geteuid());
    fs::create_directories(squatted);
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(squatted.c_str(), 0700), 0);
  }
  const auto on = engine(set("on"), false);
  EXPECT_EQ(on.exit_code, 0) << on.stderr_bytes;
  const fs::path temporary = dir.path() / "home/Library/Caches/Velmora/Temporary";
  struct stat metadata {};
  // lstat does not follow links, so a symbolic link in this place would show its own metadata. The
  // mask 07777 covers the special bits too, so the mode has to be exactly 0700.
  ASSERT_EQ(::lstat(temporary.c_str(), &metadata), 0);
  EXPECT_EQ(metadata.st_mode & 07777, 0700u);
  EXPECT_EQ(metadata.st_uid, ::geteuid());
  const auto off = engine(set("off"), false);
  EXPECT_EQ(off.exit_code, 0) << off.stderr_bytes;
}

TEST_F(LightweightIdeCommands, OnThenOffGivesEveryByteBack) {
  const auto before = testing::project_tree(root);
  auto inspected = report(inspect());
  EXPECT_EQ(inspected["schema_version"], "lightweight_ide.v1");
  EXPECT_EQ(inspected["status"], "disabled");
  EXPECT_EQ(inspected["managed"], false);
  // An inspection asks for no switch, so the field is null, which differs from a request to turn
  // the mode off.
  EXPECT_TRUE(inspected["requested_enabled"].is_null());

  auto dry = report(set("on", true));
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(testing::project_tree(root), before);
  // TMPDIR is dir.path() here, so this is where the lock folder would appear. Even that must not
  // be created by a dry run.
  EXPECT_FALSE(fs::exists(dir.path() / fmt::format("velmora-lightweight-ide-locks-{}", ::geteuid())));

  auto on = report(set("on"));
  EXPECT_EQ(on["changed"], true);
  // The seeded tab limit was 30 and the mode sets it to 0. The check below expects the changed
  // option in regular form, without the uneven spacing it had before.
  EXPECT_EQ(on["current_tab_limit"], 0);
  const auto ui = read_file(profile / "options/ui.lnf.xml");
  EXPECT_NE(ui.find("<option name=\"EDITOR_TAB_LIMIT\" value=\"0\" />"), std::string::npos) << ui;
  // No ownership marker is written into the XML itself; what is needed to undo the change lies in
  // the separate state files checked below.
  EXPECT_EQ(ui.find("velmora:"), std::string::npos);
  const auto editor = read_file(profile / "options/editor.xml");
  // The value flips from true to false while the line ends around it stay CRLF, so the edit keeps
  // the style of the file.
  EXPECT_NE(editor.find("<component name=\"CodeVisionSettings\">\r\n    <option name=\"enabled\" value=\"false\" />"),
            std::string::npos)
      << editor;
  EXPECT_NE(editor.find("<component name=\"InlayHintsSettings\">"), std::string::npos);
  // Four of the state files belong to the profile and three to the project's settings folder. Each
  // must exist after a single on and be readable and writable by its owner only.
  for (const auto& state :
       {profile / ".velmora-lightweight-ide.json", profile / ".velmora-lightweight-ide-editor.json",
        profile / ".velmora-lightweight-ide-extended.json", profile / ".velmora-lightweight-ide-background.json",
        root / ".idea/settings/.velmora-lightweight-ide-inspections.json",
        root / ".idea/settings/.velmora-lightweight-ide-project.json",
        root / ".idea/settings/.velmora-lightweight-ide-owner.json"}) {
    struct stat metadata {};
    ASSERT_EQ(::stat(state.c_str(), &metadata), 0) << state;
    EXPECT_EQ(metadata.st_mode & 07777, 0600u) << state;
  }
  // A second on finds all layers already in place and reports no change.
  auto again = report(set("on"));
  EXPECT_EQ(again["changed"], false) << again["message"];

  // Off needs no Studio installation.
  auto args = set("off");
  args[4] = (dir.path() / "not-a-studio").string();
  auto off = report(args);
  EXPECT_EQ(off["status"], "disabled");
  EXPECT_EQ(off["message"], "Lightweight IDE restored the captured editor profile");
  // Off must remove the state files as well as restore the settings, since none of them existed
  // when the snapshot was taken.
  EXPECT_EQ(testing::project_tree(root), before);
}

TEST_F(LightweightIdeCommands, RefusalsComeBeforeAnyWrite) {
  const auto before = testing::project_tree(root);
  auto args = set("on");
  // The same replaced path that off tolerates is refused for on. The error goes to stderr with
  // exit code 1, and stdout stays empty so that no reader takes a partial report for a result.
  args[4] = (dir.path() / "not-a-studio").string();
  auto not_studio = engine(args);
  EXPECT_EQ(not_studio.exit_code, 1);
  EXPECT_EQ(not_studio.stdout_bytes, "");
  EXPECT_EQ(testing::project_tree(root), before);

  // A Studio running on the profile: the process scan finds it and nothing is written.
  velmora::testing::ReportingChild running(
      {fake_studio.java().string(), "-Didea.platform.prefix=Studio",
       "-Didea.properties.file=" + (root / ".idea/settings/idea.properties").string(), "-cp", "x.jar",
       "com.intellij.idea.Main"},
      {});
  // The child stays alive until the end of the test, so it is present while the engine scans. Its
  // properties file argument is what ties it to this project.
  auto refused = engine(set("on"));
  EXPECT_EQ(refused.exit_code, 1);
  // Only the start of the message is matched, up to the PID of the child, which shows that the
  // scan found this process and not some other one.
  EXPECT_NE(refused.stderr_bytes.find(fmt::format("refusing to change Lightweight IDE while Studio is running for "
                                                  "project `{}` or another project sharing profile `{}` (PID {});",
                                                  root.string(), profile.string(), running.pid())),
            std::string::npos)
      << refused.stderr_bytes;
  EXPECT_EQ(testing::project_tree(root), before);
}

}  // namespace
}  // namespace velmora::lightweight_ide
