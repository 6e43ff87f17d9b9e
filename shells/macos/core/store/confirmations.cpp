/*
 * Builds the texts of a plain alert and of the questions asked before a clone, a database restore
 * and an SQL run. The restore and SQL questions are gathered as a list of lines and joined once at
 * the end, so an empty entry in the list becomes a blank line in the text. Values are shown as the
 * confirmation carries them, so a question is only as current as the report or plan inside it.
 */
#include "store/confirmations.hpp"

#include <vector>

#include "support/uuid.hpp"

namespace velmora::mac {

namespace {
// The line feed goes between entries and not after the last: "a", "" and "b" give a, a blank line
// and b, and an empty list gives an empty text.
std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}
}  // namespace

// The initialiser is positional, so a field added or moved in the struct must be matched here.
ServerActionSafetyAlert ServerActionSafetyAlert::plain(std::string title, std::string message) {
  return ServerActionSafetyAlert{makeUUID(), std::move(title), std::move(message), std::nullopt, false};
}

std::string ProjectCloneConfirmation::message() const {
  return "This clone is estimated to copy " + estimatedCloneSize + " and leave about " + estimatedFreeAfterClone +
         " free, which is within the " + std::to_string(warningThresholdGib) + " GiB critical band.";
}

std::string databaseRestoreConfirmationMessage(const DatabaseRestoreConfirmation& confirmation) {
  const auto& report = confirmation.report;
  std::vector<std::string> lines{
      "Project: " + confirmation.projectName,
      "Application: " + report.applicationName,
      "Environment: " + report.environment,
      std::string("Backend: ") + (report.backend == DatabaseRestoreBackend::sqlServer ? "MSSQL" : "H2"),
      "Target: " + report.targetLabel,
      "Backup: " + report.backupPath,
      "",
      "The selected local database will be replaced only after Engine repeats all safety checks."};
  // The empty entry sets the warnings apart from the question; two warnings make 8 + 1 + 2 = 11
  // lines.
  if (!report.warnings.empty()) {
    lines.emplace_back();
    for (const auto& warning : report.warnings) lines.push_back("Warning: " + warning);
  }
  return joinedLines(lines);
}

std::string sqlApplyConfirmationMessage(const SQLApplyConfirmation& confirmation) {
  const auto& plan = confirmation.plan;
  std::vector<std::string> lines{"Project: " + confirmation.ide.displayName(), "Application: " + plan.applicationName,
                                 "Environment: " + plan.environment};
  const auto scripts = "Scripts: " + std::to_string(plan.scripts.size());
  const auto approval = "Approval: " + plan.approvalDigest;
  // The presence of `h2` alone picks the variant. The 3 lines above plus 10 here make the 13 of an
  // H2 plan, plus 8 in the other branch the 11 of an SQL Server plan.
  if (plan.h2) {
    const auto& h2 = *plan.h2;
    lines.insert(lines.end(),
                 {"H2 database: " + h2.database.canonicalPath, "Database SHA-256: " + h2.database.sha256,
                  "Java: " + h2.java.canonicalPath, "Java SHA-256: " + h2.java.sha256,
                  "H2 JAR: " + h2.jar.canonicalPath, "H2 JAR SHA-256: " + h2.jar.sha256, scripts, approval, "",
                  "The complete approved bundle will be streamed to one cancellable local H2 RunScript "
                  "process."});
  } else {
    lines.insert(lines.end(),
                 {"Target: " + plan.target.host + ":" + std::to_string(plan.target.port) + "/" + plan.target.database,
                  "TLS: encrypted with certificate verification", "SQL client: " + plan.executor.canonicalPath,
                  "SQL client SHA-256: " + plan.executor.sha256, scripts, approval, "",
                  "Only the immutable reviewed snapshot identified above will be sent to SQL Server."});
  }
  return joinedLines(lines);
}

std::string sqlApplyConfirmationButtonTitle(const SQLApplyConfirmation& confirmation) {
  return "Run " + std::to_string(confirmation.plan.scripts.size()) + " SQL Scripts";
}

}  // namespace velmora::mac
