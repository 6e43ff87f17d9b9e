#include "platform/posix_acl.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmora::platform {

namespace {

// The kernel's xattr form: a 4-byte version, then 8-byte entries {u16 tag, u16 perm, u32 id}.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01;
constexpr std::uint16_t kGroupObj = 0x04;
constexpr std::uint16_t kOther = 0x20;

// Nothing read (no attribute or no support) is false; a blob other than the three base entries true.
Result<bool> attribute_extends_mode(int fd, const char* name) {
  std::string blob(4 + 8 * 64, '\0');
  for (;;) {
    const ssize_t got = ::fgetxattr(fd, name, blob.data(), blob.size());
    if (got >= 0) {
      blob.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno == ENODATA || errno == EOPNOTSUPP || errno == ENOTSUP) return false;
    if (errno != ERANGE) return VelmoraError::io_errno(errno);
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return VelmoraError::io_errno(errno);
    blob.assign(static_cast<std::size_t>(size) + 8, '\0');
  }
  if (blob.size() < 4 || (blob.size() - 4) % 8 != 0) return true;
  std::uint32_t version = 0;
  std::memcpy(&version, blob.data(), 4);
  if (version != kAclVersion) return true;
  int base = 0;
  for (std::size_t at = 4; at < blob.size(); at += 8) {
    std::uint16_t tag = 0;
    std::memcpy(&tag, blob.data() + at, 2);
    if (tag != kUserObj && tag != kGroupObj && tag != kOther) return true;
    ++base;
  }
  return base > 3;
}

}  // namespace

Result<bool> has_extended_acl(int fd, bool directory) {
  if (TRY(attribute_extends_mode(fd, "system.posix_acl_access"))) return true;
  if (!directory) return false;
  return attribute_extends_mode(fd, "system.posix_acl_default");
}

}  // namespace velmora::platform
