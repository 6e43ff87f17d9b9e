/*
 * Decodes one controller failure line, testing the prefix before the payload, so that an unrelated
 * line gives an empty string and a damaged one still gives a readable sentence.
 */
#include "jps_records/controller_failure.hpp"

#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

std::string decode_controller_failure(std::string_view line) {
  if (!line.starts_with(CONTROLLER_FAILURE_PREFIX)) return {};
  const auto decoded = text::base64url_decode(line.substr(CONTROLLER_FAILURE_PREFIX.size()));
  if (!decoded || !text::is_valid_utf8(*decoded)) return "JPS controller reported an undecodable failure";
  return *decoded;
}

}  // namespace velmora::headless_jps
