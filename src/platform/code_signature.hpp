#pragma once
// The code-signing stand-in: what the engine can prove on Linux about the running native app.
//
// macOS checks a running process against a designated requirement (an Apple-anchored Developer ID
// signature with the app's identifier). Here the running executable must sit in an app bundle
// as the build assembles it:
//   {bundle}.app/Contents/MacOS/{executable}       the running image (same device and inode)
//   {bundle}.app/Contents/Info.json                CFBundleIdentifier and CFBundleExecutable
//   {bundle}.app/Contents/_CodeSignature/CodeResources.json
//                                                  {"executable_sha256": "<64 hex>"} written at
//                                                  assembly
// every file and directory of that chain owned by root or the effective user, none of them a
// symbolic link or writable by group or others, and the SHA-256 of the running image equal to
// the recorded one. This is tamper evidence against other users, not a boundary against the
// user's own processes (which can rewrite both the executable and its record).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The executable path of a running process (the link /proc/<pid>/exe), as raw bytes; nothing
// when it cannot be read.
std::optional<std::string> process_executable_path(std::int32_t pid);

enum class CodeSignatureCheck : std::uint8_t {
  valid,
  unavailable,  // the process or its image cannot be examined
  invalid,      // the image does not satisfy the requirement
};

// Checks the running process `pid` against the bundle requirement above, with the bundle
// identifier and executable name it must carry. Blocks in file reads: the whole executable is
// hashed the first time, and again only after its size or change times moved (a digest memo of the
// process, behind a mutex; any thread).
CodeSignatureCheck check_running_code_signature(std::int32_t pid, std::string_view bundle_identifier,
                                                std::string_view executable_name);

// Where the assembly records the executable's digest, relative to the bundle's Contents.
inline constexpr std::string_view kBundleSealPath = "_CodeSignature/CodeResources.json";

}  // namespace velmora::platform
