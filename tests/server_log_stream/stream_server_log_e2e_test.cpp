// `stream-server-log` run as the app runs it: the engine started by this test (its parent) for
// a live fake server, its events read from a pipe.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/engine_run.hpp"
#include "server_log_stream/event_reader.hpp"
#include "server_log_stream/fake_server.hpp"

namespace velmora::server_log_stream {
namespace {

using testing::FakeServer;

// The parent pid is this process itself, because the engine is its child. Tests that call the
// stream within their own process pass getppid() instead.
std::vector<std::string> stream_args(const testing::ServerProject& project, const FakeServer& server) {
  return {"stream-server-log",
          "--project-root",
          project.root().string(),
          "--application-name",
          "Server",
          "--server-pid",
          std::to_string(server.pid()),
          "--process-instance-id",
          server.instance_id(),
          "--parent-pid",
          std::to_string(::getpid())};
}

TEST(StreamServerLogCommand, StreamsALiveServerUntilItExits) {
  testing::ServerProject project;
  const auto log = project.reserve();
  FakeServer server(project.server_argv(log), log.path);

  platform::SpawnRequest request;
  // The program path and argv[0] are separate: the file run is the engine, while its first
  // argument is the name "Velmora".
  request.program = testing::engine_path().string();
  request.argv = {"Velmora"};
  for (auto& arg : stream_args(project, server)) request.argv.push_back(std::move(arg));
  request.env = platform::current_environment();
  // The engine's error output goes to the test's own, so that a failure can be read there; stdout
  // is the pipe that carries the events.
  request.err = platform::Stdio::inherit();
  auto engine = platform::spawn(request);
  ASSERT_TRUE(engine) << engine.error().text();
  // The reader gets a bare descriptor; the pipe stays owned by engine, which must outlive it.
  testing::EventReader events(engine->stdout_pipe.get());

  EXPECT_EQ(events.next(),
            fmt::format(R"({{"event":"opened","schema_version":"server_log_stream.v1","pid":{},)"
                        R"("application_name":"Server","source_label":"Current app-owned server launch"}})",
                        server.pid()));
  server.write("Server started\n");
  EXPECT_EQ(events.next(),
            R"({"event":"line","schema_version":"server_log_stream.v1","sequence":1,"line":"Server started"})");
  server.write("second\n");
  EXPECT_EQ(events.next(), R"({"event":"line","schema_version":"server_log_stream.v1","sequence":2,"line":"second"})");
  server.end();
  EXPECT_EQ(events.next(), R"({"event":"ended","schema_version":"server_log_stream.v1","reason":"server_exited"})");
  // After the "ended" event the pipe reaches its end, so nothing else was written.
  EXPECT_EQ(events.next(), std::nullopt);

  // A pidfd becomes readable when its process terminates, which allows a wait with a limit, here
  // 60 seconds.
  pollfd exited{engine->pidfd.get(), POLLIN, 0};
  if (::poll(&exited, 1, 60'000) == 0) {  // a stream that did not end must not stall the suite
    ADD_FAILURE() << "the engine did not exit";
    ::kill(engine->pid, SIGKILL);
  }
  // Reaps the engine. CLD_EXITED tells a normal exit from death by a signal, so the kill above
  // fails this check too.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(engine->pidfd.get()), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 0);
}

TEST(StreamServerLogCommand, AReaderThatIsGoneEndsTheRunQuietly) {
  testing::ServerProject project;
  const auto log = project.reserve();
  FakeServer server(project.server_argv(log), log.path);
  // The server is still running here, so the closed pipe is what ends the run. It counts as a
  // normal end: status 0 and nothing on stderr.
  const auto run = testing::run_engine(stream_args(project, server), {.close_stdout_reader = true});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace velmora::server_log_stream
