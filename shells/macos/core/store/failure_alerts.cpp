#include "store/failure_alerts.hpp"

#include <vector>

#include "server_ops/database_restore.hpp"
#include "server_settings/server_start_memory_preference.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

ServerActionSafetyAlert alertFromFailureDetails(CommandFailureDetails details, std::string_view output) {
  ServerActionSafetyAlert alert{makeUUID(), details.title, details.summary, std::nullopt, false};
  alert.showsServerStartMemoryToggle = ServerStartMemoryPreference::blockedStartErrorLine(output).has_value();
  alert.details = std::move(details);
  return alert;
}

bool isConfirmedCommandFailure(const EngineCallError& error) {
  const auto* command = std::get_if<EngineCommandError>(&error);
  return command && (command->as<EngineCommandError::NonZeroExit>() || command->as<EngineCommandError::TimedOut>());
}

ServerActionSafetyAlert commandExecutionFailureAlert(const EngineCallError& error, const std::string& title,
                                                     const std::string& commandName) {
  if (const auto* command = std::get_if<EngineCommandError>(&error)) {
    if (const auto* exit = command->as<EngineCommandError::NonZeroExit>()) {
      return alertFromFailureDetails(CommandFailureDetails::commandFailure(title, commandName, exit->status,
                                                                           databaseRestoreDiagnostics(exit->stderr)),
                                     exit->stderr);
    }
  }
  const std::string text(velmora::text::trim(describe(error)));
  const std::string message = text.empty() ? "No command output was captured." : text;
  CommandFailureDetails details(title, std::nullopt, message,
                                text.empty() ? std::vector<std::string>{} : std::vector{text}, message);
  return ServerActionSafetyAlert{makeUUID(), title, message, std::move(details), false};
}

std::string databaseRestoreDiagnostics(std::string_view output) {
  std::string kept;
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto end = std::min(output.find('\n', start), output.size());
    const auto line = output.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const auto event = DatabaseRestoreProgressEvent::decode(line);
    if (event && event->schemaVersion == DatabaseRestoreProgressEvent::currentSchemaVersion) continue;
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  const std::string trimmed(text::trim(kept));
  return trimmed.empty() ? "No diagnostic output was captured." : trimmed;
}

}  // namespace velmora::mac
