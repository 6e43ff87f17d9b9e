#pragma once
// The steps of the native Studio proof (native_studio.hpp), each usable and testable alone.
//
// Linux: the kernel's record of a launch comes from /proc/<pid>/status (real, effective and
// saved uid), stat (start time), exe, cmdline and environ. The argument area that the parser
// reads is rebuilt from them in the kernel's procargs layout: the argument count (32-bit
// little-endian), the executable path and a NUL, the arguments, the initial environment and
// an empty string.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/native_studio_profile.hpp"

namespace velmora::ide::native_studio {

// The one product-info.json launch entry the proof accepts: the bundle's own launcher layout on
// this host's architecture.
inline constexpr std::string_view kNativeLaunchOs = "macOS";
std::string_view native_launch_arch() noexcept;

struct NativeLaunchObservation {
  std::filesystem::path executable_path;  // valid UTF-8, shorter than 4096 bytes
  std::vector<std::string> arguments;     // exactly two
  std::filesystem::path idea_properties_path;
  std::uint64_t start_time_ms = 0;
  std::uint32_t uid = 0;  // the observer's effective uid, which the process's real, effective and saved uids equal

  // Paths component by component, arguments byte for byte.
  friend bool operator==(const NativeLaunchObservation& a, const NativeLaunchObservation& b);
};

struct NativeProcargs {
  std::vector<std::string> arguments;  // exactly two
  std::string idea_properties;
};

// The launch of `pid` as the kernel records it; nothing when the pid is above 2^31 - 1, the
// process is gone or unreadable, runs as another user (any of its real, effective or saved
// uids differs from ours), or its record, executable path or argument area is out of bounds.
std::optional<NativeLaunchObservation> observe_native_launch(std::uint32_t pid);

// An argument area: more than 3 and at most 1 MiB bytes, argument count exactly 2, the
// executable path skipped with its NUL padding, two non-empty UTF-8 arguments without control
// characters, then NUL-terminated environment strings up to an empty one, with exactly one
// non-empty, control-free "IDEA_PROPERTIES=" value. Nothing otherwise.
std::optional<NativeProcargs> parse_native_procargs2(std::string_view area);

// The app bundle of a launcher: `executable` is a file named "idea" in "<X>.app/Contents/MacOS"
// whose bundle's Contents/Resources/product-info.json (a regular file of at most 128 KiB,
// unchanged while read) names product "IU" or "IC" and has exactly one launch entry for this
// os and architecture whose launcherPath resolves to `executable`. Nothing otherwise.
std::optional<std::filesystem::path> validated_native_app(const std::filesystem::path& executable);

// Device, inode, mode, file type, link count, owner, group, size, and modification and status
// change times (to the nanosecond) all agree.
bool same_file_snapshot(const struct stat& a, const struct stat& b) noexcept;

// The canonical directory a Studio properties key names, when it lies under `root`. The profile
// ownership check below this module needs it too, so it lives in ide_runtime.
using ide_runtime::owned_profile_directory;

}  // namespace velmora::ide::native_studio
