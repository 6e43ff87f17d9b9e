#pragma once
// The private ChromeDriver cache: owner-only directories, SHA-256 pins of buffers and open files,
// opening a cached binary so that the descriptor provably is the named, private, pinned file, and
// publishing a new binary without ever replacing an entry. Races with other processes are
// detected (create-new names, a hard link that cannot replace, device/inode/size comparisons
// before and after each read), not prevented. Nothing here deletes an entry. Blocking file calls
// on the caller's thread; every text quoted in the comments is a Message error, a failed system
// call the Io error.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::webdriver {

// A cached binary has 1 to 64 MiB.
inline constexpr std::uint64_t kMaxChromeDriverBinaryBytes = 67'108'864;

// The absolute, normalized root (relative paths against the working directory; the nearest
// existing ancestor canonicalized, the missing names appended). Creates nothing. "/", a ".."
// component: "ChromeDriver cache root `{}` is not a normalized non-root path"; a link: "... must
// not be a symlink"; an ancestor that is not a directory: "ChromeDriver cache ancestor `{}` is
// not a regular directory".
Result<std::filesystem::path> normalize_cache_root_path(const std::filesystem::path& root);

// Opens the directory without following a link, requires the current user as owner, sets 0700
// and proves the path still names it.
Status ensure_private_directory(const std::filesystem::path& path);
// Creates the missing components (each made private at once), then makes `path` private.
Status ensure_private_directory_tree(const std::filesystem::path& path);

// `label` is "ChromeDriver archive" or "ChromeDriver binary"; a malformed pin is "ChromeDriver
// {archive|binary} SHA-256 pin is malformed", a mismatch "{label} failed SHA-256 verification".
Status verify_sha256(std::string_view bytes, std::string_view pin, std::string_view label);
// Streams the whole file through SHA-256 and checks that it did not change meanwhile.
Status verify_open_binary(int fd, std::string_view pin, const std::filesystem::path& path);
Status validate_open_binary_metadata(int fd, const std::filesystem::path& path);
Status verify_named_file_identity(const std::filesystem::path& path, int fd, std::uint64_t dev, std::uint64_t ino);

// The cached binary, opened, checked twice around a chmod to 0700, positioned at offset 0.
Result<platform::UniqueFd> open_verified_chromedriver_binary(const std::filesystem::path& path, std::string_view pin);
Status verify_chromedriver_binary(const std::filesystem::path& path, std::string_view pin);

// Publishes verified bytes under `destination` through a private staging file and a hard link;
// an existing destination is never replaced ("ChromeDriver cache entry `{}` appeared before
// publication").
Status publish_verified_binary(const std::filesystem::path& destination, std::string_view bytes, std::string_view pin);

// Whether the text is exactly 64 hexadecimal characters (either case).
bool is_sha256_pin(std::string_view pin) noexcept;

}  // namespace velmora::webdriver
