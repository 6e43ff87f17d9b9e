#include "platform/spotlight.hpp"

#include <sys/stat.h>

#include <string>

#include "platform/path_query.hpp"

namespace velmora::platform {

namespace {

// plocate takes a pattern with a glob character as a glob over the whole path: the root and
// the name are literal, so their own glob characters are escaped.
std::string literal_glob(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One database path for -d, where ':' separates databases and '\' escapes.
std::string database_argument(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

SpotlightQuery spotlight_name_query(const std::filesystem::path& root, std::string_view name,
                                    const std::filesystem::path& index) {
  SpotlightQuery query{{}, {}, kSpotlightQueryTimeLimit, 1};
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return query;

  // The index holds canonical paths, so the root is asked for by its canonical path.
  const auto canonical = canonicalize(root);
  std::string prefix = canonical ? canonical->native() : root.native();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/") prefix.clear();

  query.program = "/usr/bin/plocate";
  query.arguments = {"-d", database_argument(index.native()), "--", literal_glob(prefix) + "/*/" + literal_glob(name)};
  return query;
}

}  // namespace velmora::platform
