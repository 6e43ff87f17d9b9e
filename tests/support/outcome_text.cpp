#include "support/outcome_text.hpp"

#include <algorithm>
#include <string_view>

namespace velmora::testing {

std::string error_text(const VelmoraError& error) {
  std::string text = error.text();
  const std::size_t colon = text.find(": ");
  if (colon == std::string::npos || colon == 0) return text;
  const std::string_view head = std::string_view(text).substr(0, colon);
  const bool looks_coded =
      std::all_of(head.begin(), head.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  const auto code = error.code();
  if (looks_coded && !(code && error_code_name(*code) == head)) return "uncoded: " + text;
  return text;
}

}  // namespace velmora::testing
