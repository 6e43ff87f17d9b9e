// `invalidate-server-readiness` through the built binary: its report, where its state lives,
// and its refusals.

#include <sys/stat.h>
#include <unistd.h>

#include "engine_run.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "process_scan/readiness_state.hpp"

namespace velmora::cli {
namespace {

using testing::EngineOptions;
using testing::run_engine;

// The name and port here must match the ones used to look up the stamp path after the command has
// run.
process_scan::ConfiguredServerReadinessBinding server_binding() {
  return {.server_url = "http://localhost:8080/pc",
          .application_name = "Server",
          .process_instance_id = std::string(64, 'b'),
          .environment_property = "gw.pc.env",
          .environment_value = "local",
          .pid = 77,
          .port = 8080};
}

TEST(InvalidateServerReadinessCommand, PrintsItsReportAndRemovesTheStamps) {
  testing::TempDir dir;
  const auto project = dir / "project";
  const auto state = dir / "state";
  std::filesystem::create_directories(project);
  // Recorded through the library in this process, so the binary has one real stamp to remove.
  ASSERT_EQ(process_scan::record_server_login_readiness_if_epoch_unchanged_with_state_dir(state, project,
                                                                                          server_binding(), "initial"),
            process_scan::ServerReadinessRecordOutcome::Recorded);
  // Points the engine at the directory the stamp was just written to.
  const EngineOptions options{.env = {{"VELMORA_SERVER_READINESS_STATE_DIR", state.string()}}};

  // The root has a trailing slash here but had none when the stamp was recorded. The report
  // repeats it as given, and `removed` is 1, so both spellings reach the same stamp.
  const auto compact = run_engine(
      {"invalidate-server-readiness", "--project-root", project.string() + "/", "--application-name", "Server"},
      options);
  EXPECT_EQ(compact.exit_status, 0) << compact.err;
  EXPECT_EQ(compact.err, "");
  EXPECT_EQ(compact.out, R"({"schema_version":"server_readiness_invalidation.v1","project_root":")" + project.string() +
                             R"(/","application_name":"Server","removed":1})" + "\n");
  EXPECT_FALSE(
      std::filesystem::exists(process_scan::server_login_readiness_stamp_path(state, project, "Server", 8080)));

  // A root that doesn't exist is no error: nothing is removed and the exit status is 0. The byte
  // FF isn't valid UTF-8 and appears in the JSON as EF BF BD, the replacement character, while the
  // leading space of the name is kept.
  const auto pretty = run_engine(
      {"invalidate-server-readiness", "--project-root", "/nowhere/\xff", "--application-name", " Server", "--pretty"},
      options);
  EXPECT_EQ(pretty.exit_status, 0) << pretty.err;
  EXPECT_EQ(pretty.out,
            "{\n"
            "  \"schema_version\": \"server_readiness_invalidation.v1\",\n"
            "  \"project_root\": \"/nowhere/\xEF\xBF\xBD\",\n"
            "  \"application_name\": \" Server\",\n"
            "  \"removed\": 0\n"
            "}\n");
}

TEST(InvalidateServerReadinessCommand, KeepsItsStateBelowHomeWithoutTheOverride) {
  testing::TempDir home;
  const auto project = home / "project";
  std::filesystem::create_directories(project);
  const auto run = run_engine(
      {"invalidate-server-readiness", "--project-root", project.string(), "--application-name", "Server"},
      EngineOptions{.env = {{"VELMORA_SERVER_READINESS_STATE_DIR", std::nullopt}, {"HOME", home.path().string()}}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const auto state = home / "Library" / "Caches" / "Velmora" / "server-readiness";
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No stamp was ever recorded here, yet the run still leaves an epoch file behind.
  EXPECT_TRUE(
      std::filesystem::exists(process_scan::server_login_readiness_invalidation_epoch_path(state, project, "Server")));
}

TEST(InvalidateServerReadinessCommand, RefusesAStateDirectoryOfAnotherUser) {
  testing::TempDir dir;
  const auto state = dir / "state";
  std::filesystem::create_directories(state);
  // Giving a directory to another user takes root privileges, so the test stops here without them.
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  const auto run = run_engine({"invalidate-server-readiness", "--project-root", "/p", "--application-name", "Server"},
                              EngineOptions{.env = {{"VELMORA_SERVER_READINESS_STATE_DIR", state.string()}}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "server readiness state directory `" + state.string() + "` is owned by another user (uid 65534)\n");
  // The refusal comes before anything is written to the directory.
  EXPECT_TRUE(std::filesystem::is_empty(state));
}

}  // namespace
}  // namespace velmora::cli
