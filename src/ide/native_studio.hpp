#pragma once
// The proof that a process is a project's native Studio, as the native Studio probe gives it,
// and the probe's call shape. Callers receive the probe as a value so that the scan can run with
// whichever probe the engine wires in; `probe` below is the engine's own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ide::native_studio {

struct NativeStudioProof {
  std::uint64_t process_start_time_ms = 0;
  std::filesystem::path app_bundle;
  std::filesystem::path project_root;  // canonical
  std::string instance_id;             // the process instance identifier, 64 lower-case hex digits
  // The proof's properties file is always project_root/.idea/settings/idea.properties.

  friend bool operator==(const NativeStudioProof&, const NativeStudioProof&) = default;
};

// pid, executable path and command line in; a proof or none, never an error.
using Probe = std::function<std::optional<NativeStudioProof>(std::uint32_t pid, std::string_view executable,
                                                             std::string_view command_line)>;

// The native Studio proof of one process: the app bundle's Contents/MacOS/idea started with
// exactly the launcher path and a canonical project root, IDEA_PROPERTIES naming the project's
// .idea/settings/idea.properties, running as this user, its bundle's product-info.json naming
// that launcher, and the project-local command endpoint owned by the process. Only a process
// whose executable's file name is "idea" or whose command line contains
// ".app/Contents/MacOS/idea" is looked at. The launch and the instance id are read before and
// after every file check and must agree, so a pid reused meanwhile is never proved. Nothing
// for anything unproved; never an error, never logged. Blocks on /proc and small file reads
// and on the endpoint owner search (at most 0.75 s).
std::optional<NativeStudioProof> probe(std::uint32_t pid, std::string_view executable, std::string_view command_line);

}  // namespace velmora::ide::native_studio
