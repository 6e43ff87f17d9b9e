#include "cli/matches.hpp"

namespace velmora::cli {

bool ArgMatches::present(std::string_view id) const {
  auto it = args.find(id);
  return it != args.end() && it->second.source != ValueSource::default_value;
}

std::vector<std::string> ArgMatches::take(std::string_view id) {
  auto it = args.find(id);
  if (it == args.end()) return {};
  std::vector<std::string> values = std::move(it->second.values);
  args.erase(it);
  return values;
}

}  // namespace velmora::cli
