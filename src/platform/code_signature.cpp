/*
 * Decides whether a running process is the named executable of an .app bundle whose recorded
 * SHA-256 matches the image being run. The check opens the image through /proc, then compares the
 * path's layout, the file on disk, the bundle's directories and two JSON records before it hashes.
 * Failing to inspect the process gives unavailable, while a mismatch or an unacceptable bundle
 * file gives invalid. Digests are kept in a process-wide map behind a mutex, so repeated checks of
 * an unchanged image skip the hashing.
 */
#include "platform/code_signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "digest/sha256_hasher.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::platform {
namespace {

// Upper bound on what read_trusted_record loads into memory; a larger file is refused, not cut
// short.
constexpr std::size_t kRecordLimit = 64 * 1024;

// Owned by root or the effective user and writable by neither group nor others.
bool trusted_owner_and_mode(const struct stat& st) {
  const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// lstat does not follow a link in the last component, so a symbolic link to a directory is
// refused.
bool trusted_directory(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && trusted_owner_and_mode(st);
}

// A small trusted regular file, whole; nothing when it is not one.
std::optional<std::string> read_trusted_record(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a link as the last component, and the checks use fstat on the open
  // descriptor, so they describe the same file that is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted_owner_and_mode(st) ||
      static_cast<std::uint64_t>(st.st_size) > kRecordLimit) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    // End of file before st_size bytes means the file shrank after fstat; a partial record is
    // dropped.
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::optional<std::string> json_text(const std::string& bytes, std::string_view key) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // and so gives nothing.
  const auto document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto it = document.find(std::string(key));
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads from the descriptor's current offset, so a whole-file digest needs one that has not been
// read yet.
std::optional<std::string> sha256_of(int fd) {
  digest::Sha256Hasher hasher;
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  return digest::to_hex(hasher.finish());
}

// The digest of an image this process hashed before, kept while the file's size and change times
// stay the same: a write to the file changes its status-change time, so an image is hashed again
// after any change, and a process that checks its parent before every keychain access hashes the
// two executables once.
std::optional<std::string> sha256_of_image(int fd, const struct stat& st) {
  using Key = std::tuple<dev_t, ino_t>;
  using Seen = std::tuple<off_t, long, long, long, long, std::string>;
  static std::mutex mutex;
  static std::map<Key, Seen> seen;
  // Device and inode identify the file whatever path led to it, so a renamed image keeps its
  // entry.
  const Key key{st.st_dev, st.st_ino};
  const auto stamp = std::make_tuple(st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                                     st.st_ctim.tv_nsec);
  {
    // The lock covers only the lookup and is released before hashing, so a large image does not
    // block other threads. Two threads may then hash the same image, and the later one overwrites
    // the entry.
    std::lock_guard guard(mutex);
    if (const auto found = seen.find(key); found != seen.end()) {
      const auto& [size, msec, mnsec, csec, cnsec, digest] = found->second;
      if (std::make_tuple(size, msec, mnsec, csec, cnsec) == stamp) return digest;
    }
  }
  auto digest = sha256_of(fd);
  struct stat after {};
  if (!digest || ::fstat(fd, &after) != 0) return std::nullopt;
  // Changed while it was read: the digest proves nothing about either version.
  if (std::make_tuple(after.st_size, after.st_mtim.tv_sec, after.st_mtim.tv_nsec, after.st_ctim.tv_sec,
                      after.st_ctim.tv_nsec) != stamp) {
    return std::nullopt;
  }
  std::lock_guard guard(mutex);
  seen.insert_or_assign(key, std::tuple_cat(stamp, std::make_tuple(*digest)));
  return digest;
}

}  // namespace

std::optional<std::string> process_executable_path(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buffer{};
  // readlink adds no terminating zero, so the length bounds the string. A full buffer may hold a
  // cut-off path, so 4095 bytes is the longest accepted.
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

CodeSignatureCheck check_running_code_signature(std::int32_t pid, std::string_view bundle_identifier,
                                                std::string_view executable_name) {
  if (pid <= 0) return CodeSignatureCheck::unavailable;
  // The running image itself, whatever its path names now.
  UniqueFd image(::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  const auto path_text = process_executable_path(pid);
  if (!image || !path_text) return CodeSignatureCheck::unavailable;
  struct stat running {};
  if (::fstat(image.get(), &running) != 0) return CodeSignatureCheck::unavailable;

  // For "/opt/X.app/Contents/MacOS/tool" the three parent steps give the MacOS directory, Contents
  // and "/opt/X.app", and the file name must equal executable_name.
  const std::filesystem::path executable(*path_text);
  const std::filesystem::path macos_dir = executable.parent_path();
  const std::filesystem::path contents = macos_dir.parent_path();
  const std::filesystem::path bundle = contents.parent_path();
  if (executable.filename() != executable_name || macos_dir.filename() != "MacOS" ||
      contents.filename() != "Contents" || bundle.extension() != ".app") {
    return CodeSignatureCheck::invalid;
  }
  struct stat on_disk {};
  // If the file at that path was replaced after the process started, its device or inode differs
  // from the running image's, and the records beside it say nothing about that image.
  if (::lstat(executable.c_str(), &on_disk) != 0 || !S_ISREG(on_disk.st_mode) || on_disk.st_dev != running.st_dev ||
      on_disk.st_ino != running.st_ino || !trusted_owner_and_mode(on_disk)) {
    return CodeSignatureCheck::invalid;
  }
  for (const auto& dir : {macos_dir, contents, bundle, contents / "_CodeSignature"}) {
    if (!trusted_directory(dir)) return CodeSignatureCheck::invalid;
  }
  const auto info = read_trusted_record(contents / "Info.json");
  // json_text gives an empty optional for a missing or non-string key, which never equals the
  // expected text, so such a record is refused.
  if (!info || json_text(*info, "CFBundleIdentifier") != bundle_identifier ||
      json_text(*info, "CFBundleExecutable") != executable_name) {
    return CodeSignatureCheck::invalid;
  }
  const auto seal = read_trusted_record(contents / std::string(kBundleSealPath));
  const auto recorded = seal ? json_text(*seal, "executable_sha256") : std::nullopt;
  // Hashes the image opened through /proc, not the path, so the digest belongs to what is running.
  // A failure here is reported as unavailable even when no digest was recorded.
  const auto actual = sha256_of_image(image.get(), running);
  if (!actual) return CodeSignatureCheck::unavailable;
  if (!recorded || *recorded != *actual) return CodeSignatureCheck::invalid;
  return CodeSignatureCheck::valid;
}

}  // namespace velmora::platform
