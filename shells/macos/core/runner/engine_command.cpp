/*
 * Turns engine results and failures into text, and general errors into platform errors. Describing
 * a failure takes two visits: the outer one picks the kind of call failure, and for an engine
 * command error an inner one picks the case.
 */
#include "runner/engine_command.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace velmora::mac {

// If standard error holds "warn" and standard output "ok", each ending in a line feed, the result
// is two lines with no line feed at the end. If standard error is blank, it is just "ok".
std::string EngineCommandResult::combinedOutput() const {
  std::string out;
  for (std::string_view piece : {text::trim(stderr), text::trim(stdout)}) {
    if (piece.empty()) continue;
    if (!out.empty()) out += '\n';
    out += piece;
  }
  return out;
}

// An I/O error passes through whole, which keeps the os_errno that PlatformError compares. Other
// errors keep only their text, under the kind other.
PlatformError platformError(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return PlatformError{io->error};
  return PlatformError{IoError::custom(IoKind::other, error.text())};
}

std::string describe(const EngineCallError& error) {
  // Each alternative of EngineCallError needs an overload here, or the visit does not compile.
  struct Describe {
    std::string operator()(const EngineCommandError& e) const {
      return std::visit(
          [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, EngineCommandError::BinaryNotFound>) {
              return c.message;
            } else if constexpr (std::is_same_v<C, EngineCommandError::BinaryNotExecutable>) {
              return fmt::format("The engine at {} is not an executable file.", c.path);
            } else if constexpr (std::is_same_v<C, EngineCommandError::InvalidWorkingDirectory>) {
              return fmt::format("The working directory {} does not exist.", c.path);
            } else if constexpr (std::is_same_v<C, EngineCommandError::InvalidCooperativeCancellationFile>) {
              return fmt::format("The cancel file location {} cannot be used.", c.location);
            } else if constexpr (std::is_same_v<C, EngineCommandError::StandardInputWriteFailed>) {
              return fmt::format("Writing the engine's input failed: {}", c.description);
            } else if constexpr (std::is_same_v<C, EngineCommandError::NonZeroExit>) {
              // EngineCommandRunner::run fills this field with both outputs joined, runStreaming
              // with the tail of standard error alone. The status is named only when the field is
              // blank.
              const auto text = text::trim(c.stderr);
              return text.empty() ? fmt::format("The engine exited with status {}.", c.status) : std::string(text);
            } else {
              // Reached by TimedOut, the one case not tested above; a new case needs its own
              // branch, or it would get this text.
              return "The engine did not finish in time.";
            }
          },
          e.value);
    }
    std::string operator()(const CancellationError&) const { return "The engine run was cancelled."; }
    std::string operator()(const PlatformError& e) const { return e.error.text(); }
    std::string operator()(const DecodingError& e) const {
      return "The engine's report could not be read: " + e.description;
    }
    std::string operator()(const ProcessScannerClientInputError& e) const { return e.message; }
    std::string operator()(IdeaBuildMonitorBatchError e) const {
      return e == IdeaBuildMonitorBatchError::invalidRequest ? "The build monitor request is invalid."
                                                             : "The build monitor targets are too large.";
    }
  };
  return std::visit(Describe{}, error);
}

}  // namespace velmora::mac
