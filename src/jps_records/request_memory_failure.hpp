#pragma once
// The out-of-memory evidence of one delivered Build request: which kind the request's error
// diagnostics and its controller failure name, and whether any of those lines could not be
// read, so that the Build's memory failure is never reported more precisely than its evidence.
// Pure; one record per request, on the request's thread.

#include <optional>
#include <string>
#include <string_view>

#include "build_memory_tuning/failure_kind.hpp"

namespace velmora::headless_jps::request_memory_failure {

// A text field of the controller's line protocol: unpadded base64url whose bytes are UTF-8.
// Nothing for padding, another character, spare trailing bits or bytes that are not UTF-8.
std::optional<std::string> decode_text(std::string_view field);

// A present field holding a signed 64-bit decimal (optional sign) of at least -1.
bool valid_location(std::optional<std::string_view> field);

struct RequestMemoryFailure {
  bool undecodable = false;  // an error diagnostic or failure line could not be read
  std::optional<build_memory_tuning::BuildMemoryFailureKind> kind;

  // Examines one controller line; only ERROR and INTERNAL_BUILDER_ERROR diagnostics count.
  void diagnostic(std::string_view line);

  // The decoded text of the controller's failure line, or "JPS controller reported an
  // undecodable failure".
  std::string controller_failure(std::string_view line);

  // The kind the request reports: none without a kind, "other_out_of_memory" when some
  // evidence was unreadable.
  std::optional<build_memory_tuning::BuildMemoryFailureKind> reported_kind() const;

 private:
  void record(build_memory_tuning::BuildMemoryFailureKind named);
};

}  // namespace velmora::headless_jps::request_memory_failure
