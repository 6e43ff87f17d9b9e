// The guidance subcommands on the built engine with a fixture project, a private HOME and TMPDIR.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application_agents_guidance/guidance_fixture.hpp"
#include "application_agents_guidance/items.hpp"
#include "process/bounded_output.hpp"

namespace velmora::application_agents_guidance {
namespace {

namespace fs = std::filesystem;
using testing::GuidanceProject;
using velmora::testing::read_file;

// Runs the built engine as a child process and checks its exit code, its JSON report and the
// AGENTS.md it leaves behind. args() builds a command line for the fixture project, engine() runs
// it with bounded time and output, and report() adds the demand for a clean exit and parseable
// JSON. The test is one long sequence on one project: each step starts from the AGENTS.md left by
// the step before, so the order of calls is part of what is checked.
class GuidanceEngine : public ::testing::Test {
 protected:
  GuidanceProject project;

  // The child gets 60 seconds and 1 << 20 (1,048,576) bytes for each output stream. If it could
  // not be run, the failure is recorded and exit code -2 comes back, so callers can go on reading
  // a result without touching an error.
  process::BoundedChildOutput engine(std::vector<std::string> args) const {
    process::CommandSpec spec(velmora::testing::engine_path().string());
    spec.args = std::move(args);
    spec.env["HOME"] = project.home().string();
    spec.env["TMPDIR"] = project.base().string();
    spec.env["PATH"] = "/usr/bin:/bin";
    auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 20, 1 << 20);
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? *ran : process::BoundedChildOutput{-2, "", ""};
  }
  nlohmann::ordered_json report(std::vector<std::string> args) const {
    const auto ran = engine(std::move(args));
    EXPECT_EQ(ran.exit_code, 0) << ran.stderr_bytes;
    // The false argument turns parse exceptions off: bad JSON becomes a discarded value, and the
    // next check can print the raw output.
    auto parsed = nlohmann::ordered_json::parse(ran.stdout_bytes, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << ran.stdout_bytes;
    return parsed;
  }
  // The command comes first and the Application name lands at index 4, which the last step of the
  // test relies on. Extra options go after the common ones.
  std::vector<std::string> args(std::string command, std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {std::move(command), "--project-root",   project.root().string(),
                                    "--application-name", "Server", "--ide-app-path", project.studio().string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

TEST_F(GuidanceEngine, SyncSetAndInspect) {
  const auto dry = report(args("sync-application-agents-guidance", {"--dry-run"}));
  EXPECT_EQ(dry["created_file"], true);
  EXPECT_EQ(dry["changed"], true);
  EXPECT_FALSE(fs::exists(project.agents()));

  const auto created = report(args("sync-application-agents-guidance"));
  // ordered_json keeps the keys as they were printed, so this comparison pins their order as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : created.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "dry_run", "project_root", "application_name",
                                            "application_xml", "agents_path", "ports", "java_runtime", "changed",
                                            "created_file", "message"}));
  EXPECT_EQ(created["schema_version"], "application_agents_guidance.v1");
  EXPECT_EQ(created["created_file"], true);
  EXPECT_EQ(created["changed"], true);
  EXPECT_EQ(created["application_xml"], ".idea/runConfigurations/Server.xml");
  // STOP.PORT comes first because uppercase letters sort before lowercase ones in byte order.
  EXPECT_EQ(created["ports"].dump(), R"({"STOP.PORT":8081,"gw.port":8080})");
  EXPECT_EQ(created["java_runtime"]["source"], "project_sdk_jdk_table");
  EXPECT_EQ(created["java_runtime"]["feature_version"], "17");
  EXPECT_EQ(created["message"], "Application guidance synced for `Server`");
  const std::string text = read_file(project.agents());
  std::size_t last = 0;
  for (const auto& definition : guidance_items()) {
    const std::size_t at = text.find(definition.start_marker);
    ASSERT_NE(at, std::string::npos) << definition.id;
    // A block starts the file or follows a blank line. Testing for 0 first keeps at - 2 from
    // wrapping below zero.
    EXPECT_TRUE(at == 0 || text.substr(at - 2, 2) == "\n\n") << definition.id;
    // Positions may not go down, so the blocks stand in the order of guidance_items().
    EXPECT_GE(at, last);
    last = at;
  }
  EXPECT_NE(text.find(fs::canonical(velmora::testing::engine_path()).string()), std::string::npos);

  const auto second = report(args("sync-application-agents-guidance"));
  EXPECT_EQ(second["changed"], false);
  EXPECT_EQ(second["created_file"], false);
  EXPECT_EQ(second["message"], "Application guidance already current for `Server`");

  const auto& boolean = *guidance_item_by_id("boolean-comparisons").value();
  const auto off = report(args("set-application-agents-guidance", {"--item", "boolean-comparisons", "--enabled", "off"}));
  EXPECT_EQ(off["schema_version"], "application_agents_guidance_catalog.v1");
  EXPECT_EQ(off["message"], "AGENTS guidance item `boolean-comparisons` disabled");
  const std::string disabled = read_file(project.agents());
  // The expected file is cut from the first sync's text: everything before the start marker, the
  // disabled marker, then everything after the end marker. Adding the end marker's size moves the
  // cut past the marker itself.
  const std::size_t start = text.find(boolean.start_marker);
  const std::size_t end = text.find(boolean.end_marker) + boolean.end_marker.size();
  EXPECT_EQ(disabled, text.substr(0, start) + boolean.disabled_marker + text.substr(end));
  // Sync respects a disabled item: it neither brings the block back nor touches the file.
  EXPECT_EQ(report(args("sync-application-agents-guidance"))["changed"], false);
  EXPECT_EQ(read_file(project.agents()), disabled);

  const auto inspected = report(args("inspect-application-agents-guidance", {"--pretty"}));
  ASSERT_EQ(inspected["items"].size(), 6u);
  EXPECT_EQ(inspected["file_exists"], true);
  EXPECT_EQ(inspected["message"], "AGENTS guidance inspected");
  // Index 4 is boolean-comparisons, the item switched off above.
  EXPECT_EQ(inspected["items"][4]["state"], "disabled");
  EXPECT_EQ(inspected["items"][0]["id"], "application-runtime");
  EXPECT_EQ(inspected["items"][0]["title"], "Application and JDK");
  EXPECT_EQ(inspected["items"][0]["can_toggle"], true);
  EXPECT_TRUE(inspected["items"][0]["content"].get<std::string>().starts_with("## Zedorizid Application Runtime"));

  auto unknown = args("inspect-application-agents-guidance");
  // Replaces "Server" with a name the project lacks. The failure must leave stdout empty so that a
  // caller reading JSON gets no partial report.
  unknown[4] = "Nope";
  const auto failed = engine(unknown);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.stdout_bytes.empty());
}

}  // namespace
}  // namespace velmora::application_agents_guidance
