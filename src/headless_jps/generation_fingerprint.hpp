#pragma once
// The identity digests of compiler generations and build requests. For now the request digest:
// the scope parameter fingerprint and every parameter as it stands, so each request has its own.

#include <map>
#include <string>
#include <string_view>

namespace velmora::headless_jps {

// 64 lowercase hexadecimal digits.
std::string build_request_fingerprint(std::string_view scope_parameter_fingerprint,
                                      const std::map<std::string, std::string>& parameters);

}  // namespace velmora::headless_jps
