#include "commands/studio/ide_console_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "project/zedorizid_project.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// A project with the server Application "Server" (VM parameters `vm`, the children `extra`) and,
// optionally, a second Application "Other" with VM parameters `other_vm`.
class StaleCaptureRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()) / "proj";
    fs::create_directories(root_ / "modules/configuration");
    testing::write_file(root_ / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    fs::create_directories(root_ / ".idea");
    write_configurations("-Xmx2g");
  }
  void write_configurations(const std::string& vm, const std::string& extra = "",
                            const std::optional<std::string>& other_vm = std::nullopt) {
    const auto application = [](std::string_view name, std::string_view vm_parameters, std::string_view children) {
      return fmt::format(
          "    <configuration name=\"{}\" type=\"Application\" factoryName=\"Application\">\n"
          "      <option name=\"MAIN_CLASS_NAME\" value=\"com.zedorizid.commons.jetty.GWServerJettyServerMain\" />\n"
          "      <option name=\"VM_PARAMETERS\" value=\"{}\" />\n{}    </configuration>\n",
          name, vm_parameters, children);
    };
    std::string text = "<?xml version=\"1.0\"?>\n<project version=\"4\">\n  <component name=\"RunManager\">\n";
    text += application("Server", vm, extra);
    if (other_vm) text += application("Other", *other_vm, "");
    text += "  </component>\n</project>\n";
    testing::write_file(root_ / ".idea/workspace.xml", text);
  }
  // Arms "Server" for real; its capture file.
  fs::path arm() {
    EXPECT_TRUE(prepare_ide_console_capture_for_application(root_, "Server", false));
    const auto configuration =
        project::ZedorizidProject(root_).find_run_configuration_by_type_and_name("Application", "Server");
    return fs::path(configuration.value().consistent_ide_console_capture_path(kIdeConsoleOutputProperty).value());
  }
  std::string property(const std::string& value) const {
    return fmt::format("-Xmx2g -D{}={}", kIdeConsoleOutputProperty, value);
  }
  std::string workspace() const { return testing::read_file(root_ / ".idea/workspace.xml"); }
  Result<bool> repair() const { return repair_stale_ide_console_capture_for_server_launch(root_, "Server", false); }

  testing::TempDir dir_;
  fs::path root_;
};

TEST_F(StaleCaptureRepair, ADryRunReadsNothingAndANotArmedOrArmedApplicationIsLeftAlone) {
  EXPECT_EQ(repair_stale_ide_console_capture_for_server_launch(root_ / "missing", "Server", true), false);
  EXPECT_EQ(repair(), false);  // not armed
  arm();
  const std::string armed = workspace();
  EXPECT_EQ(repair(), false);  // armed consistently
  EXPECT_EQ(workspace(), armed);
}

TEST_F(StaleCaptureRepair, AStaleValueIsReArmedAlsoWrittenWithTheProjectMacro) {
  for (const bool macro : {false, true}) {
    const fs::path stale = arm();
    const std::string rest = stale.native().substr(root_.native().size() + 1);
    write_configurations(property(macro ? "$PROJECT_DIR$/" + rest : stale.native()));
    ASSERT_EQ(repair(), true) << macro;
    const auto configuration =
        project::ZedorizidProject(root_).find_run_configuration_by_type_and_name("Application", "Server");
    ASSERT_TRUE(configuration);
    const auto armed = configuration->consistent_ide_console_capture_path(kIdeConsoleOutputProperty);
    ASSERT_TRUE(armed) << workspace();
    EXPECT_TRUE(fs::is_regular_file(*armed));
    EXPECT_EQ(repair(), false);
  }
}

TEST_F(StaleCaptureRepair, RefusesWhatItCannotRepairExactly) {
  const fs::path capture = arm();
  const std::string armed_text = workspace();
  struct Case {
    std::string vm;
    std::string extra;
    std::optional<std::string> other_vm;
    std::string message;
  };
  const std::string output_elsewhere = "      <output_file path=\"" + (root_ / "elsewhere.log").native() +
                                       "\" is_save=\"true\" />\n";
  const Case cases[] = {
      {property(capture.native()) + " " + property(capture.native()).substr(7), "", std::nullopt,
       "IntelliJ Application `Server` has inconsistent reserved runtime property `velmora.ide.console.output.file`"},
      {property(capture.native()), output_elsewhere, std::nullopt,
       "IntelliJ Application `Server` has inconsistent reserved runtime property `velmora.ide.console.output.file`"},
      {"-Xmx2g -D" + std::string(kIdeConsoleOutputProperty) + "=&quot;" + capture.native(), "", std::nullopt,
       "IntelliJ Application `Server` has malformed reserved runtime property `velmora.ide.console.output.file`"},
      {property(capture.native()), "", property(capture.native()),
       "IntelliJ Application `Server` reserved IDE console capture is shared by another run configuration"},
  };
  for (const Case& c : cases) {
    write_configurations(c.vm, c.extra, c.other_vm);
    const auto repaired = repair();
    ASSERT_FALSE(repaired) << c.vm;
    EXPECT_EQ(repaired.error().text(), c.message);
  }
  // Not this Application's own per-launch file.
  write_configurations(property((root_ / "modules/configuration/tmp/other.log").native()));
  EXPECT_FALSE(repair());

  // A live process still writes into it.
  write_configurations(property(capture.native()));
  const std::string stale_text = workspace();
  testing::ScopedChild server({"sh", "-c", "sleep 30", "sh", "-D" + std::string(kIdeConsoleOutputProperty) + "=" +
                                                                 capture.native()});
  // Before its exec the child still shows the test's own arguments.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file("/proc/" + std::to_string(server.pid()) + "/cmdline").find("-Dvelmora") !=
           std::string::npos;
  }));
  const auto owned = repair();
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().text(),
            "IntelliJ Application `Server` reserved IDE console capture is still owned by a live process");
  EXPECT_EQ(workspace(), stale_text);
  EXPECT_NE(stale_text, armed_text);
}

}  // namespace
}  // namespace velmora::commands
