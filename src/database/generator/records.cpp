/*
 * Turns a generator's report into the text shown to the user, passing the output path through
 * paths::display and copying the other fields as they stand.
 */
#include "database/generator/records.hpp"

#include <fmt/format.h>

#include "paths/display.hpp"

namespace velmora::database::generator {

std::string rules_source_text(std::filesystem::path path) { return paths::display(path); }

std::string render_generator_report(std::string_view label, const CleanupSqlGeneratorReport& report) {
  std::string out = fmt::format("{}: {}\n", label, paths::display(report.output_path));
  out += fmt::format("Root table: {}\n", report.root_table);
  out += fmt::format("Snapshot source: {}\n", report.snapshot_source);
  out += fmt::format("Rules source: {}\n", report.rules_source);
  // Without warnings the heading is dropped as well, and the text ends after the rules line.
  if (!report.warnings.empty()) {
    out += "Warnings:\n";
    for (const auto& warning : report.warnings) out += fmt::format("- {}\n", warning);
  }
  return out;
}

}  // namespace velmora::database::generator
