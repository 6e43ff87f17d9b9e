#include "platform/proc_owner.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "platform/proc_file.hpp"

namespace velmora::platform {

namespace {

// "Uid:\t{real}\t{effective}\t{saved}\t{fs}": the second number.
std::optional<uid_t> effective_uid_field(std::string_view rest) {
  for (int field = 0; field < 2; ++field) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data() || value > static_cast<uid_t>(-1)) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (field == 1) return static_cast<uid_t>(value);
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
