#include "json/write.hpp"

#include <nlohmann/json.hpp>

namespace velmora::json {

std::string dump(const nlohmann::ordered_json& document, bool pretty) {
  return document.dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmora::json
