/*
 * Extracts the resident and peak memory of a process from its status text. The parser goes through
 * the lines, picks the target field by prefix and converts the value to bytes, skipping other
 * lines. A counter whose line is absent just stays empty, but one malformed counter voids the
 * whole result, which the reader reports as invalid data.
 */
#include "platform/proc_status.hpp"

#include <string>
#include <string_view>

#include "platform/proc_file.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {

namespace {

// "VmRSS:\t   1234 kB" -> bytes. Nothing when malformed or too large.
std::optional<std::uint64_t> kib_value(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const auto kib = text::take_decimal<std::uint64_t>(rest);
  // What follows the number must be exactly " kB", so a missing unit, another unit or trailing
  // text is refused.
  if (!kib || rest != " kB") return std::nullopt;
  std::uint64_t bytes = 0;
  // 1234 kB become 1'263'616 bytes; from 2^54 kB on the product no longer fits 64 bits.
  if (__builtin_mul_overflow(*kib, std::uint64_t{1024}, &bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<ProcMemory> parse_proc_memory(std::string_view text) {
  ProcMemory memory;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    std::optional<std::uint64_t>* target = nullptr;
    std::string_view value;
    if (line.starts_with("VmRSS:")) {
      target = &memory.resident_bytes;
      value = line.substr(6);
    } else if (line.starts_with("VmHWM:")) {
      target = &memory.peak_resident_bytes;
      value = line.substr(6);
    } else {
      continue;
    }
    *target = kib_value(value);
    if (!*target) return std::nullopt;
  }
  return memory;
}

Result<std::optional<ProcMemory>> read_proc_memory(pid_t pid) {
  if (pid <= 0) return std::optional<ProcMemory>();
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  auto text = TRY(read_proc_file(path, 64 * 1024));
  if (!text || text->empty()) return std::optional<ProcMemory>();
  auto memory = parse_proc_memory(*text);
  if (!memory) return IoError::custom(IoKind::invalid_data, "unreadable memory counter in " + path);
  return memory;
}

}  // namespace velmora::platform
