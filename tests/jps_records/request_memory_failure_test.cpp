/*
 * Checks how one request gathers evidence that the build ran out of memory. Diagnostic and
 * controller failure lines feed the same RequestMemoryFailure object, which remembers a memory
 * failure kind and whether some evidence could not be read; reported_kind then combines the two.
 * The object accumulates, so the order and number of lines fed to it matter, and tests of single
 * lines start from a fresh one.
 */
#include "jps_records/request_memory_failure.hpp"

#include <gtest/gtest.h>

#include "text/base64url.hpp"

namespace velmora::headless_jps::request_memory_failure {
namespace {

using build_memory_tuning::BuildMemoryFailureKind;

const std::string kHeap = "java.lang.OutOfMemoryError: Java heap space";
const std::string kMetaspace = "java.lang.OutOfMemoryError: Metaspace";

std::string b64(std::string_view text) { return text::base64url_encode(text); }

// Takes the message field already encoded, and the location as text, so that cases can pass broken
// encodings and numbers that do not parse.
std::string diagnostic_line(std::string_view kind, std::string_view line, std::string_view column,
                            std::string_view message_field) {
  return "VLJPS\tDIAGNOSTIC\t" + std::string(kind) + "\t" + std::string(line) + "\t" + std::string(column) + "\t" +
         b64("/src/A.java") + "\t" + std::string(message_field);
}

std::string error_line(std::string_view message) { return diagnostic_line("ERROR", "3", "7", b64(message)); }

// An empty field is valid and decodes to empty text; failure is reported as an empty optional,
// which keeps the two apart.
TEST(RequestMemoryFailure, DecodesOnlyUnpaddedUrlSafeUtf8) {
  EXPECT_EQ(decode_text(b64("héllo")), std::optional<std::string>{"héllo"});
  EXPECT_EQ(decode_text(""), std::optional<std::string>{""});
  EXPECT_FALSE(decode_text("aGk="));           // padding
  EXPECT_FALSE(decode_text("+/8A"));           // the standard alphabet
  EXPECT_FALSE(decode_text("aGl"));            // spare bits in the last character
  EXPECT_FALSE(decode_text(b64("\xff\xfe")));  // not UTF-8
}

TEST(RequestMemoryFailure, Locations) {
  // The accepted range runs from -1 up to the largest signed 64-bit value, with an optional plus
  // sign; one more than that maximum is refused below.
  for (const char* good : {"-1", "0", "+5", "9223372036854775807"}) EXPECT_TRUE(valid_location(good)) << good;
  for (const char* bad : {"-2", "+", "-", "", "1a", " 1", "9223372036854775808", "+-1"}) {
    EXPECT_FALSE(valid_location(bad)) << bad;
  }
  // A missing field counts as an invalid location.
  EXPECT_FALSE(valid_location(std::nullopt));
}

TEST(RequestMemoryFailure, DiagnosticLines) {
  struct Case {
    std::string line;
    bool undecodable;
    std::optional<BuildMemoryFailureKind> kind;
  };
  // The trailing tab opens one more field, which makes the line malformed even though that field
  // is empty and the message itself names a memory failure.
  const std::string extra = error_line(kHeap) + "\t";
  // The kind is judged before the other fields: a WARNING with bad locations or a bad message is
  // ignored, while the same damage in an ERROR sets undecodable and leaves the kind unset.
  const Case cases[] = {
      {error_line(kHeap), false, BuildMemoryFailureKind::HeapSpace},
      {diagnostic_line("INTERNAL_BUILDER_ERROR", "-1", "0", b64(kMetaspace)), false, BuildMemoryFailureKind::Metaspace},
      {diagnostic_line("WARNING", "x", "y", b64(kHeap)), false, std::nullopt},  // never counts
      {diagnostic_line("WARNING", "1", "1", "!!"), false, std::nullopt},
      {"VLJPS\tFAILURE\t" + b64(kHeap), false, std::nullopt},  // not a diagnostic
      {"VLJPSX\tDIAGNOSTIC\tERROR", false, std::nullopt},
      {error_line("cannot find symbol"), false, std::nullopt},
      {diagnostic_line("ERROR", "1", "1", ""), false, std::nullopt},  // empty message
      {diagnostic_line("ERROR", "-2", "0", b64(kHeap)), true, std::nullopt},
      {diagnostic_line("ERROR", "+", "0", b64(kHeap)), true, std::nullopt},
      {diagnostic_line("ERROR", "1", "2c", b64(kHeap)), true, std::nullopt},
      {extra, true, std::nullopt},                                            // a sixth, empty field
      {"VLJPS\tDIAGNOSTIC\tERROR\t1\t1\t" + b64(kHeap), true, std::nullopt},  // four fields
      {diagnostic_line("ERROR", "1", "1", b64(kHeap) + "="), true, std::nullopt},
      {diagnostic_line("ERROR", "1", "1", "a+b/"), true, std::nullopt},
  };
  for (const Case& c : cases) {
    RequestMemoryFailure failure;
    failure.diagnostic(c.line);
    EXPECT_EQ(failure.undecodable, c.undecodable) << c.line;
    EXPECT_EQ(failure.kind, c.kind) << c.line;
  }
}

TEST(RequestMemoryFailure, KindsCombineAndUnreadableEvidenceWidensTheReport) {
  RequestMemoryFailure failure;
  failure.diagnostic(error_line(kHeap));
  failure.diagnostic(error_line(kHeap));
  EXPECT_EQ(failure.reported_kind(), BuildMemoryFailureKind::HeapSpace);
  // Repeating a kind keeps it, but two different kinds merge into OtherOutOfMemory, and the next
  // heap error does not narrow it again.
  failure.diagnostic(error_line(kMetaspace));
  EXPECT_EQ(failure.kind, BuildMemoryFailureKind::OtherOutOfMemory);
  failure.diagnostic(error_line(kHeap));
  EXPECT_EQ(failure.kind, BuildMemoryFailureKind::OtherOutOfMemory);

  RequestMemoryFailure unreadable_first;
  unreadable_first.diagnostic(diagnostic_line("ERROR", "x", "1", b64(kHeap)));
  EXPECT_EQ(unreadable_first.reported_kind(), std::nullopt);  // unreadable alone is no memory failure
  unreadable_first.diagnostic(error_line(kHeap));
  EXPECT_EQ(unreadable_first.kind, BuildMemoryFailureKind::HeapSpace);
  // The stored kind stays precise; only the report widens, because the unreadable line might have
  // named another kind.
  EXPECT_EQ(unreadable_first.reported_kind(), BuildMemoryFailureKind::OtherOutOfMemory);
}

TEST(RequestMemoryFailure, ControllerFailureLines) {
  RequestMemoryFailure failure;
  // An empty payload is a readable failure without a message, so it yields empty text and leaves
  // no mark of unreadable evidence.
  EXPECT_EQ(failure.controller_failure("VLJPS\tFAILURE\t"), "");
  EXPECT_FALSE(failure.undecodable);
  EXPECT_FALSE(failure.kind);

  // The memory error stands on the second line of the message, so the search cannot look at the
  // start of the text alone.
  EXPECT_EQ(failure.controller_failure("VLJPS\tFAILURE\t" + b64("build failed\n" + kMetaspace)),
            "build failed\n" + kMetaspace);
  EXPECT_EQ(failure.kind, BuildMemoryFailureKind::Metaspace);
  EXPECT_FALSE(failure.undecodable);

  // Refused for a surplus field, a missing field, padding and a foreign line; each gives the fixed
  // message and also sets undecodable.
  const std::vector<std::string> bad_lines = {"VLJPS\tFAILURE\t" + b64("a") + "\t" + b64("b"), "VLJPS\tFAILURE",
                                              "VLJPS\tFAILURE\taGk=", "something else"};
  for (const std::string& bad : bad_lines) {
    RequestMemoryFailure other;
    EXPECT_EQ(other.controller_failure(bad), "JPS controller reported an undecodable failure") << bad;
    EXPECT_TRUE(other.undecodable);
  }
  // Unreadable evidence beside a named kind makes the report imprecise.
  EXPECT_EQ(failure.controller_failure("VLJPS\tFAILURE\t%"), "JPS controller reported an undecodable failure");
  // This object already holds Metaspace from the readable line above.
  EXPECT_EQ(failure.reported_kind(), BuildMemoryFailureKind::OtherOutOfMemory);
}

}  // namespace
}  // namespace velmora::headless_jps::request_memory_failure
