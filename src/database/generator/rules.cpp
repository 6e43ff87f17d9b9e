#include "database/generator/rules.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/toml_nesting.hpp"
#include "platform/read_file.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kPhaseNames = {"before_dynamic_scope", "after_dynamic_scope",
                                                         "after_dynamic_delete", "before_root_delete"};
constexpr std::array<std::string_view, 3> kDefaultLocations = {
    "zedorizid-cleanup-rules.toml", ".zedorizid-cleanup-rules.toml", "config/zedorizid-cleanup-rules.toml"};

TomlDecodeError decode_error(std::string message) { return TomlDecodeError{std::move(message)}; }

Result<std::string> read_text(const toml::node& node, std::string_view key) {
  if (const auto* v = node.as_string()) return v->get();
  return decode_error(fmt::format("invalid type for key `{}`, expected a string", key));
}

Result<std::vector<std::string>> read_texts(const toml::node& node, std::string_view key) {
  const toml::array* array = node.as_array();
  if (array == nullptr)
    return decode_error(fmt::format("invalid type for key `{}`, expected an array of strings", key));
  std::vector<std::string> out;
  for (const toml::node& item : *array) {
    const auto* v = item.as_string();
    if (v == nullptr) return decode_error(fmt::format("invalid type in `{}`, expected a string", key));
    out.push_back(v->get());
  }
  return out;
}

Result<FragmentPhase> read_phase(const toml::node& node) {
  const std::string name = TRY(read_text(node, "phase"));
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (name == kPhaseNames[i]) return static_cast<FragmentPhase>(i);
  }
  return decode_error(fmt::format(
      "unknown variant `{}`, expected one of `before_dynamic_scope`, `after_dynamic_scope`, `after_dynamic_delete`, "
      "`before_root_delete` for key `phase`",
      name));
}

Result<SqlRuleFragment> read_fragment(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return decode_error("invalid type in `fragments`, expected a table");
  SqlRuleFragment fragment;
  for (auto&& [key, value] : *table) {
    if (key == "name") fragment.name = TRY(read_text(value, "name"));
    if (key == "phase") fragment.phase = TRY(read_phase(value));
    if (key == "sql") fragment.sql = TRY(read_text(value, "sql"));
    if (key == "requires_tables") fragment.requires_tables = TRY(read_texts(value, "requires_tables"));
  }
  return fragment;
}

struct Placeholder {
  std::string_view name;
  std::string value;
  bool guarded;  // comes from another file than the fragment
};

std::vector<Placeholder> placeholders(const RuleFragmentContext& c) {
  return {
      {"{{schema}}", c.rules->schema_name.value_or("dbo"), false},
      {"{{environment}}", c.runtime->environment, true},
      {"{{database_name}}", c.runtime->database_name, true},
      {"{{root_entity}}", c.root_entity->name, true},
      {"{{root_table}}", c.root_entity->table, true},
      {"{{root_qualified_table}}", c.qualified_root_table, false},
      {"{{root_timestamp_column}}", c.root_timestamp_column, true},
      {"{{cutoff_expression}}", c.cutoff_expression, false},
      {"{{root_ids}}", "#root_ids", false},
      {"{{delete_scope}}", "#delete_scope", false},
  };
}

bool breaks_out(std::string_view value) {
  return value.find_first_of("'];") != std::string_view::npos || value.find("--") != std::string_view::npos ||
         value.find("/*") != std::string_view::npos;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out += to;
  }
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

// The fragment's text filled in placeholder order; with `check`, a guarded value that could break
// out of its quoting fails when the text still holds its placeholder.
Result<std::string> fill(const SqlRuleFragment& fragment, const RuleFragmentContext& c, bool check) {
  std::string text = fragment.sql;
  for (const Placeholder& p : placeholders(c)) {
    if (check && p.guarded && breaks_out(p.value) && text.find(p.name) != std::string::npos) {
      return VelmoraError::message(fmt::format(
          "rule fragment `{}` uses the placeholder {} whose value holds \"'\", \"]\", \";\", \"--\" or \"/*\"; "
          "such a value is not filled into a fragment",
          fragment.name, p.name));
    }
    replace_all(text, p.name, p.value);
  }
  return text;
}

bool requirements_met(const SqlRuleFragment& fragment, const std::set<std::string>& tables) {
  for (const auto& name : fragment.requires_tables) {
    if (!tables.contains(text::ascii_lower(name))) return false;
  }
  return true;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

Result<std::optional<fs::path>> discover_rules_source(const fs::path& project_root,
                                                      const std::optional<fs::path>& explicit_path) {
  std::error_code error;
  if (explicit_path) {
    if (fs::exists(*explicit_path, error)) return std::optional<fs::path>(*explicit_path);
    return VelmoraError::MissingFile{*explicit_path};
  }
  for (std::string_view location : kDefaultLocations) {
    fs::path candidate = project_root / location;
    if (fs::exists(candidate, error)) return std::optional<fs::path>(std::move(candidate));
  }
  return std::optional<fs::path>();
}

Result<CleanupRuleSet> load_rules(const fs::path& path) {
  const std::string text = TRY(platform::read_utf8_file(path));
  if (config::detail::toml_nesting_exceeds(text)) return decode_error("the rules file nests too deeply");
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    return decode_error(fmt::format("{} at line {} column {}", error.description(), at.line, at.column));
  }
  CleanupRuleSet rules;
  for (auto&& [key, value] : document) {
    if (key == "schema_name") rules.schema_name = TRY(read_text(value, "schema_name"));
    if (key == "protected_tables") rules.protected_tables = TRY(read_texts(value, "protected_tables"));
    if (key == "handled_tables") rules.handled_tables = TRY(read_texts(value, "handled_tables"));
    if (key == "fragments") {
      const toml::array* array = value.as_array();
      if (array == nullptr) return decode_error("invalid type for key `fragments`, expected an array of tables");
      for (const toml::node& item : *array) rules.fragments.push_back(TRY(read_fragment(item)));
    }
  }
  return rules;
}

std::set<std::string> snapshot_table_name_set(const std::vector<std::string>& table_names) {
  std::set<std::string> out;
  for (const auto& name : table_names) out.insert(text::ascii_lower(name));
  return out;
}

Status check_fragment_placeholders(const RuleFragmentContext& context) {
  for (const auto& fragment : context.rules->fragments) {
    if (requirements_met(fragment, *context.snapshot_tables)) TRY(fill(fragment, context, true));
  }
  return ok();
}

void emit_rule_fragments(std::string& out, const RuleFragmentContext& context, FragmentPhase phase) {
  for (const auto& fragment : context.rules->fragments) {
    if (fragment.phase != phase || !requirements_met(fragment, *context.snapshot_tables)) continue;
    auto filled = fill(fragment, context, false);
    if (!filled || is_blank(*filled)) continue;
    out += fmt::format("    -- rule fragment: {}\n", fragment.name);
    std::string_view rest = *filled;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view piece = rest.substr(0, end);
      if (end != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      out += "    ";
      out += piece;
      out += '\n';
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    out += '\n';
  }
}

}  // namespace velmora::database::generator
