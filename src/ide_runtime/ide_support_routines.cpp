// Command summaries, exit-status texts, object-runtime class lookup and XML attribute escaping.

#include "ide_runtime/ide_support_routines.hpp"

#include <string.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "text/text.hpp"

namespace velmora::ide_runtime {

std::string exit_status_text(int raw_wait_status) {
  // WTERMSIG gives a meaningful number only after WIFSIGNALED has answered true, so this test
  // comes before it.
  if (WIFSIGNALED(raw_wait_status)) {
    const int signal = WTERMSIG(raw_wait_status);
    const char* name = ::sigabbrev_np(signal);
    // A number without a known abbreviation yields null and is shown alone; otherwise 15 becomes
    // "signal: 15 (SIGTERM)".
    if (name == nullptr) return fmt::format("signal: {}", signal);
    return fmt::format("signal: {} (SIG{})", signal, name);
  }
  return fmt::format("exit status: {}", WEXITSTATUS(raw_wait_status));
}

std::string command_output_summary(int raw_wait_status, std::string_view stdout_bytes, std::string_view stderr_bytes) {
  const std::string out = text::lossy_utf8(stdout_bytes);
  const std::string err = text::lossy_utf8(stderr_bytes);
  std::string joined(text::trim(out));
  joined += text::trim(err);
  std::string_view body = text::trim(joined);
  std::string shown;
  if (body.empty()) {
    shown = "no output";
  } else {
    std::size_t characters = 0;
    std::size_t end = 0;
    // The cut counts decoded characters, not bytes: 1000 two-byte characters are kept whole at
    // 2000 bytes, and the cut falls between characters.
    while (end < body.size() && characters < 1000) {
      char32_t code_point = 0;
      const std::size_t length = text::decode_one(body.substr(end), &code_point);
      // A decode length of zero still moves one byte forward; without that the same position would
      // be decoded repeatedly until the count ran out.
      end += length == 0 ? 1 : length;
      ++characters;
    }
    shown = std::string(body.substr(0, end));
  }
  return fmt::format("status {}; {}", exit_status_text(raw_wait_status), shown);
}

Result<ObjcClassHandle> objc_class(std::string_view name) {
  // A string_view can carry an embedded NUL, so the name is checked for one first and gets its own
  // message.
  if (name.find('\0') != std::string_view::npos) {
    return VelmoraError::message(fmt::format("invalid Objective-C class name `{}`", name));
  }
  return VelmoraError::message(fmt::format("Objective-C class `{}` is unavailable", name));
}

}  // namespace velmora::ide_runtime
