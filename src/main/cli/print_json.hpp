#pragma once
// `print_json`: a report as one JSON document on standard output, compact or indented by two
// spaces, followed by one line feed, in one write. A report that cannot be serialised is the
// Json error and nothing is written. Reports convert through their own `to_json` over
// nlohmann::ordered_json.

#include <nlohmann/json.hpp>
#include <string>

#include "cli/output.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// The text of the document with its line feed.
Result<std::string> render_json(const nlohmann::ordered_json& document, bool pretty);

template <class Report>
Status print_json(const Report& report, bool pretty) {
  std::string text;
  try {
    nlohmann::ordered_json document = report;
    auto rendered = render_json(document, pretty);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    text = std::move(*rendered);
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
  write_stdout(text);
  return ok();
}

}  // namespace velmora::cli
