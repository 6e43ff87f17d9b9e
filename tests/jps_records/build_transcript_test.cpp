/*
 * Checks how captured build output becomes a bounded text transcript. Diagnostic lines pass
 * through append_diagnostic into BuildDiagnostics, which keeps errors in a head-and-tail store and
 * other text in a body, and render joins these with the output of the child processes. The
 * remaining tests cover the byte-bounded append, the summary taken off the front, the report for a
 * failed preparation and which final statuses count as success. Expected strings are exact, so a
 * changed heading or newline breaks them.
 */
#include "jps_records/build_transcript.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace {

using build_transcript::kTruncationMarker;

TEST(BuildTranscript, BoundedAppendKeepsAQuarterHeadAndTheTail) {
  std::string out;
  const std::string text = std::string(5000, 'h') + std::string(5000, 't');
  build_transcript::append_bounded(out, text, 8192);
  // The expected lengths fit a 37-byte marker: 8192 - 37 leaves 8155 bytes, a quarter rounded down
  // is the 2038-byte head, and the other 6117 are 1117 'h' plus all 5000 't'.
  EXPECT_EQ(out,
            std::string(2038, 'h') + std::string(kTruncationMarker) + std::string(1117, 'h') + std::string(5000, 't'));
  out.clear();
  build_transcript::append_bounded(out, "abcdef", 10);
  EXPECT_EQ(out, "abcdef");
  out.clear();
  // A limit of 20 is smaller than the marker, which is still written whole, so the result can
  // exceed the limit.
  build_transcript::append_bounded(out, std::string(100, 'x'), 20);
  EXPECT_EQ(out, kTruncationMarker);
  // Cuts fall on character boundaries: "é" is two bytes.
  out.clear();
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  // Beside the marker 25 bytes remain: the head gets 6, or three characters, and the tail's 19
  // shrink to 18, or nine characters.
  build_transcript::append_bounded(out, accents, 62);  // the tail's start moves off a continuation byte
  EXPECT_EQ(out, "ééé" + std::string(kTruncationMarker) + "ééééééééé");
}

TEST(BuildTranscript, ErrorsKeepTheirFirstAndLastAndCountTheMiddle) {
  BuildDiagnostics diagnostics("Velmora JPS delta: changed=1\nbody\n");
  // Each message is 1000 bytes, so 000 to 023 fill the 24,000-byte head, 076 to 099 stay in the
  // tail and the 52 between are only counted.
  for (int i = 0; i < 100; ++i) diagnostics.append("ERROR", fmt::format("{:03}", i) + std::string(997, 'e'));
  diagnostics.append("WARNING", "a warning\n");
  EXPECT_EQ(diagnostics.errors.head.size(), 24'000u);
  EXPECT_EQ(diagnostics.errors.tail.size(), 24u);
  EXPECT_EQ(diagnostics.errors.omitted, 52u);
  EXPECT_TRUE(diagnostics.errors.tail.front().starts_with("076"));

  // The summary line moves ahead of the errors, while the rest of the body follows them; the empty
  // controller output gets no heading.
  const std::string rendered = build_transcript::render(std::move(diagnostics), "builder out\n", "boom\n", "");
  const std::string expected_start = "Velmora JPS delta: changed=1\n\n--- JPS compiler errors (captured) ---\n000";
  EXPECT_TRUE(rendered.starts_with(expected_start));
  EXPECT_NE(rendered.find("023" + std::string(997, 'e') + "\n[... 52 compiler error diagnostics omitted ...]\n076"),
            std::string::npos);
  EXPECT_TRUE(rendered.ends_with("body\na warning\nbuilder out\n\n--- BuildMain stderr (captured) ---\nboom\n"));
  EXPECT_EQ(rendered.find("Controller"), std::string::npos);

  // The first error that does not fit the head sends every later one to the tail.
  BuildDiagnostics overflow;
  for (int i = 0; i < 3; ++i) overflow.append("ERROR", std::string(8'000, 'a'));
  // This kind is stored among the errors too, and the head is already full after 3 x 8,000 bytes.
  overflow.append("INTERNAL_BUILDER_ERROR", std::string(600, 'b'));
  overflow.append("ERROR", "c");
  EXPECT_EQ(overflow.errors.head.size(), 24'000u);
  ASSERT_EQ(overflow.errors.tail.size(), 2u);
  EXPECT_EQ(overflow.errors.tail.back(), "c");
}

TEST(BuildTranscript, DiagnosticLinesBecomeTranscriptText) {
  const auto line = [](std::string_view kind, std::string_view path, std::string_view message) {
    return fmt::format("VLJPS\tDIAGNOSTIC\t{}\t3\t-1\t{}\t{}", kind, text::base64url_encode(path),
                       text::base64url_encode(message));
  };
  BuildDiagnostics diagnostics;
  request_memory_failure::RequestMemoryFailure memory;
  append_diagnostic(diagnostics, memory, line("ERROR", "/p/src/A.java", "cannot find symbol"));
  append_diagnostic(diagnostics, memory, line("WARNING", "", "deprecated"));
  // The two malformed INFO lines leave a single placeholder line between them in the transcript.
  append_diagnostic(diagnostics, memory, "VLJPS\tDIAGNOSTIC\tINFO\t1\t1\t=\tAA=");
  append_diagnostic(diagnostics, memory, "VLJPS\tDIAGNOSTIC\tINFO\t1\t1");
  EXPECT_EQ(diagnostics.errors.head, "/p/src/A.java:3:-1: ERROR: cannot find symbol\n");
  EXPECT_EQ(diagnostics.transcript, "WARNING: deprecated\nINFO: undecodable JPS diagnostic\n");
}

TEST(BuildTranscript, SummaryLinesAreTakenOnlyWithinTheirBound) {
  std::string transcript = "Velmora JPS delta: rescan\nVelmora JPS rescan diagnostic: reason=x\nrest\n";
  EXPECT_EQ(take_bounded_build_summary(transcript),
            "Velmora JPS delta: rescan\nVelmora JPS rescan diagnostic: reason=x\n");
  EXPECT_EQ(transcript, "rest\n");
  // With its 19-byte prefix and the newline this line has 620 bytes, which is over the bound, so
  // nothing is taken.
  std::string long_line = "Velmora JPS delta: " + std::string(600, 'x') + "\n";
  EXPECT_EQ(take_bounded_build_summary(long_line), "");
  std::string other = "something else\n";
  EXPECT_EQ(take_bounded_build_summary(other), "");
}

TEST(BuildTranscript, RenderingCutsTheBodyFromItsHead) {
  BuildDiagnostics diagnostics;
  diagnostics.push_str(std::string(build_transcript::kTranscriptLimit, 'a'));
  // The body is already at its limit, so later text is discarded here, before any rendering.
  diagnostics.push_str("dropped");
  EXPECT_EQ(diagnostics.transcript.size(), build_transcript::kTranscriptLimit);
  const std::string rendered = build_transcript::render(std::move(diagnostics), "OUT", "", "ctl");
  EXPECT_EQ(rendered.size(), build_transcript::kTranscriptLimit);
  EXPECT_TRUE(rendered.starts_with(kTruncationMarker));
  EXPECT_TRUE(rendered.ends_with("aaOUT\n--- Controller stderr (captured) ---\nctl"));
}

TEST(BuildTranscript, APreparationFailureCarriesTheChildrensOutput) {
  PreparationDiagnostics preparation;
  EXPECT_EQ(preparation.render_failure("JPS controller exited during preload (1)"),
            "JPS controller exited during preload (1)");
  // The captures are optional and must be set before use; an unset one adds no section to the
  // failure text.
  preparation.builder_stdout = TailCapture();
  preparation.builder_stdout->append("started\n");
  preparation.controller_stderr = TailCapture();
  preparation.controller_stderr->append("Exception\n");
  EXPECT_EQ(
      preparation.render_failure("failed"),
      "failed\n--- BuildMain stdout (captured) ---\nstarted\n\n--- Controller stderr (captured) ---\nException\n");
}

TEST(BuildTranscript, TerminalStatuses) {
  EXPECT_TRUE(terminal_status_is_success("SUCCESS", false));
  EXPECT_TRUE(terminal_status_is_success("UP_TO_DATE", false));
  EXPECT_FALSE(terminal_status_is_success("ERRORS", false));
  // The flag turns only ERRORS into a success: CANCELED still fails with it, and matching is
  // case-sensitive.
  EXPECT_TRUE(terminal_status_is_success("ERRORS", true));
  EXPECT_FALSE(terminal_status_is_success("CANCELED", true));
  EXPECT_FALSE(terminal_status_is_success("success", true));
}

}  // namespace
}  // namespace velmora::headless_jps
