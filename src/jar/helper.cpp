#include "jar/helper.hpp"

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "text/base64url.hpp"

namespace velmora::jar {

std::string_view embedded_fast_server_mode_helper();

namespace {

// SHA-256 of the class file that resources/jar/VelmoraFastServerMode.class.base64 holds.
constexpr std::string_view kHelperPin = "0e325e2f22b2489c0e0ccfccf8f71df0552edd14375d3096a7d94c2892c88df3";

}  // namespace

Result<std::string> verified_helper_bytes(std::string_view base64, std::string_view pin) {
  auto bytes = text::base64_decode(base64);
  if (!bytes) {
    return VelmoraError::message(
        "embedded Fast Server Mode helper is not valid Base64: not a padded standard Base64 text");
  }
  if (bytes->size() < 10 || !bytes->starts_with("\xCA\xFE\xBA\xBE")) {
    return VelmoraError::message("embedded Fast Server Mode helper is not a JVM class file");
  }
  const unsigned major = (static_cast<unsigned char>((*bytes)[6]) << 8) | static_cast<unsigned char>((*bytes)[7]);
  if (major != 52) {
    return VelmoraError::message(
        fmt::format("embedded Fast Server Mode helper has class major {}; expected Java 8 major 52", major));
  }
  const std::string actual = digest::sha256_hex(*bytes);
  if (actual != pin) {
    return VelmoraError::message(
        fmt::format("embedded Fast Server Mode helper SHA-256 mismatch: expected {}, got {}", pin, actual));
  }
  return std::move(*bytes);
}

Result<std::string> fast_server_mode_helper_bytes() {
  return verified_helper_bytes(embedded_fast_server_mode_helper(), kHelperPin);
}

}  // namespace velmora::jar
