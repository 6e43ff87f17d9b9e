/*
 * Exercises the broker's line protocol from both ends: JSON messages are encoded and decoded, and
 * lines travel over a real socket pair with size and time limits. Requests and responses share one
 * shape, an object whose tag field picks the variant, and both are held to a bound per line. Most
 * failures are compared by message text, so rewording an error breaks these tests. An oversized
 * error response is refused, whereas an oversized build outcome has its long texts shortened until
 * it can be sent.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "jps_records/build_transcript.hpp"
#include "jps_state/wire_framing.hpp"
#include "jps_records/wire_messages.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

// The code under test works on `ours` in most places, while `theirs` plays the peer. Resetting
// `theirs` is how a test closes the connection.
struct Pair {
  UniqueFd ours;
  UniqueFd theirs;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = UniqueFd(fds[0]);
    theirs = UniqueFd(fds[1]);
  }
  // A stream socket may take only part of the data, hence the loop. The call blocks once the
  // buffer is full, so large data needs a reader on another thread.
  void send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(theirs.get(), bytes.data() + done, bytes.size() - done);
      // Stops on an error or a zero write, which would otherwise keep the loop from ending.
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
};

// Folds both outcomes into one string, with "ok:" marking a line that was read. The reader may
// have taken in bytes past the newline and they are lost with it, so use this once per pair.
std::string read_text(Pair& pair, std::size_t bound) {
  WireLineReader reader(pair.ours.get());
  auto line = read_bounded_wire_line_before(reader, bound, "broker request", 2s);
  return line ? "ok:" + *line : line.error().text();
}

// The bound includes the newline: "abc" and its newline fill a bound of 4, while "abcd" is already
// too long. A carriage return is kept as part of the line, and only the first of two lines is
// returned.
TEST(HeadlessJpsWireFraming, ReaderBounds) {
  const struct {
    std::string sent;
    bool close;
    std::size_t bound;
    std::string expected;
  } rows[] = {
      {"abc\n", false, 4, "ok:abc\n"},
      {"abcd\n", false, 4, "broker request exceeds its safety bound"},
      {"abcd", false, 4, "broker request exceeds its safety bound"},  // fails without waiting for more
      {"", true, 16, "broker request is empty"},
      {"ab", true, 16, "broker request ended before its newline delimiter"},
      {"\n", false, 16, "ok:\n"},
      {"{}\r\n", false, 16, "ok:{}\r\n"},
      {"one\ntwo\n", false, 16, "ok:one\n"},
  };
  for (const auto& row : rows) {
    Pair pair;
    pair.send(row.sent);
    // Closing turns missing data into an end of stream; otherwise these rows would wait for the 2
    // s limit.
    if (row.close) pair.theirs.reset();
    EXPECT_EQ(read_text(pair, row.bound), row.expected) << row.sent;
  }
  // A line longer than one 8 KiB buffer.
  Pair pair;
  const std::string big(20000, 'x');
  // Sending from a second thread keeps a full socket buffer from blocking the test before it
  // starts to read. The check before `join` is an EXPECT, because leaving the function with the
  // thread still joinable would terminate the program.
  std::thread writer([&] { pair.send(big + "\n"); });
  EXPECT_EQ(read_text(pair, 20001), "ok:" + big + "\n");
  writer.join();
}

TEST(HeadlessJpsWireFraming, TimeLimitsAndBlockingTimeOut) {
  Pair pair;
  WireLineReader reader(pair.ours.get());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_bounded_wire_line_before(reader, 64, "broker response", 100ms).error().text(),
            "timed out while reading broker response");
  // Only a lower limit is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // 100,000 microseconds, or 100 ms. Here the socket's own time-out ends the blocking read, so it
  // surfaces as a read error and not as the reader's "timed out" message.
  timeval tv{0, 100'000};
  ASSERT_EQ(::setsockopt(pair.ours.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  const auto blocked = read_bounded_wire_line_sync(reader, 64, "broker status");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("cannot read broker status: ")) << blocked.error().text();

  pair.send("{}\n");
  WireLineReader unlimited(pair.ours.get());
  // Adding the largest duration to the current time would overflow, so this value has to work as
  // no limit at all.
  EXPECT_EQ(*read_bounded_wire_line_before(unlimited, 64, "x", std::chrono::nanoseconds::max()), "{}\n");
}

TEST(HeadlessJpsWireMessages, RequestsRoundTripAndDecodeLeniently) {
  BrokerWireRequest status{std::string(kBrokerProtocol), std::string(64, 'a'), BrokerWireRequest::Status{}};
  EXPECT_EQ(*encode_broker_wire_request(status),
            R"({"command":"status","protocol":"headless_jps_broker.v1","token":")" + std::string(64, 'a') + "\"}");
  HeadlessJpsBuildRequest build_request;
  build_request.project_root = "/p";
  build_request.application_name = "App";
  // Covers all five commands. The resident memory request carries a nested JSON object as text,
  // which has to come back unchanged.
  const BrokerWireRequest variants[] = {
      status,
      {"p", "t", BrokerWireRequest::Build{build_request}},
      {"p", "t", BrokerWireRequest::Stop{RestartCheckpointDisposition::PreserveAfterCleanRelease}},
      {"p", "t", BrokerWireRequest::ObserveResidentMemory{R"({"nonce":"n","target":{"a":[1,2]}})"}},
      {"p", "t", BrokerWireRequest::YieldMemory{}},
  };
  for (const auto& request : variants) {
    const auto line = encode_broker_request_line(request);
    ASSERT_TRUE(line);
    const auto back = decode_broker_wire_request(*line);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, request) << *line;
  }
  // The keys come in another order and `request` does not belong to a stop, yet both are
  // tolerated. The missing disposition falls back to Invalidate.
  const auto stop = decode_broker_wire_request(R"({"token":"t","protocol":"p","request":1,"command":"stop"})");
  ASSERT_TRUE(stop) << stop.error().text();
  EXPECT_EQ(std::get<BrokerWireRequest::Stop>(stop->body).checkpoint_disposition,
            RestartCheckpointDisposition::Invalidate);

  const struct {
    const char* line;
    const char* needle;
  } refused[] = {
      {R"({"command":"build","protocol":"p","token":"t"})", "missing field `request`"},
      {R"({"command":"build"})", "missing field `protocol`"},
      {R"({"command":"Status","protocol":"p","token":"t"})",
       "unknown variant `Status`, expected one of `status`, `build`, `stop`, `observe_resident_memory`, "
       "`yield_memory`"},
      {R"({"command":7,"protocol":"p","token":"t"})", "expected variant identifier"},
      {R"({"command":"stop","protocol":"p","token":"t","checkpoint_disposition":"Invalidate"})",
       "`invalidate` or `preserve_after_clean_release`"},
      {R"("status")", "expected internally tagged enum BrokerWireRequest"},
      {R"({"command":"status","protocol":"p","token":"t"}{})", ""},
  };
  for (const auto& row : refused) {
    const auto got = decode_broker_wire_request(row.line);
    ASSERT_FALSE(got) << row.line;
    // The last row has an empty needle, which is found in any text, so for trailing data only the
    // refusal itself is checked.
    EXPECT_NE(got.error().text().find(row.needle), std::string::npos) << got.error().text();
  }
  // The token alone is as long as the bound, so the JSON around it pushes the line over.
  BrokerWireRequest huge{"p", std::string(kRequestLineBound, 't'), BrokerWireRequest::Status{}};
  EXPECT_EQ(encode_broker_request_line(huge).error().text(), "broker request exceeds the safety bound");
}

TEST(HeadlessJpsWireMessages, ResponsesRoundTripAndRefusals) {
  // An absent memory figure decodes as none and is written back as an explicit null.
  const auto waiting = decode_broker_wire_response(R"({"reason":"r","response":"build_admission_waiting"})");
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_FALSE(std::get<BrokerWireResponse::BuildAdmissionWaiting>(waiting->body).operating_physical_mebibytes);
  EXPECT_EQ(*encode_broker_wire_response_json(*waiting),
            R"({"response":"build_admission_waiting","reason":"r","operating_physical_mebibytes":null})");
  // A closed admission ignores these two fields, so even values of the wrong type do no harm; the
  // table below shows the same kind of mistake refused where the field is used.
  EXPECT_TRUE(decode_broker_wire_response(
      R"({"response":"build_admission_closed","reason":"r","request_delivered":1,"operating_physical_mebibytes":"x"})"));
  const auto status = decode_broker_wire_response(
      *encode_broker_wire_response_json({BrokerWireResponse::Status{HeadlessJpsStatus::unavailable("/p", "w")}}));
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<BrokerWireResponse::Status>(status->body).status.warnings.at(0), "w");

  // Numbers are strict: 5.0 is refused although it is whole. A repeated key is an error too,
  // rather than the last one winning.
  const struct {
    const char* line;
    const char* needle;
  } refused[] = {
      {R"({"response":"build_admission_waiting","reason":"r","operating_physical_mebibytes":-1})", "invalid"},
      {R"({"response":"build_admission_waiting","reason":"r","operating_physical_mebibytes":5.0})", "invalid"},
      {R"({"response":"error","reason":"r"})", "missing field `request_delivered`"},
      {R"({"response":"error","reason":"r","request_delivered":"true"})", "invalid type"},
      {R"({"response":"error","reason":"r","reason":"s","request_delivered":true})", "duplicate field `reason`"},
      {R"({"response":"Error","reason":"r"})",
       "expected one of `resident_memory`, `status`, `build`, `build_admission_waiting`, `build_admission_closed`, "
       "`error`"},
      {"null", "expected internally tagged enum BrokerWireResponse"},
  };
  for (const auto& row : refused) {
    const auto got = decode_broker_wire_response(row.line);
    ASSERT_FALSE(got) << row.line;
    EXPECT_NE(got.error().text().find(row.needle), std::string::npos) << got.error().text();
  }
}

TEST(HeadlessJpsWireFraming, ResponseBoundAndBuildDiagnosticShortening) {
  // {"response":"error","reason":"...","request_delivered":true} has 57 bytes besides the reason.
  const auto error_of = [](std::size_t json_bytes) {
    // Needs at least 57 bytes, as the unsigned subtraction would wrap below that. A request for
    // 100 gives a reason of 43 characters.
    return BrokerWireResponse{BrokerWireResponse::Error{std::string(json_bytes - 57, 'r'), true}};
  };
  ASSERT_EQ(encode_broker_wire_response_json(error_of(100))->size(), 100u);
  // The bound covers the newline as well, so the longest JSON that fits is one byte shorter than
  // the bound.
  const auto fits = encode_broker_wire_response(error_of(kResponseLineBound - 1));
  ASSERT_TRUE(std::holds_alternative<std::string>(fits));
  EXPECT_EQ(std::get<std::string>(fits).size(), kResponseLineBound);
  const auto over = encode_broker_wire_response(error_of(kResponseLineBound));
  ASSERT_TRUE(std::holds_alternative<BrokerWireResponseWriteError>(over));
  EXPECT_EQ(std::get<BrokerWireResponseWriteError>(over).text(), "broker response exceeds the safety bound");

  HeadlessJpsBuildOutcome failed;
  failed.kind = HeadlessJpsBuildOutcome::Kind::Failed;
  // Together the two texts are too long for one line, so the encoder has to shorten them for the
  // message to be sent.
  failed.reason = std::string(3'000'000, 'a');
  failed.stdout_text = std::string(3'000'000, 'b');
  const auto shortened = encode_broker_wire_response({BrokerWireResponse::Build{failed}});
  ASSERT_TRUE(std::holds_alternative<std::string>(shortened));
  const auto back = decode_broker_wire_response(std::get<std::string>(shortened));
  ASSERT_TRUE(back);
  const auto& outcome = std::get<BrokerWireResponse::Build>(back->body).outcome;
  EXPECT_EQ(outcome.reason.size(), kBrokerDiagnosticLimit);
  EXPECT_NE(outcome.stdout_text.find(kResponseTruncationMarker), std::string::npos);

  // The head is (262,144 - 61) / 2 bytes, moved back to a character start.
  std::string text(131'040, 'x');
  text += "\xc3\xa9";  // bytes 131,040 and 131,041
  text += std::string(300'000, 'y');
  truncate_broker_build_diagnostic(text);
  EXPECT_EQ(text.find(kResponseTruncationMarker), 131'040u);
  // The byte given up by the head goes to the tail, so the result still fills the limit exactly.
  EXPECT_EQ(text.size(), kBrokerDiagnosticLimit);
}

TEST(HeadlessJpsWireFraming, WriterReportsTimeOutAndClosedPeer) {
  Pair pair;
  const BrokerWireResponse small{BrokerWireResponse::Error{"r", true}};
  // This function returns the error itself, so an empty result means success, the reverse of
  // `write_wire_response` below.
  ASSERT_FALSE(write_wire_response_preserving_error(pair.ours.get(), small));
  WireLineReader reader(pair.theirs.get());
  EXPECT_EQ(*read_bounded_wire_line_before(reader, kResponseLineBound, "broker response", 1s),
            R"({"response":"error","reason":"r","request_delivered":true})"
            "\n");

  // Nobody reads: the socket buffer fills and the 2 s limit ends the write.
  const BrokerWireResponse big{BrokerWireResponse::Error{std::string(4'000'000, 'r'), true}};
  const auto timed_out = write_wire_response_preserving_error(pair.ours.get(), big);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->text(), "timed out while writing broker response");
  pair.theirs.reset();
  // Writing to a closed stream socket can raise SIGPIPE, which by default ends the process; the
  // writer is expected to return an error instead.
  const auto closed = write_wire_response(pair.ours.get(), small);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().text().starts_with("cannot write broker response: ")) << closed.error().text();
}

}  // namespace
}  // namespace velmora::headless_jps
