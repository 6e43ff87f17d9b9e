#pragma once
// One Java launcher argument file (@argfile): its bounded, identity-checked read and its
// token grammar. Failures are the launcher-expansion messages, without operating-system
// detail.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::process_scan {

inline constexpr std::size_t kJavaArgfileTokenLimit = 8192;

// True when the path (lossily decoded, ASCII-lowercased) names something that may belong to
// a Zedorizid server ("zedorizid", "policycenter", "velmora", "runserver", ...).
bool java_argfile_path_is_potentially_zedorizid(std::string_view path);

// Both records describe the same regular file (device and inode), owned by the effective
// user, writable by neither group nor others, with exactly one hard link.
bool java_argfile_metadata_is_private_and_same_file(const struct stat& a, const struct stat& b) noexcept;

struct JavaArgfileContent {
  std::string bytes;
  std::uint64_t modified_unix_ms = 0;  // nanoseconds since the epoch / 1e6, rounded up, saturating
};

// Reads the argfile at an absolute path, at most `remaining_budget` bytes, and checks that
// the bytes are exactly those of one private regular file that did not change while read
// (path and descriptor status before and after). A symbolic link is refused. Blocks on the
// file system only; the descriptor is closed on every path.
std::expected<JavaArgfileContent, std::string> read_bounded_java_argfile(const std::string& path,
                                                                         std::size_t remaining_budget);

// Splits argfile content into arguments with the launcher's grammar: white space (space,
// tab, LF, FF, CR) separates, "#" starts a comment up to the line end, double or single
// quotes group (a line end inside quotes ends the token), backslash escapes inside quotes
// ("\n", "\r", "\t", "\f", a line continuation, or the byte itself). Each token is decoded
// lossily as UTF-8. Fails on more than 8,192 tokens or a backslash at the very end.
std::expected<std::vector<std::string>, std::string> tokenize_java_argfile(std::string_view content);

}  // namespace velmora::process_scan
