#include "platform/spotlight.hpp"

#include <string>

#include "text/text.hpp"

namespace velmora::platform {

namespace {

// find's -iname takes a shell pattern: the folder names are literal.
std::string literal_pattern(std::string_view name) {
  std::string pattern;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

}  // namespace

SpotlightQuery spotlight_name_query(const std::filesystem::path& root, std::string_view name, unsigned max_depth,
                                    std::span<const std::string_view> pruned) {
  std::string start = root.native();
  // A relative root that looks like an option would be read as one.
  if (!start.empty() && start.front() == '-') start = "./" + start;
  const std::string root_name = text::ascii_lower(root.filename().native());

  SpotlightQuery query{"/usr/bin/find", {}, kSpotlightQueryTimeLimit};
  auto& args = query.arguments;
  args = {"-P", start,         "-maxdepth", std::to_string(max_depth), "(", "-type", "d", "(", "!", "-readable", "-o",
          "!",  "-executable", ")"};
  for (std::string_view folder : pruned) {
    // The root itself is searched whatever its name.
    if (text::ascii_lower(folder) == root_name) continue;
    args.insert(args.end(), {"-o", "-iname", literal_pattern(folder)});
  }
  args.insert(args.end(), {")", "-prune", "-o", "-name", literal_pattern(name), "-print"});
  return query;
}

}  // namespace velmora::platform
