/*
 * Feeds JSON bodies through json::parse and the envelope readers and compares the outcome with the
 * exact message, column included. One helper reduces a body to `accepted` or to its error text, so
 * a table row states the whole expectation. A second test follows the success path: a push body
 * becomes typed fields, and a control reply is written and read back.
 */
#include <gtest/gtest.h>

#include "bridge/control_envelopes.hpp"
#include "json/parse.hpp"

namespace velmora::bridge {
namespace {

// The `parse: ` prefix separates a body refused while parsing from one refused by the reader, so a
// row also pins the stage that failed.
template <class Read>
std::string refusal(Read read, std::string_view body) {
  // Takes the error held inside the Json kind, which lacks the outer prefix; both stages must
  // therefore fail with that kind.
  const auto inner = [](const VelmoraError& error) { return error.as<VelmoraError::Json>()->error.text(); };
  const auto value = json::parse(body);
  if (!value) return "parse: " + inner(value.error());
  auto record = read(*value);
  return record ? std::string("accepted") : inner(record.error());
}

TEST(ControlEnvelopes, RefuseBodiesOfTheWrongShapeWithTheReadersMessages) {
  struct Case {
    std::string_view body;
    std::string expected;
  };
  // `{"body":"b"}` is 12 characters long, so its missing field is reported at the closing brace.
  // An absent body_format takes its default, but an explicit null is refused, whereas null is
  // accepted for title. In the last row the fourteenth element ends at column 79 and the extra one
  // stands at 81.
  const Case push[] = {
      {R"({"body":"b"})", "missing field `target` at line 1 column 12"},
      {R"({"target":"telegram","body":"b","title":"a","title":"c"})",
       "parse: duplicate field `title` at line 1 column 51"},
      {R"({"target":"Telegram","body":"b"})",
       "target: unknown variant `Telegram`, expected one of `telegram`, `webex`, `teams`, `broadcast` at line 1 column "
       "20"},
      {"5", "invalid type: integer `5`, expected struct PushEventEnvelope at line 1 column 1"},
      // The defaulted body format and HTML are skipped; the array fails at `source`.
      {R"(["telegram",null,"b"])",
       "invalid length 5, expected struct PushEventEnvelope with 14 elements at line 1 "
       "column 21"},
      {R"({"target":"teams","body":"b","event_type":"startup"})",
       "event_type: unknown variant `startup`, expected one of `startup_started`, `build_started`, `build_completed`, "
       "`build_failed`, `build_stopped`, `server_ready`, `startup_failed`, `server_warning`, `server_error`, "
       "`server_stopped`, `server_restarted`, `server_port_reassigned`, `server_stop_port_repaired`, "
       "`server_console_capture_repaired` at line 1 column 51"},
      {R"({"target":"teams","body":"b","body_format":"telegram_html","title":null})", "accepted"},
      {R"(["broadcast",null,"b","plain",null,null,null,null,null,null,null,null,null,null])", "accepted"},
      {R"(["broadcast",null,"b",null,null,null,null,null,null,null,null,null,null,null])",
       "body_format: invalid type: null, expected a string at line 1 column 26"},
      {R"(["broadcast",null,"b","plain",null,null,null,null,null,null,null,null,null,null,1])",
       "trailing characters at line 1 column 81"},
  };
  for (const auto& [body, expected] : push) EXPECT_EQ(refusal(read_push_event_envelope, body), expected) << body;
  // An unknown field is reported at the end of its value: `user` ends at column 43, `"u"` at 47.
  // An object may leave out conversation_id, but an array that stops before it fails with length
  // 2.
  const Case command[] = {
      {R"({"platform":"teams","text":"restart","user":"u"})",
       "unknown field `user`, expected one of `platform`, `sender_id`, `conversation_id`, `text`, `correlation_id` at "
       "line 1 column 47"},
      {R"({})", "missing field `platform` at line 1 column 2"},
      {R"(["teams","a"])", "invalid length 2, expected struct BotCommandEnvelope with 5 elements at line 1 column 13"},
      {R"({"platform":"webex","text":"stop","sender_id":null})", "accepted"},
  };
  for (const auto& [body, expected] : command) {
    EXPECT_EQ(refusal(read_bot_command_envelope, body), expected) << body;
  }
  const Case status[] = {
      {R"({"message":"m"})", "missing field `level` at line 1 column 15"},
      {R"({"level":"info","message":"m"})", "accepted"},
      {"[]", "invalid length 0, expected struct StatusEventEnvelope with 10 elements at line 1 column 2"},
  };
  for (const auto& [body, expected] : status) EXPECT_EQ(refusal(read_status_event_envelope, body), expected) << body;
}

// body_format is absent from this body and must come out as Plain, while the null title must come
// out empty.
TEST(ControlEnvelopes, ReadFieldsAsGivenAndWriteTheReplyInKeyOrder) {
  const auto push = read_push_event_envelope(
      *json::parse(R"({"target":"broadcast","body":"  b ","title":null,"level":"warning","details":"d"})"));
  ASSERT_TRUE(push);
  EXPECT_EQ(push->target, DeliveryTarget::Broadcast);
  EXPECT_EQ(push->body, "  b ");  // no trimming here
  EXPECT_EQ(push->body_format, PushEventBodyFormat::Plain);
  EXPECT_FALSE(push->title);
  EXPECT_EQ(push->level, EventLevel::Warning);
  EXPECT_EQ(push->details, "d");

  const ControlResponse reply{true, ControlEventKind::Push, "push dispatched"};
  const std::string written = write_control_response(reply);
  EXPECT_EQ(written, R"({"accepted":true,"kind":"push","message":"push dispatched"})");
  EXPECT_EQ(*read_control_response(written), reply);
}

}  // namespace
}  // namespace velmora::bridge
