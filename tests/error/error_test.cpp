/*
 * Pins down how the error type presents itself: the user-facing text of its variants, the quoted
 * diagnostic form, the optional code and the optional wrapped cause. The last part uses small
 * integer functions to show how TRY carries such an error out through nested calls.
 */
#include <cerrno>

#include "error/result.hpp"

namespace velmora {
namespace {

TEST(VelmoraErrorText, EveryVariantRendersItsTemplate) {
  struct Case {
    VelmoraError error;
    std::string text;
  };
  // A few rows show less obvious rules. The path byte FF is not valid UTF-8 and comes out as the
  // replacement character EF BF BD. The retry delay of a NotificationDelivery never reaches the
  // text, so 1500 and nullopt both give "late". An empty stderr still leaves the colon and
  // trailing space after the status.
  const std::vector<Case> cases = {
      {IoError::from_errno(ENOENT), "io error: No such file or directory (os error 2)"},
      {IoError::custom(IoKind::other, "stdout pipe was unavailable"), "io error: stdout pipe was unavailable"},
      {HttpError{"timeout"}, "http error: timeout"},
      {JsonError{"bad"}, "json error: bad"},
      {XmlError{"bad"}, "xml parse error: bad"},
      {VelmoraError::RuntimeSelectionInputRejected{"why"}, "runtime selection metadata rejected: why"},
      {RegexError{"p"}, "regex error: p"},
      {TomlDecodeError{"d"}, "toml decode error: d"},
      {TomlEncodeError{"e"}, "toml encode error: e"},
      {ZipError{"z"}, "zip error: z"},
      {VelmoraError::CommandFailed{"gradle", -1, ""}, "command `gradle` failed with status -1: "},
      {VelmoraError::CommandIo{"java", "run", "", IoKind::not_found, "gone"}, "failed to run command `java`: gone"},
      {VelmoraError::CommandIo{"java", "wait for", " in `/w`", IoKind::other, "x"},
       "failed to wait for command `java` in `/w`: x"},
      {VelmoraError::MissingFile{"/a/b"}, "required file was not found: /a/b"},
      {VelmoraError::MissingFile{std::string("/a/\xff")}, "required file was not found: /a/\xEF\xBF\xBD"},
      {VelmoraError::MissingRunConfiguration{"Server"}, "run configuration `Server` was not found"},
      {VelmoraError::ConfirmedStartupFailure{"s"}, "s"},
      {VelmoraError::BuildCancelled{"c"}, "c"},
      {VelmoraError::BuildCancellationFailed{"f"}, "f"},
      {VelmoraError::NotApplicable{"n"}, "n"},
      {VelmoraError::NotificationDelivery{"late", 1500}, "late"},
      {VelmoraError::NotificationDelivery{"late", std::nullopt}, "late"},
      {VelmoraError::MissingProperty{"gw.port", "the run configuration"},
       "missing property `gw.port` in the run configuration"},
      {VelmoraError::message(""), ""},
      {VelmoraError::coded(ErrorCode::unbound_log_source, "no log"), "unbound_log_source: no log"},
  };
  // On a mismatch the diagnostic names the variant, which the text alone may not show.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.error.diagnostic();
}

TEST(VelmoraErrorDiagnostic, ShowsVariantAndQuotedFields) {
  // Quotes and the newline are escaped, so a diagnostic stays on one line.
  EXPECT_EQ(VelmoraError::message("a \"b\"\n").diagnostic(), "Message(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(VelmoraError(VelmoraError::NotificationDelivery{"m", std::nullopt}).diagnostic(),
            "NotificationDelivery { message: \"m\", retry_after_millis: none }");
  EXPECT_EQ(VelmoraError(VelmoraError::CommandFailed{"p", 3, "e"}).diagnostic(),
            "CommandFailed { program: \"p\", status: 3, stderr: \"e\" }");
  EXPECT_EQ(VelmoraError(IoError::from_errno(ENOENT)).diagnostic(),
            "Io(IoError { os_errno: 2, kind: NotFound, message: \"No such file or directory\" })");
}

TEST(VelmoraErrorCode, OnlyCodedMessagesCarryACode) {
  // The code is kept as a value and also becomes the prefix of the text; the variant itself is
  // still a plain Message.
  const VelmoraError coded = VelmoraError::coded(ErrorCode::log_read_failed, "io error: gone");
  EXPECT_EQ(coded.code(), ErrorCode::log_read_failed);
  EXPECT_EQ(coded.text(), "log_read_failed: io error: gone");
  EXPECT_EQ(coded.diagnostic(), "Message(\"log_read_failed: io error: gone\")");
  // The kind is never read back from a text.
  EXPECT_EQ(VelmoraError::message("log_read_failed: io error: gone").code(), std::nullopt);
  EXPECT_EQ(VelmoraError(IoError::from_errno(ENOENT)).code(), std::nullopt);
}

TEST(VelmoraErrorSource, OnlyWrappingVariantsHaveACause) {
  // EACCES maps to permission_denied, and the cause keeps that kind.
  const VelmoraError io = IoError::from_errno(EACCES);
  ASSERT_TRUE(io.source().has_value());
  EXPECT_EQ(std::get<IoError>(*io.source()).kind, IoKind::permission_denied);
  // CommandIo carries an IoKind and a message but wraps no IoError, so it has no cause to hand
  // out.
  const VelmoraError command_io = VelmoraError::CommandIo{"p", "run", "", IoKind::not_found, "m"};
  EXPECT_FALSE(command_io.source().has_value());
  EXPECT_FALSE(VelmoraError::message("x").source().has_value());
  EXPECT_TRUE(VelmoraError(ZipError{"z"}).source().has_value());
}

// Fails on odd input, negative included, since -3 % 2 is -1 and still counts as true.
Result<int> half(int v) {
  if (v % 2) return VelmoraError::message("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // TRY gives the value on success and otherwise returns the error from quarter() itself.
  const int h = TRY(half(v));
  return TRY(half(h));
}

Status check(int v) {
  // The halved value is dropped; only the failure matters here.
  TRY(half(v));
  return ok();
}

TEST(ResultTry, PropagatesTheFirstError) {
  // 8 goes to 4 and then 2. 6 passes the first step as 3 and fails in the second, so both TRYs are
  // exercised.
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().text(), "odd");
  EXPECT_TRUE(check(2).has_value());
  EXPECT_FALSE(check(3).has_value());
}

}  // namespace
}  // namespace velmora
