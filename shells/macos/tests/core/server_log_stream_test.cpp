// The server log stream: frame decoding, the window's target, the choice of the streamed server
// process, the policies, and a recorded stream replayed by the fake engine through the runner.

#include <gtest/gtest.h>

#include "server_ops/server_log_stream.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Failure = ServerLogStreamDecodeFailure;
using Event = ServerLogStreamEvent;
using Selection = ServerLogProcessSelection;

// Each value goes in as raw JSON, so a string brings its own quotes, as in R"("line")", and a
// number is bare text. That lets a case send -1 or 1.5 as it stands. The line feed at the end is
// what completes the frame for the decoder.
std::string frame(const testing::JSONFields& fields) {
  testing::JSONFields all{{"schema_version", R"("server_log_stream.v1")"}};
  all.insert(all.end(), fields.begin(), fields.end());
  return testing::jsonObject(all) + "\n";
}

// The text is put between the quotes without escaping, so the caller must pass it already in
// JSON's escaped form.
std::string lineFrame(std::uint64_t sequence, const std::string& text) {
  return frame({{"event", R"("line")"}, {"sequence", std::to_string(sequence)}, {"line", '"' + text + '"'}});
}

ServerLogStreamDecodeResult line(std::uint64_t sequence, std::string text) {
  return Event{Event::Line{sequence, std::move(text)}};
}

TEST(ServerLogStream, DecodesFramesAcrossChunks) {
  ServerLogNDJSONDecoder decoder;
  const std::string one = lineFrame(1, "a");
  // Ten bytes hold no line feed, so the decoder keeps them and returns nothing. The next call
  // completes that frame and returns it together with the second one, in order.
  EXPECT_TRUE(decoder.append(one.substr(0, 10)).empty());
  EXPECT_EQ(decoder.append(one.substr(10) + lineFrame(2, "b")),
            (std::vector<ServerLogStreamDecodeResult>{line(1, "a"), line(2, "b")}));
  std::string crlf = lineFrame(3, "");
  // The insertion point is just before the line feed, which makes the ending CR LF. The three
  // bytes added in the append below form two more lines, one empty and one holding a lone CR, and
  // neither yields a result.
  crlf.insert(crlf.size() - 1, "\r");
  EXPECT_EQ(decoder.append(crlf + "\n\r\n"), std::vector<ServerLogStreamDecodeResult>{line(3, "")});
  EXPECT_TRUE(decoder.append("").empty());

  // A value of the wrong type or range is invalidJSON: a negative or fractional number, or
  // 18446744073709551616, one past the largest 64-bit value. A readable frame that makes no usable
  // event is invalidEvent, such as the unknown name "paused" or a line event without its line. The
  // frame with pid 1.5 lacks other fields as well, yet the type failure is the one reported.
  const struct {
    std::string frame;
    ServerLogStreamDecodeResult expected;
  } cases[] = {
      {frame({{"event", R"("opened")"},
              {"pid", "7"},
              {"application_name", R"("Server")"},
              {"source_label", R"("Current app-owned server launch")"}}),
       Event{Event::Opened{7, "Server", "Current app-owned server launch"}}},
      {frame({{"event", R"("opened")"}, {"pid", "7"}, {"application_name", R"("Server")"}, {"source_label", R"("")"}}),
       Failure::invalidEvent},
      {frame({{"event", R"("ended")"}, {"reason", R"("server_exited")"}}), Event{Event::Ended{"server_exited"}}},
      {frame({{"event", R"("ended")"}, {"reason", R"("")"}}), Failure::invalidEvent},
      {frame({{"event", R"("error")"}, {"message", R"("gone")"}}), Event{Event::Error{"gone"}}},
      {frame({{"event", R"("paused")"}}), Failure::invalidEvent},
      {frame({{"event", R"("line")"}, {"sequence", "1"}}), Failure::invalidEvent},
      {frame({{"event", R"("line")"}, {"sequence", "-1"}, {"line", R"("x")"}}), Failure::invalidJSON},
      {frame({{"event", R"("opened")"}, {"pid", "1.5"}}), Failure::invalidJSON},
      {frame({{"event", R"("line")"}, {"sequence", "18446744073709551616"}, {"line", R"("x")"}}), Failure::invalidJSON},
      {frame({{"sequence", "1"}}), Failure::invalidJSON},
      {"not json\n", Failure::invalidJSON},
      {R"({"schema_version":"server_log_stream.v2","event":"line","sequence":1,"line":"x"})"
       "\n",
       Failure::unsupportedSchema},
      {R"({"schema_version":"","event":"line","sequence":1,"line":"x"})"
       "\n",
       Failure::unsupportedSchema},
  };
  for (const auto& c : cases) {
    ServerLogNDJSONDecoder d;
    EXPECT_EQ(d.append(c.frame), std::vector<ServerLogStreamDecodeResult>{c.expected}) << c.frame;
  }

  // finish: a last frame without a line feed; nothing from an empty decoder.
  EXPECT_TRUE(decoder.append(one.substr(0, one.size() - 1)).empty());
  // finish takes what is buffered as a whole frame and empties the buffer, which is why the second
  // call returns nothing.
  EXPECT_EQ(decoder.finish(), std::vector<ServerLogStreamDecodeResult>{line(1, "a")});
  EXPECT_TRUE(decoder.finish().empty());
  EXPECT_EQ(rawValue(Failure::oversizedFrame), "The log stream emitted an oversized event.");
}

// The engine's own form of a line event is read directly; every variant the direct reading does
// not take reaches the same result through the full decoder.
TEST(ServerLogStream, TheEnginesLineFormDecodesAsTheFullDecoderDoes) {
  // The key order is the point: event, schema version, sequence, line, without spaces, whereas
  // frame() starts with the schema version. Both arguments go in raw, so a case can break the
  // number or the string.
  const auto engineForm = [](std::string_view sequence, std::string_view escaped) {
    return R"({"event":"line","schema_version":"server_log_stream.v1","sequence":)" + std::string(sequence) +
           R"(,"line":")" + std::string(escaped) + "\"}\n";
  };
  // "01" fails because JSON numbers have no leading zeros, and byte 0x01 because control
  // characters must be escaped inside a JSON string. In the last case the text closes the string
  // early and adds a member named extra; the frame is still valid JSON, so the line is "x" and the
  // extra member is ignored.
  const struct {
    std::string frame;
    ServerLogStreamDecodeResult expected;
  } cases[] = {
      {engineForm("42", "plain text"), line(42, "plain text")},
      {engineForm("0", ""), line(0, "")},
      {engineForm("7", R"(q\" b\\ s\/ \b\f\n\r\t \u0001\u001F)"), line(7, "q\" b\\ s/ \b\f\n\r\t \x01\x1f")},
      {engineForm("8", "caf\xc3\xa9 \xf0\x9f\x98\x80"), line(8, "caf\xc3\xa9 \xf0\x9f\x98\x80")},
      {engineForm("3", R"(\tat the start, at the end \\)"), line(3, "\tat the start, at the end \\")},
      {engineForm("4", R"(\n\n)"), line(4, "\n\n")},
      {engineForm("18446744073709551615", "max"), line(18446744073709551615u, "max")},
      // Through the full decoder:
      {engineForm("9", R"(\u00e9 \ud83d\ude00 \u0041)"), line(9, "\xc3\xa9 \xf0\x9f\x98\x80 A")},
      {engineForm("18446744073709551616", "x"), Failure::invalidJSON},
      {engineForm("01", "x"), Failure::invalidJSON},
      {engineForm("1", "raw\x01control"), Failure::invalidJSON},
      {engineForm("1", "bad \xff utf-8"), Failure::invalidJSON},
      {engineForm("1", R"(bad \x escape)"), Failure::invalidJSON},
      {engineForm("1", R"(cut \u00)"), Failure::invalidJSON},
      {engineForm("1", R"(x","extra":"y)"), line(1, "x")},
  };
  for (const auto& c : cases) {
    ServerLogNDJSONDecoder d;
    EXPECT_EQ(d.append(c.frame), std::vector<ServerLogStreamDecodeResult>{c.expected}) << c.frame;
  }
}

TEST(ServerLogStream, OversizedFramesAreReportedOnceAndSkipped) {
  const std::string small = lineFrame(1, "x");
  const std::size_t limit = small.size() - 1;  // exactly this frame's size
  // The limit does not count the line feed and is inclusive, so a frame of exactly this size
  // passes.
  ServerLogNDJSONDecoder decoder(limit);
  EXPECT_EQ(decoder.append(small), std::vector<ServerLogStreamDecodeResult>{line(1, "x")});
  // This frame carries one character more than the small one and is therefore one byte over. It
  // gives one failure, and the frame behind it in the same append is still read.
  EXPECT_EQ(decoder.append(lineFrame(2, "xy") + small),
            (std::vector<ServerLogStreamDecodeResult>{Failure::oversizedFrame, line(1, "x")}));
  // A partial line growing past the limit is reported at once; its rest yields nothing.
  EXPECT_EQ(decoder.append(std::string(limit + 1, 'z')),
            std::vector<ServerLogStreamDecodeResult>{Failure::oversizedFrame});
  // The decoder is now skipping: more bytes of the same line are dropped without a second report
  // until a line feed comes. The "zz\n" of the next append ends that line, and decoding resumes
  // right behind it.
  EXPECT_TRUE(decoder.append(std::string(10 * limit, 'z')).empty());
  EXPECT_EQ(decoder.append("zz\n" + small), std::vector<ServerLogStreamDecodeResult>{line(1, "x")});
  EXPECT_TRUE(decoder.append(std::string(limit + 5, 'z')).size() == 1);
  // The unfinished line was reported when it passed the limit, so finish must neither decode it
  // nor report it again.
  EXPECT_TRUE(decoder.finish().empty());
  EXPECT_EQ(ServerLogNDJSONDecoder::defaultMaximumFrameBytes, 2'097'152u);
}

TEST(ServerLogStream, TargetsSelectionAndPolicies) {
  const auto target = ServerLogViewerTarget::make("/w/p/", " Server ", " ");
  ASSERT_TRUE(target);
  // Equality leaves out the project name, which differs here. The trailing slash of the root and
  // the spaces around the application name are gone after make(), so the other two parts agree.
  EXPECT_EQ(target, ServerLogViewerTarget::make("/w/p", "Server", "Other name"));
  EXPECT_FALSE(ServerLogViewerTarget::make("/w/p", "  ", "P"));
  EXPECT_FALSE(ServerLogViewerTarget::make(" ", "Server", "P"));
  // A path cannot contain a NUL, so the joined id has one reading. It is added as a char because a
  // string literal would end at it.
  EXPECT_EQ(target->id(), std::string("/w/p") + '\0' + "Server");
  EXPECT_EQ(target->displayTitle(), "p");
  // The title is the project name if there is one, then the last component of the root ("p"
  // above), then the application name. "/" has no last component and falls through to "Server".
  EXPECT_EQ(ServerLogViewerTarget::make("/", "Server", "")->displayTitle(), "Server");
  EXPECT_EQ(ServerLogViewerTarget::make("/w/p", "Server", " Claims ")->displayTitle(), "Claims");
  const auto decoded = decodeDocument(target->encode(), ServerLogViewerTarget::decode);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *target);
  EXPECT_EQ(target->encode(), R"({"projectRoot":"/w/p","applicationName":"Server","projectName":""})");
  EXPECT_TRUE(decodeDocument(R"({"projectRoot":"/w/p","applicationName":"Server"})", ServerLogViewerTarget::decode));
  const auto refused = decodeDocument(R"({"projectRoot":"/w/p","applicationName":" "})", ServerLogViewerTarget::decode);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().description.find("A server log target requires a project root and Application."),
            std::string::npos);

  const std::string id(64, 'a');
  auto a = testing::server(1, "/w/p/", "Server");
  a.evidence.push_back(testing::evidence("process_instance_id", id));
  auto b = testing::server(2, "/w/p", "Server");
  b.evidence.push_back(testing::evidence("process_instance_id", id));
  auto low = testing::server(3, "/w/p", "Server");
  // Root and application match the target; the low confidence alone keeps this entry from being a
  // candidate.
  low.confidence = ProcessScanConfidence::low;
  const auto other = testing::server(4, "/w/p", "Other");
  EXPECT_EQ(ServerLogProcessSelector::select(*target, std::nullopt), Selection{Selection::Waiting{}});
  EXPECT_EQ(ServerLogProcessSelector::select(*target, testing::snapshot({low, other})),
            Selection{Selection::Waiting{}});
  // Both entries carry the same instance id and are still counted as two. A UI port owner breaks
  // the tie: with that evidence on b alone b is matched, and once a has it too the result is
  // ambiguous again.
  EXPECT_EQ(ServerLogProcessSelector::select(*target, testing::snapshot({a, b})), Selection{Selection::Ambiguous{2}});
  b.evidence.push_back(testing::evidence("ui_port_owner", "127.0.0.1:8080"));
  EXPECT_EQ(ServerLogProcessSelector::select(*target, testing::snapshot({a, low, b})),
            Selection{Selection::Matched{b}});
  a.evidence.push_back(testing::evidence("ui_port_owner", "127.0.0.1:8080"));
  EXPECT_EQ(ServerLogProcessSelector::select(*target, testing::snapshot({a, b})), Selection{Selection::Ambiguous{2}});
  // A single candidate is not enough: without a process_instance_id it is reported as unverifiable
  // instead of matched.
  EXPECT_EQ(ServerLogProcessSelector::select(*target, testing::snapshot({testing::server(5, "/w/p", "Server")})),
            Selection{Selection::Unverifiable{1}});

  EXPECT_FALSE(ServerLogAccessPolicy::allowsStreaming(false, {AccountAuthState::Checking{}}));
  EXPECT_FALSE(
      ServerLogAccessPolicy::allowsStreaming(false, {AccountAuthState::NetworkUnavailableWithCachedSession{"x"}}));
  EXPECT_TRUE(ServerLogAccessPolicy::allowsStreaming(false, {AccountAuthState::Authenticated{}}));
  // The local workspace has no account and streams whatever the account state says.
  EXPECT_TRUE(ServerLogAccessPolicy::allowsStreaming(true, {AccountAuthState::Checking{}}));
  EXPECT_TRUE(ServerLogAccessPolicy::allowsStreaming(true, {AccountAuthState::Unauthenticated{}}));
  EXPECT_TRUE(ServerLogViewerControlPolicy::isAvailable(true, false));
  EXPECT_FALSE(ServerLogViewerControlPolicy::isAvailable(false, false));
}

TEST(ServerLogStream, ReplayedStreamIsDeliveredInOrderAndFlushedAtTheEnd) {
  testing::TempDir dir;
  const std::string opened =
      frame({{"event", R"("opened")"}, {"pid", "9"}, {"application_name", R"("Server")"}, {"source_label", R"("L")"}});
  std::string stdoutBytes = opened + lineFrame(1, "caf\\u00e9") + lineFrame(2, "two");
  stdoutBytes += frame({{"event", R"("ended")"}, {"reason", R"("server_exited")"}});
  stdoutBytes.pop_back();  // the last frame has no line feed: the final flush decodes it
  testing::writeFile(dir.path() / "frames", stdoutBytes);
  testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "err:warming up\\n\nout-file:" + (dir.path() / "frames").string());
  ServerLogStreamClient client(std::make_shared<EngineCommandRunner>());
  const auto target = *ServerLogViewerTarget::make("/w/p", "Server", "P");
  EXPECT_EQ(ServerLogStreamClient::arguments(target, 9, "id", 42),
            (std::vector<std::string>{"stream-server-log", "--project-root", "/w/p", "--application-name", "Server",
                                      "--server-pid", "9", "--process-instance-id", "id", "--parent-pid", "42"}));
  std::vector<ServerLogStreamDecodeResult> received;
  int batches = 0;
  const auto result = client.stream(testing::fakeEngine(), target, 9, "id", 42, [&](auto batch) {
    // How the output is cut into batches depends on how the pipe is read, so the results are
    // joined and the count below is a lower bound. The last frame comes from the final flush,
    // apart from the batches before it, which gives at least two.
    ++batches;
    received.insert(received.end(), batch.begin(), batch.end());
  });
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_NE(result->stderrTail.find("warming up"), std::string::npos);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[1], line(1, "caf\xc3\xa9"));
  EXPECT_EQ(received[3], ServerLogStreamDecodeResult{Event{Event::Ended{"server_exited"}}});
  EXPECT_GE(batches, 2);

  testing::ScopedEnv failing("FAKE_ENGINE_ACTIONS", "out:" + lineFrame(1, "last") + "\nerr:bound log refused\nexit:1");
  received.clear();
  // A failed run still hands over what was decoded before the exit. This callback replaces the
  // vector instead of adding to it, so the last check also needs the batch with the line to be the
  // final one.
  const auto refused =
      client.stream(testing::fakeEngine(), target, 9, "id", 42, [&](auto batch) { received = std::move(batch); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<EngineCommandError>(refused.error()).as<EngineCommandError::NonZeroExit>()->stderr,
            "bound log refused");
  EXPECT_EQ(received, std::vector<ServerLogStreamDecodeResult>{line(1, "last")});
}

}  // namespace
}  // namespace velmora::mac
