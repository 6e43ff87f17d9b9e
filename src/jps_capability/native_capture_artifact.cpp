#include "jps_capability/native_capture_artifact.hpp"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "digest/sha256.hpp"
#include "jps_capability/controller_cache_files.hpp"
#include "jps_state/private_files.hpp"

namespace velmora::headless_jps::native_capture_artifact {
namespace {

constexpr unsigned kSharedObject = ET_DYN;

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "no native capture machine for this architecture"
#endif

VelmoraError artifact_failure(std::string text) { return VelmoraError::message(std::move(text)); }

}  // namespace

// The image never changes while the engine runs: hashed once, not at every verification.
std::string digest() {
  static const std::string value = digest::sha256_hex(embedded_image());
  return value;
}

Result<std::uint32_t> word(std::string_view image, std::size_t offset) {
  if (offset > image.size() || image.size() - offset < 4) {
    return artifact_failure("native capture Mach-O header is truncated");
  }
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(image[offset + static_cast<std::size_t>(i)]);
  return value;
}

Status validate_signed_image(std::string_view image, unsigned file_type) {
  Elf64_Ehdr header{};
  if (image.size() >= sizeof header) std::memcpy(&header, image.data(), sizeof header);
  if (image.size() < sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != file_type || header.e_machine != kMachine) {
    return artifact_failure("native artifact is not the required app-architecture bounded Mach-O type");
  }
  // The program headers play the load commands' part: inside the image, a sane count, and one
  // dynamic segment, without which nothing can be bound.
  const std::uint64_t table_bytes = static_cast<std::uint64_t>(header.e_phnum) * header.e_phentsize;
  if (header.e_phoff > image.size() || table_bytes > image.size() - header.e_phoff) {
    return artifact_failure("native capture load commands overflow");
  }
  if (header.e_phnum < 1 || header.e_phnum > 4096 || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return artifact_failure("native capture load command count is invalid");
  }
  bool dynamic = false;
  for (std::uint16_t index = 0; index < header.e_phnum; ++index) {
    Elf64_Phdr segment{};
    std::memcpy(&segment, image.data() + header.e_phoff + index * sizeof segment, sizeof segment);
    if (segment.p_offset > image.size() || segment.p_filesz > image.size() - segment.p_offset) {
      return artifact_failure("native capture load command has invalid bounds");
    }
    dynamic = dynamic || segment.p_type == PT_DYNAMIC;
  }
  if (!dynamic) return artifact_failure("native capture signature is missing");
  return ok();
}

Status publish(const std::filesystem::path& cache_directory) {
  TRY(validate_signed_image(embedded_image(), kSharedObject));
  const std::filesystem::path path = cache_directory / std::string(FILE_NAME);
  platform::UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return artifact_failure(fmt::format("cannot create private native capture artifact: {}", os_error_text(errno)));
  const std::string_view image = embedded_image();
  std::size_t written = 0;
  while (written < image.size()) {
    const ssize_t n = ::write(fd.get(), image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return artifact_failure(fmt::format("cannot publish native capture artifact: {}", os_error_text(errno)));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    return artifact_failure(fmt::format("cannot publish native capture artifact: {}", os_error_text(errno)));
  }
  return validate_private_open_file(fd.get(), path, "native capture artifact");
}

Result<platform::UniqueFd> open_verified(const std::filesystem::path& cache_directory) {
  TRY(validate_controller_cache_directory(cache_directory));
  TRY(validate_signed_image(embedded_image(), kSharedObject));
  const std::filesystem::path path = cache_directory / std::string(FILE_NAME);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return artifact_failure(fmt::format("cannot open private native capture artifact: {}", os_error_text(errno)));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return artifact_failure(os_error_text(errno));
  TRY(validate_private_open_file(status, path, "native capture artifact"));
  const std::string_view image = embedded_image();
  if (static_cast<std::uint64_t>(status.st_size) != image.size()) {
    return artifact_failure("native capture artifact size changed");
  }
  std::string bytes(image.size() + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return artifact_failure(fmt::format("cannot read native capture artifact: {}", os_error_text(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != image.size() || std::string_view(bytes.data(), got) != image) {
    return artifact_failure("native capture artifact does not match this helper");
  }
  TRY(validate_private_open_file(fd.get(), path, "native capture artifact"));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return artifact_failure(os_error_text(errno));
  return fd;
}

}  // namespace velmora::headless_jps::native_capture_artifact
