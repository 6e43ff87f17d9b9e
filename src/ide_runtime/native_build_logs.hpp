#pragma once
// Cursors on Studio's IDE log and build log taken before a native build is forwarded, and the
// text each log gained since, read only when the file is provably the same one, untouched in
// the 4 KiB before the cursor and grown by at most 8 MiB. Any doubt (or I/O error) is "absent",
// never a wrong text.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::ide_runtime {

struct NativeBuildLogCursor {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t end = 0;
  std::uint64_t window_start = 0;
  std::string window_digest;  // SHA-256 (hex) of the bytes from window_start to end
};

struct NativeBuildLogCursors {
  NativeBuildLogCursor idea_log;
  NativeBuildLogCursor build_log;
};

struct NativeBuildLogAppend {
  std::string idea_log;
  std::string build_log;
};

// The logs below root/.idea/settings/system/log: "idea.log" and "build-log/build.log".
std::optional<NativeBuildLogCursors> capture_native_build_log_cursors(const std::filesystem::path& project_root);
std::optional<NativeBuildLogCursor> capture_native_build_log_cursor(const std::filesystem::path& path);
std::optional<NativeBuildLogAppend> read_native_build_log_append(const NativeBuildLogCursors& cursors);
std::optional<std::string> read_native_build_log_cursor_append(const NativeBuildLogCursor& cursor);

}  // namespace velmora::ide_runtime
