// The build controller's diagnostic and failure lines, as the broker examines them for
// out-of-memory evidence and turns them into a build's transcript.

#include "fuzz/fuzz_target.hpp"
#include "jps_records/build_transcript.hpp"
#include "jps_records/request_memory_failure.hpp"
#include "text/base64url.hpp"

VELMORA_FUZZ_TARGET(controller_lines) {
  namespace failure = velmora::headless_jps::request_memory_failure;
  failure::RequestMemoryFailure record;
  velmora::headless_jps::BuildDiagnostics diagnostics;
  std::string_view rest = input;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    velmora::headless_jps::append_diagnostic(diagnostics, record, line);
    (void)record.controller_failure(line);
    // A field that decodes is the one encoding of its text: no padding, no spare bits.
    if (const auto text = failure::decode_text(line))
      VELMORA_FUZZ_CHECK(velmora::text::base64url_encode(*text) == line);
  }
  namespace transcript = velmora::headless_jps::build_transcript;
  VELMORA_FUZZ_CHECK(diagnostics.errors.head.size() <= transcript::kErrorStoreLimit);
  VELMORA_FUZZ_CHECK(diagnostics.errors.tail_bytes <= transcript::kErrorStoreLimit);
  const std::string rendered = transcript::render(std::move(diagnostics), input, input, input);
  VELMORA_FUZZ_CHECK(rendered.size() <= transcript::kTranscriptLimit);
  VELMORA_FUZZ_CHECK(!(record.kind && record.undecodable) ||
                     record.reported_kind() == velmora::build_memory_tuning::BuildMemoryFailureKind::OtherOutOfMemory);
}
