/*
 * Finds a process's effective uid by scanning its status text up to the first line that starts
 * with "Uid:" and taking the second number there. A process that is gone gives no value, while a
 * missing or malformed line is an error.
 */
#include "platform/proc_owner.hpp"

#include <string>
#include <string_view>

#include "platform/proc_file.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {

namespace {

// "Uid:\t{real}\t{effective}\t{saved}\t{fs}": the second number.
std::optional<uid_t> effective_uid_field(std::string_view rest) {
  for (int field = 0; field < 2; ++field) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Takes the digits off the front of rest, so the next round starts at the tab behind them:
    // with real uid 1000 and effective uid 0, the first round takes 1000 and the second returns 0.
    const auto value = text::take_decimal<uid_t>(rest);
    if (!value) return std::nullopt;
    if (field == 1) return value;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<uid_t>> read_proc_effective_uid(pid_t pid) {
  if (pid <= 0) return std::optional<uid_t>();
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  auto text = TRY(read_proc_file(path, 64 * 1024));
  if (!text || text->empty()) return std::optional<uid_t>();

  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (!line.starts_with("Uid:")) continue;
    if (auto uid = effective_uid_field(line.substr(4))) return std::optional<uid_t>(*uid);
    break;
  }
  return IoError::custom(IoKind::invalid_data, "unreadable Uid line in " + path);
}

}  // namespace velmora::platform
