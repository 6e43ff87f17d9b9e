#pragma once
// A file's restoration provenance as the enable transaction records it: the original bytes (or
// none) and the digest of what the recipe wrote.

#include <optional>
#include <string>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/state.hpp"
#include "text/base64url.hpp"

namespace velmora::fast_server_mode_project::provenance_fixture {

inline FileProvenance recorded(std::optional<std::string> original, const std::string& managed) {
  FileProvenance provenance;
  provenance.original_present = original.has_value();
  if (original) {
    provenance.original_sha256 = digest::sha256_hex(*original);
    provenance.original_base64 = text::base64_encode(*original);
  }
  provenance.managed_sha256 = digest::sha256_hex(managed);
  return provenance;
}

}  // namespace velmora::fast_server_mode_project::provenance_fixture
