#include "jps_compiler/controller_protocol.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <vector>

#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

using namespace std::chrono_literals;

// The fake controller running a script, its output read by the protocol reader.
struct Controller {
  explicit Controller(std::vector<std::string> script) {
    platform::SpawnRequest request;
    request.program = testing::helper_path("fake_controller").native();
    // By convention argv[0] is the program itself, so the script steps start at argv[1].
    request.argv = {request.program};
    request.argv.insert(request.argv.end(), script.begin(), script.end());
    request.in = platform::Stdio::pipe();
    request.err = platform::Stdio::null();
    auto spawned = platform::spawn(request);
    EXPECT_TRUE(spawned);
    child = std::move(*spawned);
    // The channel's default member initializer has already run when this body executes, so the
    // reader gets a live channel.
    spawn_protocol_reader(std::move(child.stdout_pipe), channel);
  }
  // A script such as "hold" may leave the child running, so it is killed before the blocking wait,
  // which then reaps it and leaves no zombie.
  ~Controller() {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }
  // Every item until the reader ends.
  std::vector<ProtocolItem> items() {
    std::vector<ProtocolItem> all;
    for (;;) {
      // The ten seconds apply to each pop, not the whole stream. Any result other than an item
      // ends the collection, so a stalled reader gives a short vector and a failed comparison
      // rather than a hang.
      auto next = channel->pop(rt::Deadline::after(10s), rt::Interrupt{});
      if (auto* item = std::get_if<ProtocolItem>(&next)) {
        all.push_back(std::move(*item));
      } else {
        return all;
      }
    }
  }
  platform::SpawnedChild child;
  std::shared_ptr<ProtocolChannel> channel = make_protocol_channel();
};

TEST(ControllerProtocol, TheReaderDeliversLinesWithoutTheirTerminators) {
  // The doubled backslashes pass escapes such as \t to the helper as two characters. The raw steps
  // bring their own terminator: READY ends in CR LF and loses both, while RESULT has none and is
  // still delivered when the output ends.
  Controller controller({"VLJPS\\tPORT\\t4711", "raw=VLJPS\\tREADY\\r\\n", "", "raw=VLJPS\\tRESULT\\tSUCCESS"});
  EXPECT_EQ(controller.items(),
            (std::vector<ProtocolItem>{ProtocolLine{"VLJPS\tPORT\t4711"}, ProtocolLine{"VLJPS\tREADY"},
                                       ProtocolLine{""}, ProtocolLine{"VLJPS\tRESULT\tSUCCESS"}}));
}

TEST(ControllerProtocol, AnOversizedOrNonUtf8LineEndsTheStreamWithItsError) {
  struct Case {
    std::string step;
    std::string error;
  };
  for (const auto& test : {Case{"oversized", "JPS controller emitted an oversized line"},
                           Case{"non-utf8", "JPS controller emitted a non-UTF-8 protocol line"}}) {
    SCOPED_TRACE(test.step);
    // The READY step after the bad line must not appear in the result, which shows that the error
    // is the last item.
    Controller controller({"VLJPS\\tPORT\\t1", test.step, "VLJPS\\tREADY"});
    EXPECT_EQ(controller.items(),
              (std::vector<ProtocolItem>{ProtocolLine{"VLJPS\tPORT\t1"}, ProtocolError{test.error}}));
  }
  // One byte less is still a line.
  Controller largest({"fill=1048575"});
  const auto items = largest.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<ProtocolLine>(items[0]).text.size(), 1'048'575u);
}

TEST(ControllerProtocol, LinesAreRecognisedByTheirExactBytes) {
  struct Case {
    std::string_view line;
    ControllerLineKind kind;
  };
  // A trailing tab matters both ways: READY with one is Other, while FAILURE without one is Other.
  const std::vector<Case> cases = {
      {"VLJPS\tPORT\t80", ControllerLineKind::Port},    {"VLJPS\tREADY", ControllerLineKind::Ready},
      {"VLJPS\tREADY\t", ControllerLineKind::Other},    {"VLJPS\tSTAGED", ControllerLineKind::Staged},
      {"VLJPS\tDELIVERED ", ControllerLineKind::Other}, {"VLJPS\tFAILURE\t", ControllerLineKind::Failure},
      {"VLJPS\tFAILURE", ControllerLineKind::Other},    {"VLJPS\tDIAGNOSTIC\t", ControllerLineKind::Diagnostic},
      {"VLJPS\tRESULT\t", ControllerLineKind::Result},  {"vljps\tREADY", ControllerLineKind::Other},
  };
  for (const auto& test : cases) EXPECT_EQ(recognize_controller_line(test.line), test.kind) << test.line;
  EXPECT_TRUE(is_canceled_result("VLJPS\tRESULT\tCANCELED"));
  EXPECT_FALSE(is_canceled_result("VLJPS\tRESULT\tCANCELED\t"));
  EXPECT_EQ(controller_result_completion("VLJPS\tRESULT\tERRORS"), "ERRORS");
}

// A controller that never reads: the command writes give up, CANCEL at once, STAGE and COMMIT
// at their bound.
TEST(ControllerProtocol, AWedgedControllerCannotHoldTheBrokersWrites) {
  Controller controller({"hold"});
  const int input = controller.child.stdin_pipe.get();
  ASSERT_TRUE(send_cancel(input));
  const auto began = std::chrono::steady_clock::now();
  // One MiB exceeds the default Linux pipe capacity of 64 KiB, so with no reader the write fills
  // the pipe and must time out. The commit and cancel below rely on the pipe staying full.
  const auto staged = write_stage_payload(input, std::string(1 << 20, 'p'), 300ms);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "cannot stage JPS build request: the JPS controller did not read it within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(write_commit(input, 100ms).error().text(),
            "cannot commit staged JPS build request: the JPS controller did not read it within 100 ms");
  EXPECT_EQ(send_cancel(input).error().text(),
            "cannot cancel JPS build without blocking: Resource temporarily unavailable");
  EXPECT_EQ(::fcntl(input, F_GETFL) & O_NONBLOCK, 0);  // restored

  ::close(controller.child.stdin_pipe.release());
  // The descriptor was released from its owner before closing, so it is not closed twice, and the
  // stale number now fails at the flag lookup.
  EXPECT_EQ(send_cancel(input).error().text(),
            "cannot inspect JPS controller pipe flags before cancellation: Bad file descriptor");
}

}  // namespace
}  // namespace velmora::headless_jps
