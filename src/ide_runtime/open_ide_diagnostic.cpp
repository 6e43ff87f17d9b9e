#include "ide_runtime/open_ide_diagnostic.hpp"

#include <nlohmann/json.hpp>

namespace velmora::ide_runtime {

void to_json(nlohmann::ordered_json& out, const OpenIdeDiagnostic& diagnostic) {
  out = nlohmann::ordered_json::object();
  out["severity"] = diagnostic.severity;
  out["code"] = diagnostic.code;
  out["message"] = diagnostic.message;
  if (diagnostic.source) out["source"] = *diagnostic.source;
}

}  // namespace velmora::ide_runtime
