/*
 * Runs stream_server_log against fake servers and compares the JSON events it writes, one per
 * line, to a descriptor. The first tests take the serializers and the early request checks without
 * any server; the later ones reserve or prepare a log, start a server, run the stream on another
 * thread and change the log or end the server while it runs. A stream opens with an "opened"
 * event, goes on with numbered lines and closes with one "ended" or "error" event. Since a stream
 * runs until its server, its log or its reader goes away, the order in which threads, servers and
 * pipes are destroyed matters throughout.
 */
#include "server_log_stream/server_log_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server_log_stream/event_reader.hpp"
#include "server_log_stream/fake_server.hpp"
#include "support/fake_studio.hpp"
#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"

namespace velmora::server_log_stream {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;

// Doubled braces are format escapes for single ones. The text is inserted without JSON escaping,
// so it must hold no quotes or backslashes; the same goes for error() below.
std::string ended(std::string_view reason) {
  return fmt::format(R"({{"event":"ended","schema_version":"server_log_stream.v1","reason":"{}"}})", reason);
}
std::string error(std::string_view message) {
  return fmt::format(R"({{"event":"error","schema_version":"server_log_stream.v1","message":"{}"}})", message);
}

// The stream on a thread of its own, its events in a pipe. Declare it before the server it
// follows: the server ends first, so the stream ends when this is destroyed (closing the pipe
// ends it too; like the engine, the test ignores SIGPIPE so that a closed pipe is EPIPE).
class StreamRun {
 public:
  // The read end belongs to this object and the write end to the thread, which closes it once the
  // stream returns; that close is what lets the reader see the end of the output. Ignoring SIGPIPE
  // applies to the whole process and is not undone.
  explicit StreamRun(ServerLogStreamRequest request) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_.reset(fds[0]);
    reader_.emplace(fds[0]);
    // status_ is written on this thread without a lock, so it may be read only after a join, as
    // finish() does.
    thread_ = std::thread([this, request = std::move(request), out = fds[1]] {
      status_ = stream_server_log(request, out);
      ::close(out);
    });
  }
  ~StreamRun() {
    // The read end must close before the join. A stream blocked on a full pipe, or one still
    // following a live server, would otherwise keep the join waiting.
    read_end_.reset();
    thread_.join();
  }
  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;

  // Gives nullopt once the output has ended.
  std::optional<std::string> next() { return reader_->next(); }
  // Waits for the end of the output; the stream's own result.
  Status finish() {
    // Draining first keeps a full pipe from blocking the stream, which would leave the join below
    // waiting.
    while (next()) {
    }
    thread_.join();
    // The destructor joins unconditionally, and joining a thread that was already joined throws.
    // An empty thread keeps that second join valid.
    thread_ = std::thread([] {});
    return status_;
  }

 private:
  platform::UniqueFd read_end_;
  std::optional<testing::EventReader> reader_;
  Status status_ = ok();
  std::thread thread_;
};

class ServerLogStreamTest : public ::testing::Test {
 protected:
  testing::ServerProject project;

  ServerLogStreamRequest request(const FakeServer& server) const {
    return ServerLogStreamRequest{project.root(), "Server", server.instance_id(), server.pid(),
                                  static_cast<std::uint32_t>(::getppid())};
  }
  // The expected first event; the label is the one for a log reserved by an app launch.
  std::string opened(const FakeServer& server) const {
    return fmt::format(R"({{"event":"opened","schema_version":"server_log_stream.v1","pid":{},)"
                       R"("application_name":"Server","source_label":"Current app-owned server launch"}})",
                       server.pid());
  }
};

logs::PendingLogLine pending(std::string text) {
  logs::PendingLogLine line;
  line.line = std::move(text);
  return line;
}

TEST(ServerLogStreamEvents, AreCompactObjectsWithTheirKeysInOrder) {
  // The label ends in a parenthesis followed by a quote, which would close a plain raw string,
  // hence the x delimiter.
  EXPECT_EQ(serialize_stream_event(OpenedEvent{42, "Ser\"ver", "Live log4j output (attached now)"}),
            R"({"event":"opened","schema_version":"server_log_stream.v1","pid":42,"application_name":"Ser\"ver",)"
            R"x("source_label":"Live log4j output (attached now)"})x");
  EXPECT_EQ(serialize_stream_event(LineEvent{7, "a\\b\tc\x01 \u00e9\u2026"}),
            "{\"event\":\"line\",\"schema_version\":\"server_log_stream.v1\",\"sequence\":7,"
            "\"line\":\"a\\\\b\\tc\\u0001 \u00e9\u2026\"}");
  EXPECT_EQ(serialize_stream_event(EndedEvent{"parent_exited"}), ended("parent_exited"));
  EXPECT_EQ(serialize_stream_event(ErrorEvent{"log_read_failed: x"}), error("log_read_failed: x"));

  const std::vector<logs::PendingLogLine> lines{pending("a"), pending("b")};
  // The number passed in is the last one already used: after 4 the two lines get 5 and 6, and 6
  // comes back as the value for the next call.
  auto batch = serialize_line_batch(4, lines);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->first,
            "{\"event\":\"line\",\"schema_version\":\"server_log_stream.v1\",\"sequence\":5,\"line\":\"a\"}\n"
            "{\"event\":\"line\",\"schema_version\":\"server_log_stream.v1\",\"sequence\":6,\"line\":\"b\"}\n");
  EXPECT_EQ(batch->second, 6u);
  // The numbering saturates instead of wrapping.
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // From max - 1 the first line takes max. The second has no higher number and repeats max, but it
  // is still written, so no line is lost at the limit.
  batch = serialize_line_batch(max - 1, lines);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->second, max);
  EXPECT_EQ(std::count(batch->first.begin(), batch->first.end(), '\n'), 2);
  EXPECT_NE(batch->first.find(fmt::format("\"sequence\":{},\"line\":\"b\"", max)), std::string::npos);
}

// A batch is written without building a document per line, byte for byte as the event alone.
TEST(ServerLogStreamEvents, BatchLinesAreWrittenAsTheEventsAlone) {
  std::string every_control;
  // Collects the control characters 0x01 to 0x1f. NUL has a text of its own below, built with an
  // explicit length because a C string would stop at it.
  for (char c = 1; c < 0x20; ++c) every_control += c;
  // The last two texts are not valid UTF-8: two bytes that cannot occur in it, and a three-byte
  // sequence without its last byte. Both writers must treat them alike.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "\"quoted\" \\ back\\slash",
      every_control,
      std::string("nul\0inside", 11),
      "del\x7f",
      "\u00e9\u2026\U0001F600 … [line truncated]",
      "bad \xff\xfe utf-8",
      "cut \xe2\x80",
  };
  for (const std::string& text : texts) {
    const std::vector<logs::PendingLogLine> lines{pending(text)};
    auto batch = serialize_line_batch(41, lines);
    ASSERT_TRUE(batch);
    // One line after 41 gets number 42, and the batch adds the line feed that a single serialized
    // event lacks.
    EXPECT_EQ(batch->first, serialize_stream_event(LineEvent{42, text}) + "\n") << text;
  }
}

// The cases also fix the order of the checks. All of them name a project that does not exist, yet
// a bad pid, a bad instance id or a foreign parent is reported in its place; the project error
// appears once those three are in order.
TEST(ServerLogStreamStart, MalformedIdentitiesAndAForeignParentGiveOneEvent) {
  const auto parent = static_cast<std::uint32_t>(::getppid());
  const std::string id(64, 'a');
  const std::string pids = error("invalid_process_identity: PID values must be positive");
  const std::string exact = error("invalid_process_identity: process instance id must be non-empty and exact");
  const struct {
    ServerLogStreamRequest request;
    std::string only_event;
  } cases[] = {
      {{"/nonexistent", "Server", id, 0, parent}, pids},
      {{"/nonexistent", "Server", id, 41, 0}, pids},
      {{"/nonexistent", "Server", id + " ", 41, parent}, exact},
      {{"/nonexistent", "Server", " ", 41, parent}, exact},
      {{"/nonexistent", "Server", id, 41, parent + 1}, ended("parent_exited")},
      {{"/nonexistent", "Server", id, 41, parent}, error("invalid_project: project root cannot be inspected")},
  };
  for (const auto& c : cases) {
    // A new directory for each case means an empty output file, since the open does not truncate.
    testing::TempDir dir;
    const fs::path out = dir / "out";
    platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const auto status = stream_server_log(c.request, fd.get());
    // The stream returns success even when its event is an error: the failure has been reported in
    // the output, and the status does not repeat it.
    EXPECT_TRUE(status) << status.error().text();
    EXPECT_EQ(testing::read_file(out), c.only_event + "\n");
  }
}

TEST_F(ServerLogStreamTest, StreamsTheLogInNumberedLinesUntilTheServerExits) {
  const auto log = project.reserve();
  // Already in the file: 5,001 short lines, a 6 MiB line and a CRLF line.
  {
    std::string existing;
    for (int i = 1; i <= 5001; ++i) existing += fmt::format("early {}\n", i);
    existing += std::string(6 << 20, 'x') + "\n";
    existing += "crlf\r\n";
    platform::UniqueFd fd(::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(::write(fd.get(), existing.data(), existing.size()), static_cast<ssize_t>(existing.size()));
  }
  // Declared before the server so that it is destroyed after it, but filled afterwards, because
  // the request needs the live server's pid.
  std::optional<StreamRun> run;
  FakeServer server(project.server_argv(log), log.path);
  run.emplace(request(server));

  EXPECT_EQ(run->next(), opened(server));
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the output
  // has ended, "{}" still parses and the line comes back empty.
  const auto line_at = [&](std::uint64_t sequence) {
    const auto event = run->next();
    EXPECT_TRUE(event);
    const auto json = nlohmann::json::parse(event.value_or("{}"));
    EXPECT_EQ(json.value("sequence", 0u), sequence) << event.value_or("");
    return json.value("line", std::string());
  };
  // ASSERT stops at the first wrong line instead of reporting thousands that follow from it.
  for (std::uint64_t i = 1; i <= 5001; ++i) ASSERT_EQ(line_at(i), fmt::format("early {}", i));
  const std::string truncated = line_at(5002);
  // The limit is in bytes and includes the marker: a space, three bytes for the ellipsis, a space
  // and the 16 bytes of the bracketed text make 21, and 262123 + 21 = 262144, which is 256 KiB.
  EXPECT_EQ(truncated.size(), 262144u);
  EXPECT_EQ(truncated, std::string(262123, 'x') + " \u2026 [line truncated]");
  // The carriage return goes together with the line feed.
  EXPECT_EQ(line_at(5003), "crlf");

  // Lines the server writes now; an unfinished line waits for its line feed.
  server.write("tai");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  server.write("l\nnot \xff UTF-8\n");
  EXPECT_EQ(line_at(5004), "tail");
  // The invalid byte is replaced by U+FFFD and the text around it is kept.
  EXPECT_EQ(line_at(5005), "not \ufffd UTF-8");

  server.end();
  EXPECT_EQ(run->next(), ended("server_exited"));
  // A server that exits is a normal end, so the stream's own status is success.
  EXPECT_TRUE(run->finish());
}

TEST_F(ServerLogStreamTest, ARotatedOrTruncatedLogEndsTheStreamWithoutItsLines) {
  const struct {
    std::string_view what;
    std::function<void(const fs::path&)> change;
    std::string error;
  } cases[] = {
      {"rotated",
       [](const fs::path& path) {
         // The old file and a fresh one swap names in one step: a stream checking the path in
         // between a rename and a create would find no file at all, which the path rule refuses
         // before it can see a replacement. The fresh file is private from its creation, so no
         // stream sees a broader file either, and each file keeps its one link.
         const std::string fresh = path.string() + ".old";
         const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         // A failed ASSERT returns from this lambda only; the test itself goes on to the checks
         // after the change.
         ASSERT_GE(fd, 0);
         ::close(fd);
         // RENAME_EXCHANGE needs both names to exist, which is why the fresh file is created
         // beforehand.
         ASSERT_EQ(::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE), 0);
       },
       error("log_source_replaced: bound server log was replaced")},
      {"truncated", [](const fs::path& path) { fs::resize_file(path, 0); },
       error("log_source_truncated: bound server log was truncated")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new reservation for each case gives the stream an untouched file, so its numbering starts
    // at 1 again.
    const auto log = project.reserve();
    std::optional<StreamRun> run;
    FakeServer server(project.server_argv(log), log.path);
    run.emplace(request(server));
    EXPECT_EQ(run->next(), opened(server));
    server.write("first\n");
    // Waiting for this line makes sure the stream has consumed the 6 bytes of "first" and its line
    // feed. Cutting the file to 0 then falls below that offset and counts as truncation.
    EXPECT_NE(run->next().value_or("").find(R"("sequence":1,"line":"first")"), std::string::npos);
    c.change(log.path);
    EXPECT_EQ(run->next(), c.error);
    // The error is the last event; no "ended" event follows it.
    EXPECT_EQ(run->next(), std::nullopt);
    // The server is alive up to here, so the stream ended because of the file and not because of
    // an exit.
    server.end();
  }
}

// A server started by a running Studio, without a per-launch log or console capture, that
// writes the project's DailyFileLog: the stream attaches at the file's current end.
TEST(ServerLogStreamLiveLog4j, AttachesAtTheEndOfTheFileOnlyThisServerWrites) {
  testing::ScopedEnv host{"COMPUTERNAME", "MYHOST"};
  std::optional<std::jthread> stream;  // joined last, once the server is gone
  testing::FakeStudio studio;
  testing::FakeJdk jdk;
  const fs::path root = studio.project("project");
  testing::write_server_run_configuration(root, "-Dgw.port=18480");
  fs::create_directories(root / "modules/configuration/config/logging");
  testing::write_file(root / "modules/configuration/config/logging/log4j2.xml",
                      R"(<Configuration><Appenders><RollingFile name="DailyFileLog" fileName="logs/server.log" )"
                      R"(filePattern="logs/old/%d.log"/></Appenders></Configuration>)");
  fs::create_directories(root / "logs");
  const fs::path daily = root / "logs/server.log";
  // 12 bytes for the first line with its line feed and 7 for "partial" make 19, and the file ends
  // inside a line. Both facts are checked on the boundary below.
  testing::write_file(daily, "earlier run\npartial", 0644);

  // The Studio starts the server, which holds the DailyFileLog open for appending.
  const std::string server_argv =
      fmt::format("/bin/sh\n-c\nexec 3>>\"$0\"; exec \"$@\"\n{}\n{}\n-Dgw.port=18480\n-Dgw.devroot.dir={}\n{}",
                  daily.string(), jdk.java().string(), root.string(), testing::kServerMain);
  // The argument list is separated by line feeds and runs a shell: $0 is the log, opened for
  // appending as descriptor 3, and "$@" is the Java command. As exec replaces the shell, the Java
  // process keeps both its pid and the open descriptor.
  testing::ReportingChild ide(
      {studio.idea().string(), root.string()},
      {"FAKE_LISTEN=127.0.0.1:0", "IDEA_PROPERTIES=" + (root / ".idea/settings/idea.properties").string(),
       "FAKE_SPAWN=" + server_argv},
      2);
  // Port 0 lets the system choose a free port, so the endpoint can be published only once the
  // child has reported which one it got.
  testing::FakeStudio::publish_endpoint(root, std::to_string(ide.port()));
  const auto server_pid = static_cast<std::uint32_t>(ide.reported_pid(1));
  // The pid belongs to the shell until its second exec. Waiting until the executable is the fake
  // java ensures the request describes the server and not the shell.
  ASSERT_TRUE(testing::eventually([&] {
    return process_scan::current_process_instance_id(static_cast<std::int32_t>(server_pid)).has_value() &&
           fs::read_symlink("/proc/" + std::to_string(server_pid) + "/exe") == jdk.java();
  }));
  const ServerLogStreamRequest request{
      root, "Server", process_scan::current_process_instance_id(static_cast<std::int32_t>(server_pid)).value(),
      server_pid, static_cast<std::uint32_t>(::getppid())};

  // Binding directly first allows the attach boundary to be inspected, which the events do not
  // show. The stream below makes a binding of its own from the same request.
  auto bound = bind_server_log(request, studio.probe());
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->log_path, daily);
  const auto& live = std::get<logs::BoundServerLogSource::LiveLog4j>(bound->source.value);
  EXPECT_EQ(live.studio_pid, static_cast<std::uint32_t>(ide.pid()));
  ASSERT_TRUE(live.attach_boundary);
  // Attaching happens at byte 19, the size of the existing content. The byte before it is no line
  // feed, so the stream starts mid-line, and the anchor covers the 19 bytes from the start of the
  // file.
  EXPECT_EQ(live.attach_boundary->attach_offset, 19u);
  EXPECT_TRUE(live.attach_boundary->starts_mid_line);
  EXPECT_EQ(live.attach_boundary->anchor.offset, 0u);
  EXPECT_EQ(live.attach_boundary->anchor.length, 19u);

  testing::TempDir dir;
  const fs::path out = dir / "out";
  testing::write_file(out, "");
  platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CLOEXEC));
  // release() hands the descriptor to the thread, which closes it after the stream returns.
  stream.emplace([request, probe = studio.probe(), out_fd = fd.release()] {
    EXPECT_TRUE(stream_server_log(request, out_fd, probe));
    ::close(out_fd);
  });
  // The first complete line is the opened event. Killing the server before it appears could turn
  // the run into a failed binding.
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(out).find('\n') != std::string::npos; }))
      << testing::read_file(out);
  // The server exits (its Studio, a fake, leaves it unreaped).
  ::kill(static_cast<pid_t>(server_pid), SIGKILL);
  // Joins the stream's thread, so the output is complete when it is read. This would wait without
  // end if the server were still running.
  stream.reset();
  // Neither "earlier run" nor "partial" appears: what was in the file before attaching is not
  // streamed.
  EXPECT_EQ(testing::read_file(out),
            fmt::format(
                R"x({{"event":"opened","schema_version":"server_log_stream.v1","pid":{},"application_name":"Server",)x"
                R"x("source_label":"Live log4j output (attached now)"}})x"
                "\n{}\n",
                server_pid, ended("server_exited")));
}

}  // namespace
}  // namespace velmora::server_log_stream
