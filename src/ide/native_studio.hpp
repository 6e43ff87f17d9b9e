#pragma once
// The proof that a process is a project's native Studio, as the native Studio probe gives it,
// and the probe's call shape. Callers receive the probe as a value so that the scan can run with
// whichever probe the engine wires in.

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
};

// pid, executable path and command line in; a proof or none, never an error.
using Probe =
    std::function<std::optional<NativeStudioProof>(std::uint32_t pid, std::string_view executable,
                                                   std::string_view command_line)>;

}  // namespace velmora::ide::native_studio
