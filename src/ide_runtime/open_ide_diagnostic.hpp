#pragma once
// One diagnostic of the Open IDE report: what the IDE selection and the Studio launch noticed
// along the way, for the user to read.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velmora::ide_runtime {

struct OpenIdeDiagnostic {
  std::string severity;  // "info", "warning", ...
  std::string code;
  std::string message;
  std::optional<std::string> source;  // omitted from JSON when absent
  bool operator==(const OpenIdeDiagnostic&) const = default;
};

// Keys severity, code, message, source (when present), in that order.
void to_json(nlohmann::ordered_json& out, const OpenIdeDiagnostic& diagnostic);

}  // namespace velmora::ide_runtime
