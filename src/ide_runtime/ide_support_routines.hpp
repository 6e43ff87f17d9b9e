#pragma once
// Small routines the Studio-facing code shares: the one-line summary of a finished command for
// error messages, the exit-status text, the lookup of an object-runtime class (the macOS
// application objects; this system has no such runtime) and the escaping of an XML attribute
// value. Pure apart from the class lookup, which never succeeds here.

#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// "exit status: N" for a normal exit, "signal: N (SIGNAME)" for a signal, from a raw wait status.
std::string exit_status_text(int raw_wait_status);

// "status {exit status text}; {text}": the trimmed standard output followed by the trimmed
// standard error (lossy UTF-8), trimmed again and cut to 1000 characters, or "no output".
std::string command_output_summary(int raw_wait_status, std::string_view stdout_bytes, std::string_view stderr_bytes);

// An opaque handle of the object runtime's class.
struct ObjcClassHandle {
  const void* pointer = nullptr;
};
// Fails with "invalid Objective-C class name `{}`" for a name holding NUL, else with
// "Objective-C class `{}` is unavailable": no object runtime exists on this system.
[[nodiscard]] Result<ObjcClassHandle> objc_class(std::string_view name);

}  // namespace velmora::ide_runtime
