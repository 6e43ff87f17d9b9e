// Project handle: file locations, product name, version-control kind.

#include "project/zedorizid_project.hpp"

#include <sys/stat.h>

#include <optional>

#include "project/bounded_read.hpp"
#include "text/text.hpp"

namespace velmora::project {

namespace {

std::filesystem::path join(std::filesystem::path base, std::initializer_list<std::string_view> components) {
  for (auto c : components) base /= c;
  return base;
}

// The code point at `i` (valid UTF-8) and its length.
std::size_t code_point_at(std::string_view s, std::size_t i, char32_t* c) {
  auto length = text::decode_one(s.substr(i), c);
  return length == 0 ? 1 : length;
}

// End of the run of Unicode white space starting at `i` (line ends included).
std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    char32_t c = 0;
    auto length = code_point_at(s, i, &c);
    if (!text::is_unicode_white_space(c)) break;
    i += length;
  }
  return i;
}

// True when a trailing comment starts at `i`: white space (line ends included), then `#` or `;`.
bool comment_starts_at(std::string_view s, std::size_t i) {
  i = skip_white_space(s, i);
  return i < s.size() && (s[i] == '#' || s[i] == ';');
}

// The value of the first `product.name` line. Reads the way the multi-line pattern
//   ^\s*product\.name\s*=\s*(?P<value>.*?)(\s*[#;].*)?$
// matches with Unicode white space: the white space around the key and after `=` may run
// across line ends, and the lazy value stops at the first comment start or at the line end.
std::optional<std::string_view> find_product_name_value(std::string_view s) {
  constexpr std::string_view kKey = "product.name";
  for (std::size_t line = 0; line <= s.size();) {
    std::size_t i = skip_white_space(s, line);
    if (s.substr(i).starts_with(kKey)) {
      i = skip_white_space(s, i + kKey.size());
      if (i < s.size() && s[i] == '=') {
        std::size_t value_start = skip_white_space(s, i + 1);
        std::size_t end = value_start;
        while (end < s.size() && s[end] != '\n' && !comment_starts_at(s, end)) {
          char32_t c = 0;
          end += code_point_at(s, end, &c);
        }
        return s.substr(value_start, end - value_start);
      }
    }
    auto newline = s.find('\n', line);
    if (newline == std::string_view::npos) break;
    line = newline + 1;
  }
  return std::nullopt;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path ZedorizidProject::configuration_root() const { return join(root_, {"modules", "configuration"}); }

std::filesystem::path ZedorizidProject::product_properties() const {
  return join(configuration_root(), {"product.properties"});
}

std::filesystem::path ZedorizidProject::database_config_xml() const {
  return join(configuration_root(), {"config", "database-config.xml"});
}

std::filesystem::path ZedorizidProject::log4j2_xml() const {
  return join(configuration_root(), {"config", "logging", "log4j2.xml"});
}

std::filesystem::path ZedorizidProject::endpoints_dir() const {
  return join(configuration_root(), {"external", "Upgrade", "BeforeStartingServer", "Endpoints"});
}

Result<std::string> ZedorizidProject::product_name() const {
  auto path = product_properties();
  if (!entry_exists(path)) return VelmoraError::MissingFile{path};
  auto text = TRY(read_bounded_project_text(path, kProductPropertiesLimit));
  auto value = find_product_name_value(text);
  if (!value) return VelmoraError::MissingProperty{"product.name", path.string()};
  return std::string(text::trim(*value));
}

VcsKind ZedorizidProject::detect_vcs_kind() const {
  for (const auto& base : {root_, configuration_root()}) {
    if (entry_exists(base / ".git")) return VcsKind::Git;
    if (entry_exists(base / "$tf") || entry_exists(base / ".scc")) return VcsKind::Tfvc;
  }
  return VcsKind::None;
}

bool is_policycenter_product_name(std::string_view name) noexcept {
  return text::ascii_iequals(text::trim(name), "policycenter");
}

}  // namespace velmora::project
