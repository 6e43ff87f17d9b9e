// The entry's pieces in-process: the parser thread, the runtime choice, the output forms.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "cli/entry.hpp"
#include "cli/output.hpp"
#include "cli/print_json.hpp"
#include "cli/runtime_kind.hpp"
#include "platform/thread_name.hpp"
#include "support/temp_dir.hpp"

namespace velmora::cli {
namespace {

TEST(ParserThread, NamedWithA32MiBStack) {
  std::string name;
  std::size_t stack = 0;
  const auto outcome = run_on_owned_stack(parser_thread_name, parser_stack_bytes, [&] {
    name = platform::current_thread_name();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_EQ(outcome.start_error, 0);
  EXPECT_FALSE(outcome.ended_abnormally);
  EXPECT_EQ(name, "velmora-cli-par");  // the kernel keeps 15 bytes
  EXPECT_EQ(stack, 33554432u);

  const auto thrown = run_on_owned_stack("t", 1 << 20, [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(thrown.ended_abnormally);
}

TEST(ParserThread, ParseOutcomesComeBackThroughTheJoin) {
  auto help = try_parse_cli_on_owned_stack({"Velmora", "--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().exit_status(), 0);
  auto parsed = try_parse_cli_on_owned_stack({"Velmora", "--config", "/c.toml", "install-gradle-bootstrap"});
  ASSERT_TRUE(parsed) << parsed.error().rendered();
  EXPECT_EQ(parsed->config, std::filesystem::path("/c.toml"));
  EXPECT_EQ(parsed->command.record, "InstallGradleBootstrap");
  EXPECT_TRUE(parsed->command.fields.empty());
  EXPECT_EQ(
      CliError::plain(CliError::Kind::parser_thread, "the Velmora command parser terminated unexpectedly").rendered(),
      "error: the Velmora command parser terminated unexpectedly");
}

TEST(RuntimeChoice, PerSubcommand) {
  const auto kind = [](std::string_view name, std::string_view nested = {}) {
    Commands command{name, {}, {}, {}};
    if (!nested.empty()) command.nested.push_back(Commands{nested, {}, {}, {}});
    return runtime_kind(command);
  };
  EXPECT_EQ(kind("measure-project-build-memory"), RuntimeKind::build_memory);
  for (auto name : {"monitor-server-memory", "inspect-server-memory-batch", "monitor-idea-builds",
                    "monitor-idea-builds-batch", "scan-processes", "discover-ides", "discover-toolchains",
                    "watch-build-accelerator", "watch-build-accelerator-batch"}) {
    EXPECT_EQ(kind(name), RuntimeKind::current_thread) << name;
  }
  EXPECT_EQ(kind("transfer", "request-signing-worker"), RuntimeKind::current_thread);
  EXPECT_EQ(kind("transfer", "listen"), RuntimeKind::multi_thread);
  EXPECT_EQ(kind("notifications", "telegram"), RuntimeKind::multi_thread);
  EXPECT_EQ(kind("dispatch"), RuntimeKind::multi_thread);
  EXPECT_EQ(kind("inspect-server-memory"), RuntimeKind::multi_thread);
  const auto build_memory = runtime_resources(RuntimeKind::build_memory);
  EXPECT_EQ(build_memory.blocking_thread_cap, 8u);
  EXPECT_EQ(build_memory.blocking_stack_bytes, 2u << 20);
  EXPECT_FALSE(build_memory.worker_threads);
}

// Runs `print` with standard output redirected to a file and returns what it wrote.
std::string captured_stdout(const std::function<void()>& print) {
  testing::TempDir dir;
  const auto path = dir / "out";
  testing::write_file(path, "");
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  print();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return testing::read_file(path);
}

struct SampleReport {
  std::string name;
  std::vector<int> values;
  nlohmann::ordered_json empty_object = nlohmann::ordered_json::object();
};
void to_json(nlohmann::ordered_json& j, const SampleReport& r) {
  j = nlohmann::ordered_json{{"schema_version", "sample.v1"},
                             {"name", r.name},
                             {"values", r.values},
                             {"empty", r.empty_object},
                             {"none", nlohmann::ordered_json::array()}};
}

TEST(Output, JsonReportCompactOrIndented) {
  const SampleReport report{"Zürich \"q\"", {1, 2}};
  EXPECT_EQ(captured_stdout([&] { ASSERT_TRUE(print_json(report, false)); }),
            "{\"schema_version\":\"sample.v1\",\"name\":\"Zürich \\\"q\\\"\",\"values\":[1,2],\"empty\":{},"
            "\"none\":[]}\n");
  EXPECT_EQ(captured_stdout([&] { ASSERT_TRUE(print_json(report, true)); }),
            "{\n  \"schema_version\": \"sample.v1\",\n  \"name\": \"Zürich \\\"q\\\"\",\n  \"values\": [\n    1,\n"
            "    2\n  ],\n  \"empty\": {},\n  \"none\": []\n}\n");
  const SampleReport invalid{"\xff", {}};
  std::optional<Status> status;
  EXPECT_EQ(captured_stdout([&] { status = print_json(invalid, false); }), "");
  ASSERT_FALSE(*status);
  EXPECT_TRUE(status->error().is<VelmoraError::Json>()) << status->error().diagnostic();
}

TEST(Output, LogTailText) {
  LogTailLines both{.log_path = "/logs/server.log", .server_ready = true, .startup_failed = true};
  EXPECT_EQ(captured_stdout([&] { print_log_tail_result(both); }), "Log: /logs/server.log\nStatus: server_ready\n");
  LogTailLines matched{.log_path = "/l\xff",
                       .context_lines = {"a", "b"},
                       .matched_line = "Server started",
                       .timed_out = true,
                       .event_type = "server_started",
                       .level = "info"};
  EXPECT_EQ(captured_stdout([&] { print_log_tail_result(matched); }),
            "Log: /l\xEF\xBF\xBD\nStatus: timeout\nMatched: Server started\nEvent: server_started\nLevel: info\n"
            "Context:\na\nb\n");
  LogTailLines unclassified{.log_path = "/l", .matched_line = "x", .startup_failed = true};
  EXPECT_EQ(captured_stdout([&] { print_log_tail_result(unclassified); }),
            "Log: /l\nStatus: startup_failed\nMatched: x\n");
  EXPECT_EQ(captured_stdout([&] { print_log_tail_result(LogTailLines{.log_path = "/l"}); }),
            "Log: /l\nStatus: no_match\n");
}

TEST(Output, ReceiveSummaryAndProcessOutput) {
  EXPECT_EQ(captured_stdout([] { print_receive_summary({}); }), "processed=0\n");
  EXPECT_EQ(captured_stdout([] {
              print_receive_summary({3, {"/a", "/b"}, {"x: why"}});
            }),
            "processed=3\ndeployed=/a\ndeployed=/b\nskipped=x: why\n");
  EXPECT_EQ(captured_stdout([] { print_process_output(" \n\n ", ""); }), "");
  EXPECT_EQ(captured_stdout([] { print_process_output("built\n", ""); }), "built\n\n");
}

}  // namespace
}  // namespace velmora::cli
