// The private ChromeDriver cache files.

#include "webdriver/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "digest/sha256.hpp"
#include "digest/sha256_hasher.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/random.hpp"
#include "platform/write_all.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::webdriver {

namespace {

namespace fs = std::filesystem;

VelmoraError message(std::string text) { return VelmoraError::message(std::move(text)); }

std::string shown(const fs::path& path) { return paths::display(path); }

bool size_in_bound(off_t size) { return size >= 1 && static_cast<std::uint64_t>(size) <= kMaxChromeDriverBinaryBytes; }

// The pin's name in messages for a label.
std::string_view pin_name(std::string_view label) { return label == "ChromeDriver archive" ? "archive" : "binary"; }

Result<struct stat> fstat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

// The parent of a path as the component rules give it; nothing for the root.
std::optional<fs::path> parent_of(const fs::path& path) {
  auto parent = paths::parent(path.native());
  if (!parent) return std::nullopt;
  return fs::path(parent->empty() ? "." : *parent);
}

}  // namespace

bool is_sha256_pin(std::string_view pin) noexcept {
  if (pin.size() != 64) return false;
  for (char c : pin) {
    if (!text::is_ascii_hex_digit(c)) return false;
  }
  return true;
}

Result<fs::path> normalize_cache_root_path(const fs::path& root) {
  fs::path absolute = root;
  if (!paths::is_absolute(root.native())) {
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (ec) return IoError::from_errno(ec.value());
    absolute = cwd / root;
  }
  const auto parts = paths::components(absolute.native());
  bool dotdot = false;
  for (const auto& part : parts) dotdot = dotdot || part.kind == paths::ComponentKind::parent;
  if (dotdot || !paths::file_name(absolute.native())) {
    return message(fmt::format("ChromeDriver cache root `{}` is not a normalized non-root path", shown(root)));
  }
  // Inner "." components carry no meaning: the walk below sees the names only.
  std::vector<paths::Component> kept;
  for (const auto& part : parts) {
    if (part.kind != paths::ComponentKind::current) kept.push_back(part);
  }
  const fs::path normalized = paths::render(kept);
  struct stat st {};
  if (::lstat(normalized.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return message(fmt::format("ChromeDriver cache root `{}` must not be a symlink", shown(normalized)));
  }
  std::vector<std::string> missing;
  fs::path candidate = normalized;
  while (true) {
    if (::lstat(candidate.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return message(fmt::format("ChromeDriver cache ancestor `{}` is not a regular directory", shown(candidate)));
      }
      std::error_code ec;
      fs::path result = fs::canonical(candidate, ec);
      if (ec) return IoError::from_errno(ec.value());
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) result /= *it;
      return result;
    }
    if (errno != ENOENT) return IoError::last();
    const auto name = paths::file_name(candidate.native());
    if (!name) return message("ChromeDriver cache root has no existing directory ancestor");
    missing.emplace_back(*name);
    const auto parent = parent_of(candidate);
    if (!parent) return message("ChromeDriver cache root has no parent directory");
    candidate = *parent;
  }
}

Status ensure_private_directory(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  const auto before = TRY(fstat_of(fd.get()));
  if (!S_ISDIR(before.st_mode) || before.st_uid != ::geteuid()) {
    return message(fmt::format("ChromeDriver cache directory `{}` must be owned by the current user", shown(path)));
  }
  if (::fchmod(fd.get(), 0700) != 0) return IoError::last();
  const auto after = TRY(fstat_of(fd.get()));
  if (after.st_uid != before.st_uid || (after.st_mode & 07777) != 0700) {
    return message(fmt::format("ChromeDriver cache directory `{}` must have mode 0700", shown(path)));
  }
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_dev != after.st_dev ||
      named.st_ino != after.st_ino) {
    return message(fmt::format("ChromeDriver cache directory `{}` changed while it was opened", shown(path)));
  }
  return ok();
}

Status ensure_private_directory_tree(const fs::path& path) {
  std::vector<std::string> missing;
  fs::path existing = path;
  while (true) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) return IoError::last();
    const auto name = paths::file_name(existing.native());
    if (!name) return message(fmt::format("ChromeDriver cache path `{}` has no existing ancestor", shown(path)));
    missing.emplace_back(*name);
    const auto parent = parent_of(existing);
    if (!parent) return message(fmt::format("ChromeDriver cache path `{}` has no parent", shown(path)));
    existing = *parent;
  }
  fs::path current = existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    current /= *it;
    if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST) return IoError::last();
    TRY(ensure_private_directory(current));
  }
  return ensure_private_directory(path);
}

Status verify_sha256(std::string_view bytes, std::string_view pin, std::string_view label) {
  if (!is_sha256_pin(pin)) return message(fmt::format("ChromeDriver {} SHA-256 pin is malformed", pin_name(label)));
  if (!text::ascii_iequals(digest::sha256_hex(bytes), pin)) {
    return message(fmt::format("{} failed SHA-256 verification", label));
  }
  return ok();
}

Status verify_open_binary(int fd, std::string_view pin, const fs::path& path) {
  const auto first = TRY(fstat_of(fd));
  if (!size_in_bound(first.st_size)) {
    return message(fmt::format("ChromeDriver binary `{}` has an unsafe size", shown(path)));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return IoError::last();
  digest::Sha256Hasher hasher;
  std::uint64_t count = 0;
  std::vector<char> buffer(65'536);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    if (count > kMaxChromeDriverBinaryBytes) {
      return message(fmt::format("ChromeDriver binary `{}` exceeded the size limit while hashing", shown(path)));
    }
    hasher.update({buffer.data(), static_cast<std::size_t>(n)});
  }
  const auto second = TRY(fstat_of(fd));
  if (!size_in_bound(second.st_size)) {
    return message(fmt::format("ChromeDriver binary `{}` has an unsafe size", shown(path)));
  }
  if (static_cast<std::uint64_t>(first.st_size) != count || second.st_size != first.st_size ||
      second.st_dev != first.st_dev || second.st_ino != first.st_ino) {
    return message(fmt::format("ChromeDriver binary `{}` changed while it was hashed", shown(path)));
  }
  if (!text::ascii_iequals(digest::to_hex(hasher.finish()), pin)) {
    return message(fmt::format("ChromeDriver binary `{}` failed SHA-256 verification", shown(path)));
  }
  return ok();
}

Status validate_open_binary_metadata(int fd, const fs::path& path) {
  const auto st = TRY(fstat_of(fd));
  if (!size_in_bound(st.st_size)) {
    return message(fmt::format("ChromeDriver binary `{}` has an unsafe size", shown(path)));
  }
  if (!S_ISREG(st.st_mode))
    return message(fmt::format("ChromeDriver cache entry `{}` is not a regular file", shown(path)));
  if (st.st_nlink != 1 || (st.st_mode & 022) != 0 || st.st_uid != ::geteuid()) {
    return message(fmt::format(
        "ChromeDriver cache entry `{}` must be current-user-owned, single-linked, and not group/world writable",
        shown(path)));
  }
  return ok();
}

Status verify_named_file_identity(const fs::path& path, int fd, std::uint64_t dev, std::uint64_t ino) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return IoError::last();
  const auto held = TRY(fstat_of(fd));
  if (!S_ISREG(named.st_mode) || held.st_dev != dev || held.st_ino != ino || named.st_dev != dev ||
      named.st_ino != ino) {
    return message(fmt::format("ChromeDriver cache entry `{}` changed while it was opened", shown(path)));
  }
  return ok();
}

Result<platform::UniqueFd> open_verified_chromedriver_binary(const fs::path& path, std::string_view pin) {
  if (!is_sha256_pin(pin)) return message("ChromeDriver binary SHA-256 pin is malformed");
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    const auto error = IoError::last();
    return message(fmt::format("failed to inspect ChromeDriver cache entry `{}`: {}", shown(path), error.text()));
  }
  if (!S_ISREG(named.st_mode)) {
    return message(fmt::format("ChromeDriver cache entry `{}` must be a regular non-symlink file", shown(path)));
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return IoError::last();
  const auto check = [&]() -> Status {
    TRY(validate_open_binary_metadata(fd.get(), path));
    TRY(verify_named_file_identity(path, fd.get(), named.st_dev, named.st_ino));
    return verify_open_binary(fd.get(), pin, path);
  };
  TRY(check());
  if (::fchmod(fd.get(), 0700) != 0) return IoError::last();
  TRY(check());
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return IoError::last();
  return fd;
}

Status verify_chromedriver_binary(const fs::path& path, std::string_view pin) {
  TRY(open_verified_chromedriver_binary(path, pin));
  return ok();
}

Status publish_verified_binary(const fs::path& destination, std::string_view bytes, std::string_view pin) {
  if (bytes.empty() || bytes.size() > kMaxChromeDriverBinaryBytes) {
    return message("ChromeDriver binary payload has an unsafe size");
  }
  TRY(verify_sha256(bytes, pin, "ChromeDriver binary"));
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) {
    return message(fmt::format("ChromeDriver cache entry `{}` appeared before publication", shown(destination)));
  }
  const auto parent = parent_of(destination);
  if (!parent) return message("ChromeDriver binary has no parent directory");
  TRY(ensure_private_directory(*parent));
  const auto name = paths::file_name(destination.native());
  const std::string final_name = name && text::is_valid_utf8(*name) ? std::string(*name) : "chromedriver";
  fs::path staging;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < 64 && !fd; ++attempt) {
    const auto random = TRY(platform::random_hex(8));
    staging = *parent / fmt::format(".{}.velmora-{}-{}.tmp", final_name, ::getpid(), random);
    fd.reset(::open(staging.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0700));
    if (!fd && errno != EEXIST) return IoError::last();
  }
  if (!fd) return message("could not reserve private ChromeDriver staging file");
  TRY(platform::write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return IoError::last();
  TRY(verify_open_binary(fd.get(), pin, staging));
  fd.reset();
  if (::lstat(destination.c_str(), &st) == 0) {
    return message(fmt::format("ChromeDriver cache entry `{}` appeared during staging", shown(destination)));
  }
  if (::link(staging.c_str(), destination.c_str()) != 0) {
    const auto error = IoError::last();
    ::unlink(staging.c_str());
    return message(fmt::format("failed to publish ChromeDriver without replacement: {}", error.text()));
  }
  if (::unlink(staging.c_str()) != 0) return IoError::last();
  return verify_chromedriver_binary(destination, pin);
}

}  // namespace velmora::webdriver
