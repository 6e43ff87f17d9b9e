/*
 * Hashes a fixed tag, the scope fingerprint and then each parameter name and value in the map's
 * key order, so insertion order does not affect the digest.
 */
#include "headless_jps/generation_fingerprint.hpp"

#include "headless_jps/stable_fingerprint.hpp"

namespace velmora::headless_jps {

std::string build_request_fingerprint(std::string_view scope_parameter_fingerprint,
                                      const std::map<std::string, std::string>& parameters) {
  FingerprintHasher hasher;
  // Changing this tag changes the digests of otherwise equal requests.
  fingerprint_text(hasher, "headless-jps-request-v1");
  fingerprint_text(hasher, scope_parameter_fingerprint);
  for (const auto& [name, value] : parameters) {
    fingerprint_text(hasher, name);
    fingerprint_text(hasher, value);
  }
  return digest::to_hex(hasher.finish());
}

}  // namespace velmora::headless_jps
