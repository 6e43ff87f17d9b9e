#pragma once
// `monitor-ide`: follows the project's IDE and JPS processes, one discovery every 750 ms, and
// once the last IDE of the project has exited reconciles its logging files (logging_plan). Prints
// nothing. Blocks the calling thread until `interrupt` fires (success) or a discovery or the
// plan's application fails (that error).

#include <chrono>
#include <filesystem>

#include "error/result.hpp"
#include "rt/wait.hpp"

namespace velmora::ide {

inline constexpr std::chrono::milliseconds kIdeMonitorInterval{750};

[[nodiscard]] Status monitor(const std::filesystem::path& project_root, const rt::Interrupt& interrupt);

}  // namespace velmora::ide
