/*
 * Turns a pid into a text that names one run of a process. The pid's stat record and the boot id
 * give a raw start identity, and a SHA-256 over the pid and that identity gives the id. A stage
 * that finds nothing returns nullopt, which the later ones pass on.
 */
#include "platform/process_instance_id.hpp"

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "platform/proc_clock.hpp"

namespace velmora::platform {

namespace {
constexpr std::string_view domain_tag = "velmora/process-instance/v1";
}  // namespace

std::string opaque_process_instance_id(std::uint32_t pid, std::string_view raw_start_identity) {
  std::string message;
  message.reserve(domain_tag.size() + 6 + raw_start_identity.size());
  message.append(domain_tag);
  message.push_back('\0');
  // Shifting writes the high byte first on any host: pid 4660 (0x1234) becomes 00 00 12 34.
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((pid >> shift) & 0xFF));
  message.push_back('\0');
  message.append(raw_start_identity);

  return digest::sha256_hex(message);
}

std::optional<std::string> raw_start_identity(const ProcStat& stat) { return raw_start_identity(stat.start_ticks); }

std::optional<std::string> raw_start_identity(std::uint64_t start_ticks) {
  if (start_ticks == 0) return std::nullopt;
  const auto boot = boot_id();
  if (!boot) return std::nullopt;
  return fmt::format("linux:{}:{}", *boot, start_ticks);
}

std::optional<std::string> current_raw_process_identity(std::int32_t pid) {
  if (pid < 0) return std::nullopt;
  const auto stat = read_proc_stat(pid);
  if (!stat || !*stat) return std::nullopt;
  return raw_start_identity(**stat);
}

std::optional<std::string> current_process_instance_id(std::int32_t pid) {
  auto raw = current_raw_process_identity(pid);
  if (!raw) return std::nullopt;
  // The cast cannot wrap, since a negative pid has already given nullopt.
  return opaque_process_instance_id(static_cast<std::uint32_t>(pid), *raw);
}

}  // namespace velmora::platform
