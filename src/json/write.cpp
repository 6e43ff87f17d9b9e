/*
 * Serializes ordered JSON in two ways that differ only in how they treat invalid UTF-8.
 */
#include "json/write.hpp"

#include <nlohmann/json.hpp>

namespace velmora::json {

std::string dump(const nlohmann::ordered_json& document, bool pretty) {
  return document.dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> dump_exact(const nlohmann::ordered_json& document, bool pretty) {
  // The library's default handler throws on invalid UTF-8; the catch turns that into a Result.
  try {
    return document.dump(pretty ? 2 : -1);
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
}

}  // namespace velmora::json
