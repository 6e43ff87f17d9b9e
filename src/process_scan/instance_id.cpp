#include "process_scan/instance_id.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <fmt/format.h>

#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"

namespace velmora::process_scan {

namespace {
constexpr std::string_view domain_tag = "velmora/process-instance/v1";
}  // namespace

std::string opaque_process_instance_id(std::uint32_t pid, std::string_view raw_start_identity) {
  std::string message;
  message.reserve(domain_tag.size() + 6 + raw_start_identity.size());
  message.append(domain_tag);
  message.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((pid >> shift) & 0xFF));
  message.push_back('\0');
  message.append(raw_start_identity);

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 of an in-memory buffer only fails when the library itself is broken.
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    std::abort();
  }
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

std::optional<std::string> current_raw_process_identity(std::int32_t pid) {
  if (pid < 0) return std::nullopt;
  const auto stat = platform::read_proc_stat(pid);
  if (!stat || !*stat || (*stat)->start_ticks == 0) return std::nullopt;
  const auto boot = platform::boot_id();
  if (!boot) return std::nullopt;
  return fmt::format("linux:{}:{}", *boot, (*stat)->start_ticks);
}

std::optional<std::string> current_process_instance_id(std::int32_t pid) {
  auto raw = current_raw_process_identity(pid);
  if (!raw) return std::nullopt;
  return opaque_process_instance_id(static_cast<std::uint32_t>(pid), *raw);
}

}  // namespace velmora::process_scan
