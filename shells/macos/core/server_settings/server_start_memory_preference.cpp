/*
 * Reads and writes one stored switch, and separately searches command output for the line that
 * reports a blocked start. The search walks the bytes once and tests each line as its end is
 * reached.
 */
#include "server_settings/server_start_memory_preference.hpp"

#include "support/preference_values.hpp"
#include "text/text.hpp"

namespace velmora::mac::ServerStartMemoryPreference {

bool load(const UserDefaults& defaults) { return storedStrictBoolean(defaults, storageKey).value_or(defaultValue); }

void persist(bool value, UserDefaults& defaults) { defaults.set(storageKey, value); }

std::optional<std::string> blockedStartErrorLine(std::string_view output) {
  std::size_t start = 0;
  auto check = [&](std::size_t end) -> std::optional<std::string> {
    const auto line = text::trim(output.substr(start, end - start));
    if (line.starts_with(blockedStartErrorPrefix)) return std::string(line);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < output.size();) {
    std::size_t length = 0;
    const unsigned char c = static_cast<unsigned char>(output[i]);
    // A "\r\n" pair counts as two breaks; the empty line between them cannot match the prefix.
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      length = 1;
    } else if (output.substr(i).starts_with("\xC2\x85")) {
      // The multi-byte breaks are the UTF-8 forms of U+0085, U+2028 and U+2029.
      length = 2;
    } else if (output.substr(i).starts_with("\xE2\x80\xA8") || output.substr(i).starts_with("\xE2\x80\xA9")) {
      length = 3;
    }
    if (length == 0) {
      ++i;
      continue;
    }
    if (auto found = check(i)) return found;
    i += length;
    start = i;
  }
  // The last line may have no break after it.
  return check(output.size());
}

}  // namespace velmora::mac::ServerStartMemoryPreference
