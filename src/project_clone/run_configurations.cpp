/*
 * Reads run configurations out of a clone's IntelliJ XML files and changes system properties in
 * the VM options of a chosen one. Reading lists the configuration folders, puts their XML files in
 * a fixed order and turns each named, non-template configuration into a record. Writing starts
 * from such a record: it finds the matching node in the file again, edits that node as text so the
 * rest of the file keeps its bytes, and parses the result before replacing the file. Both
 * directions share one notion of how a VM option string splits into tokens. In the listing and
 * parsing steps an empty optional means cancelled, which differs from an empty list.
 */
#include "project_clone/run_configurations.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <re2/re2.h>

#include "project/vm_parameters.hpp"
#include "text/text.hpp"

namespace velmora::project_clone {

namespace fs = std::filesystem;
using xml_metadata::Node;

namespace {

// A configuration without the `default` attribute is an ordinary one; "TRUE" and "True" count as
// true as well.
bool is_template(const Node& configuration) {
  const auto value = configuration.attribute("default");
  return value && text::ascii_iequals(*value, "true");
}

bool is_run_manager_component(const Node& node) {
  if (!node.is_element() || node.tag_name() != "component") return false;
  const auto name = node.attribute("name");
  return name && (*name == "RunManager" || *name == "ProjectRunConfigurationManager");
}

// The component may be any ancestor, not just the direct parent. The walk upwards stops at the
// first one found, so a node below two such components is still listed once.
std::vector<Node> run_configuration_candidates(const xml_metadata::Document& document) {
  std::vector<Node> out;
  for (const Node node : document.root().descendants()) {
    if (!node.is_element() || node.tag_name() != "configuration") continue;
    for (auto parent = node.parent(); parent; parent = parent->parent()) {
      if (is_run_manager_component(*parent)) {
        out.push_back(node);
        break;
      }
    }
  }
  return out;
}

std::optional<std::string> attribute_text(const Node& node, std::string_view name) {
  const auto value = node.attribute(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

Result<xml_metadata::Document> parse_clone_xml(std::string_view text) {
  auto parsed = xml_metadata::parse(text);
  if (!parsed) return parsed.error().to_velmora_error();
  return std::move(*parsed);
}

bool is_white(char32_t c) { return text::is_unicode_white_space(c); }

}  // namespace

// Takes the XML files lying directly in `directory`, sorted so that the result does not depend on
// the listing order, and puts the workspace file before or after them if it was listed at all.
// `workspace_file` must lie outside `directory`, or it would appear twice.
std::vector<fs::path> secure_clone_xml_sources(const std::vector<SecureCloneEntry>& entries, const fs::path& directory,
                                               const fs::path& workspace_file, bool workspace_first) {
  std::vector<fs::path> sources;
  bool has_workspace = false;
  for (const auto& entry : entries) {
    if (entry.kind != SecureCloneEntryKind::File) continue;
    if (entry.relative_path == workspace_file) has_workspace = true;
    if (entry.relative_path.parent_path() == directory && entry.relative_path.extension() == ".xml" &&
        entry.relative_path.stem() != "") {
      sources.push_back(entry.relative_path);
    }
  }
  std::sort(sources.begin(), sources.end());
  if (has_workspace) {
    if (workspace_first) {
      sources.insert(sources.begin(), workspace_file);
    } else {
      sources.push_back(workspace_file);
    }
  }
  return sources;
}

// The first direct child `option` of that name decides. If it has no `value`, the result is empty
// and later options of the same name are not consulted.
std::optional<std::string> clone_read_option_value(const Node& configuration, std::string_view name) {
  for (const Node child : configuration.children()) {
    if (!child.is_element() || child.tag_name() != "option") continue;
    const auto option_name = child.attribute("name");
    if (!option_name || *option_name != name) continue;
    return attribute_text(child, "value");
  }
  return std::nullopt;
}

// An error in one file discards the records already gathered from the others. The cancel file is
// looked at before each source, so a file once begun is finished.
Staged<std::vector<IdeaRunConfiguration>> parse_secure_clone_run_configurations(
    const SecureCloneRoot& root, const std::vector<fs::path>& sources, const std::optional<fs::path>& cancel_file) {
  using Out = std::optional<std::vector<IdeaRunConfiguration>>;
  std::vector<IdeaRunConfiguration> records;
  for (const auto& source : sources) {
    if (is_clone_cancel_requested(cancel_file)) return Out();
    const std::string text = TRY(secure_clone_utf8_file(root, source));
    const auto document = TRY(parse_clone_xml(text));
    for (const Node configuration : run_configuration_candidates(document)) {
      const auto name = attribute_text(configuration, "name");
      // Skipped before its options are counted, so a template with two VM_PARAMETERS options is no
      // error.
      if (!name || is_template(configuration)) continue;
      std::size_t vm_options = 0;
      IdeaRunConfiguration record;
      for (const Node child : configuration.children()) {
        if (!child.is_element()) continue;
        if (child.tag_name() == "option") {
          const auto option_name = child.attribute("name");
          if (!option_name) continue;
          if (*option_name == "VM_PARAMETERS") ++vm_options;
          // A repeated option name overwrites the earlier value here, while
          // clone_read_option_value takes the first one. For VM_PARAMETERS the two agree because a
          // second declaration is refused below.
          record.options[std::string(*option_name)] = attribute_text(child, "value");
        } else if (child.tag_name() == "envs") {
          for (const Node env : child.children()) {
            if (!env.is_element() || env.tag_name() != "env") continue;
            const auto env_name = env.attribute("name");
            if (!env_name) continue;
            // A variable without a `value` attribute is recorded as an empty string, not left out.
            record.env[std::string(*env_name)] = attribute_text(env, "value").value_or(std::string());
          }
        }
      }
      // With two declarations it would be unclear which one a later update has to change, as
      // set_clone_vm_parameters_option_value edits just the first it finds.
      if (vm_options > 1) {
        return VelmoraError::message(fmt::format("Application `{}` must declare VM_PARAMETERS at most once in {}",
                                                 *name, display_relative_path(source)));
      }
      record.source_path = source;
      record.name = *name;
      for (const auto& attribute : configuration.attributes()) record.attributes[std::string(attribute.name)] = attribute.value;
      record.configuration_type = attribute_text(configuration, "type");
      record.factory_name = attribute_text(configuration, "factoryName");
      record.vm_parameters = clone_read_option_value(configuration, "VM_PARAMETERS");
      record.main_class_name = clone_read_option_value(configuration, "MAIN_CLASS_NAME");
      record.program_parameters = clone_read_option_value(configuration, "PROGRAM_PARAMETERS");
      record.working_directory = clone_read_option_value(configuration, "WORKING_DIRECTORY");
      records.push_back(std::move(record));
    }
  }
  return Out(std::move(records));
}

namespace {

// The entries a whole-tree walk would give for the two groups' folders and workspace files, found
// without walking the rest of the project (a large project's tree is read once per sibling
// otherwise). A folder that is missing, a link or not a folder holds nothing, as in the walk.
Staged<std::vector<SecureCloneEntry>> run_configuration_entries(const SecureCloneRoot& root,
                                                                const std::optional<fs::path>& cancel_file) {
  using Out = std::optional<std::vector<SecureCloneEntry>>;
  std::vector<SecureCloneEntry> entries;
  // ENOENT stands for a missing folder, ENOTDIR for something that is not a folder and ELOOP for a
  // link. Any other failure, such as a denied permission, is returned, so that it does not pass
  // for a project without configurations.
  const auto absent = [](const VelmoraError& error) {
    const auto* io = error.as<VelmoraError::Io>();
    return io && (io->error.is(ENOENT) || io->error.is(ENOTDIR) || io->error.is(ELOOP));
  };
  // The parent folders are needed for their workspace.xml, the runConfigurations folders for the
  // separate XML files.
  for (const fs::path folder : {".idea", ".idea/runConfigurations", "modules/configuration/etc",
                                "modules/configuration/etc/runConfigurations"}) {
    if (is_clone_cancel_requested(cancel_file)) return Out();
    auto dir = root.open_directory(folder);
    if (!dir) {
      if (absent(dir.error())) continue;
      return dir.error();
    }
    std::vector<SecureCloneEntry> listed;
    const auto outcome = TRY(collect_secure_clone_entries_unix(dir->get(), folder, listed, cancel_file, false));
    if (!outcome) return Out();
    for (auto& entry : listed) {
      if (entry.kind == SecureCloneEntryKind::File) entries.push_back(std::move(entry));
    }
  }
  return Out(std::move(entries));
}

}  // namespace

// The modules/configuration/etc group is parsed only if the .idea group gives no record at all;
// the two are not merged. An .idea folder holding nothing but templates therefore still leads to
// the second group. The workspace file comes first in the .idea group and last in the other, which
// sets the order of the records.
Staged<std::vector<IdeaRunConfiguration>> secure_clone_run_configurations(const SecureCloneRoot& root,
                                                                          const std::optional<fs::path>& cancel_file) {
  using Out = std::optional<std::vector<IdeaRunConfiguration>>;
  const auto entries = TRY(run_configuration_entries(root, cancel_file));
  if (!entries) return Out();
  auto idea = TRY(parse_secure_clone_run_configurations(
      root, secure_clone_xml_sources(*entries, ".idea/runConfigurations", ".idea/workspace.xml", true), cancel_file));
  if (!idea) return Out();
  if (!idea->empty()) return idea;
  return parse_secure_clone_run_configurations(
      root,
      secure_clone_xml_sources(*entries, "modules/configuration/etc/runConfigurations",
                               "modules/configuration/etc/workspace.xml", false),
      cancel_file);
}

// Compares the node with what was read earlier, VM_PARAMETERS included. An absent attribute equals
// only an absent one, not an empty one. Once an update has changed VM_PARAMETERS, the old record
// no longer matches, so the configurations must be read again before the same one is updated a
// second time.
bool clone_run_configuration_node_matches(const Node& configuration, const IdeaRunConfiguration& record) {
  const auto name = configuration.attribute("name");
  if (!name || *name != record.name) return false;
  if (attribute_text(configuration, "type") != record.configuration_type) return false;
  if (attribute_text(configuration, "factoryName") != record.factory_name) return false;
  if (is_template(configuration)) return false;
  if (clone_read_option_value(configuration, "VM_PARAMETERS") != record.vm_parameters) return false;
  return clone_read_option_value(configuration, "MAIN_CLASS_NAME") == record.main_class_name;
}

// Splits at white space outside double quotes and outside `${...}`. Each token carries its value,
// with grouping quotes removed, and its raw spelling. For example `-Da="x y" -Db=${c d}` gives two
// tokens: value `-Da=x y` with raw `-Da="x y"`, and `-Db=${c d}` unchanged. An unmatched quote is
// an error, whereas an unclosed `${` simply extends the token to the end of the input.
Result<std::vector<CloneVmArgumentToken>> clone_vm_argument_tokens(std::string_view input) {
  std::vector<CloneVmArgumentToken> tokens;
  bool quoted = false;
  std::size_t depth = 0;
  bool in_token = false;
  std::size_t start = 0;
  std::string value;
  std::size_t i = 0;
  while (i < input.size()) {
    char32_t c = 0;
    std::size_t length = text::decode_one(input.substr(i), &c);
    // A byte that cannot be decoded is taken as one character, so the loop still moves forward.
    if (length == 0) {
      c = static_cast<unsigned char>(input[i]);
      length = 1;
    }
    if (!in_token) {
      if (is_white(c)) {
        i += length;
        continue;
      }
      in_token = true;
      start = i;
    }
    // The token has already been started above, so a lone `""` yields a token with an empty value
    // instead of vanishing.
    if (c == '"') {
      quoted = !quoted;
      i += 1;
      continue;
    }
    // A backslash escapes nothing but a double quote, so `C:\tmp` keeps its backslash. In `\\"`
    // the first backslash is followed by another one and stays, then the second takes the quote
    // with it: the value is `\"` and no quoting begins.
    if (c == '\\') {
      if (i + 1 < input.size() && input[i + 1] == '"') {
        value += '"';
        i += 2;
        continue;
      }
      value += '\\';
      i += 1;
      continue;
    }
    // Braces count only outside quotes, and `depth` allows placeholders to nest, as in `${a${b}}`.
    if (c == '$' && !quoted && i + 1 < input.size() && input[i + 1] == '{') {
      value += "${";
      ++depth;
      i += 2;
      continue;
    }
    if (c == '}' && !quoted && depth > 0) {
      value += '}';
      --depth;
      i += 1;
      continue;
    }
    if (is_white(c) && !quoted && depth == 0) {
      tokens.push_back(CloneVmArgumentToken{std::move(value), input.substr(start, i - start)});
      // The string was moved from, so its content is unspecified until cleared.
      value.clear();
      depth = 0;
      in_token = false;
      i += length;
      continue;
    }
    value.append(input.substr(i, length));
    i += length;
  }
  if (quoted) {
    return VelmoraError::message("cannot safely inspect cloned Application VM_PARAMETERS with an unmatched double quote");
  }
  if (in_token) tokens.push_back(CloneVmArgumentToken{std::move(value), input.substr(start)});
  return tokens;
}

// Finds each setting of `-D<key>` and the half-open token range it covers. With key `p`, `-Dp=1`
// covers one token, `-Dp =1` two and `-Dp = 1` three, all with the value `1`. A bare `-Dp` is
// reported without a value, while `-Dp=` has an empty one. The ranges index the tokens that
// clone_vm_argument_tokens gives for the same input.
Result<std::vector<CloneVmPropertyOccurrence>> clone_vm_property_matches(std::string_view input, std::string_view key) {
  const auto tokens = TRY(clone_vm_argument_tokens(input));
  const std::string prefix = "-D" + std::string(key);
  std::vector<CloneVmPropertyOccurrence> out;
  std::size_t index = 0;
  while (index < tokens.size()) {
    const std::string& value = tokens[index].value;
    std::optional<CloneVmPropertyOccurrence> found;
    // The `=` must follow the key directly, so a search for `port` does not hit `-Dport2=1`.
    if (value.size() > prefix.size() && value.starts_with(prefix) && value[prefix.size()] == '=') {
      found = CloneVmPropertyOccurrence{value.substr(prefix.size() + 1), index, index + 1};
    } else if (value == prefix) {
      // Ruling out an empty next token here is what makes `next.front()` valid below.
      if (index + 1 >= tokens.size() || tokens[index + 1].value.empty()) {
        found = CloneVmPropertyOccurrence{std::nullopt, index, index + 1};
      } else {
        const std::string& next = tokens[index + 1].value;
        if (next == "=") {
          if (index + 2 < tokens.size()) {
            found = CloneVmPropertyOccurrence{tokens[index + 2].value, index, index + 3};
          } else {
            found = CloneVmPropertyOccurrence{std::nullopt, index, index + 2};
          }
        } else if (next.front() == '=') {
          found = CloneVmPropertyOccurrence{next.substr(1), index, index + 2};
        } else {
          // The next token does not belong to this property, so it stays outside the range and is
          // examined in its own right.
          found = CloneVmPropertyOccurrence{std::nullopt, index, index + 1};
        }
      }
    }
    if (found) {
      index = found->end;
      out.push_back(std::move(*found));
    } else {
      ++index;
    }
  }
  return out;
}

// The last setting wins: `-Dp=1 -Dp=2` gives `2`. If the last one has no value the result is
// empty, even when an earlier one had a value. A blank key and input with an unmatched quote also
// give an empty result.
std::optional<std::string> clone_extract_vm_property_expression(std::string_view input, std::string_view key) {
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty()) return std::nullopt;
  const auto occurrences = clone_vm_property_matches(input, trimmed);
  if (!occurrences || occurrences->empty()) return std::nullopt;
  return occurrences->back().value;
}

namespace {

const RE2& vm_option_pattern() {
  static const RE2 pattern(R"re(<option\b[^>]*\bname\s*=\s*(?:"VM_PARAMETERS"|'VM_PARAMETERS')[^>]*/?>)re");
  return pattern;
}

const RE2& value_attribute_pattern() {
  static const RE2 pattern(R"re(\bvalue\s*=\s*(?:"[^"]*"|'[^']*'))re");
  return pattern;
}

}  // namespace

// Returns the configuration element with VM_PARAMETERS set to `value`, which is passed unescaped.
// There are three cases: the option's `value` attribute is replaced, added when the tag lacks one,
// or a whole new option is inserted after the first `>`.
Result<std::string> set_clone_vm_parameters_option_value(std::string_view element, std::string_view value) {
  const std::string escaped = project::escape_xml_attribute(value);
  const RE2& option = vm_option_pattern();
  const RE2& value_pattern = value_attribute_pattern();
  if (!option.ok()) return VelmoraError(RegexError{option.error()});
  if (!value_pattern.ok()) return VelmoraError(RegexError{value_pattern.error()});
  re2::StringPiece tag;
  // The single submatch asked for is the whole match. It points into `element`, so the difference
  // of the pointers is the byte offset of the tag.
  if (option.Match(element, 0, element.size(), RE2::UNANCHORED, &tag, 1)) {
    const auto tag_start = static_cast<std::size_t>(tag.data() - element.data());
    const std::string_view tag_text(tag.data(), tag.size());
    std::string new_tag;
    re2::StringPiece attribute;
    if (value_pattern.Match(tag_text, 0, tag_text.size(), RE2::UNANCHORED, &attribute, 1)) {
      const auto at = static_cast<std::size_t>(attribute.data() - tag_text.data());
      new_tag = std::string(tag_text.substr(0, at)) + "value=\"" + escaped + "\"" +
                std::string(tag_text.substr(at + attribute.size()));
    } else {
      // The attribute goes in front of the tag's end: `<option name="VM_PARAMETERS" />` becomes
      // `<option name="VM_PARAMETERS" value="..."/>`. Trimming the white space first avoids a
      // double gap.
      std::size_t close = tag_text.rfind("/>");
      if (close == std::string_view::npos) close = tag_text.rfind('>');
      std::string before(tag_text.substr(0, close));
      while (!before.empty() && (before.back() == ' ' || before.back() == '\t' || before.back() == '\n' ||
                                 before.back() == '\r')) {
        before.pop_back();
      }
      new_tag = before + " value=\"" + escaped + "\"" + std::string(tag_text.substr(close));
    }
    return std::string(element.substr(0, tag_start)) + new_tag + std::string(element.substr(tag_start + tag.size()));
  }
  const std::size_t close = element.find('>');
  if (close == std::string_view::npos) return VelmoraError::message("Application configuration XML is malformed");
  return std::string(element.substr(0, close + 1)) + "\n        <option name=\"VM_PARAMETERS\" value=\"" + escaped +
         "\" />" + std::string(element.substr(close + 1));
}

// Applies all updates in memory and replaces the file as the last step, so a failure in an earlier
// step leaves the file as it was.
Status set_secure_clone_application_vm_properties(const SecureCloneRoot& root, const IdeaRunConfiguration& record,
                                                  const CloneVmPropertyUpdate& update) {
  const platform::UniqueFd file = TRY(root.open_regular_file(record.source_path));
  const std::string text = TRY(read_descriptor_fully(file.get()));
  if (!text::is_valid_utf8(text)) {
    return VelmoraError(IoError::custom(IoKind::invalid_data, "stream did not contain valid UTF-8"));
  }
  const auto document = TRY(parse_clone_xml(text));
  std::vector<Node> matches;
  for (const Node candidate : run_configuration_candidates(document)) {
    if (clone_run_configuration_node_matches(candidate, record)) matches.push_back(candidate);
  }
  // No match means the file no longer agrees with the record; several mean the record cannot tell
  // them apart. Either way there is no telling which node to edit.
  if (matches.size() != 1) {
    return VelmoraError::message(fmt::format("selected Application `{}` must match exactly once in {}", record.name,
                                             display_relative_path(record.source_path)));
  }
  const auto range = matches.front().range();
  std::string vm = record.vm_parameters.value_or(std::string());
  // Each key works on the string left by the one before, so tokens and ranges are computed anew
  // every time. Every old setting of the key is dropped before the new one is set. With key
  // `port`, `-Xmx1g -Dport=1 -Dport = 2 -ea` has six tokens, of which 1 to 4 are dropped, leaving
  // `-Xmx1g -ea`.
  for (const auto& [key, value] : update) {
    const auto tokens = TRY(clone_vm_argument_tokens(vm));
    const auto occurrences = TRY(clone_vm_property_matches(vm, key));
    std::vector<bool> dropped(tokens.size(), false);
    for (const auto& occurrence : occurrences) {
      // Without a value it is unclear whether the following token was meant to belong to the
      // property, so the update stops rather than drop too much or too little.
      if (!occurrence.value) {
        return VelmoraError::message(
            fmt::format("cannot safely replace malformed cloned Application VM property `-D{}`", key));
      }
      for (std::size_t i = occurrence.start; i < occurrence.end && i < tokens.size(); ++i) dropped[i] = true;
    }
    std::string kept;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (dropped[i]) continue;
      if (!kept.empty()) kept += ' ';
      // The raw spelling keeps quotes and escapes; joining the values instead would split an
      // argument such as `"-Da=x y"` in two.
      kept += tokens[i].raw;
    }
    vm = TRY(project::set_vm_property_value(kept, key, value));
  }
  const std::string element =
      TRY(set_clone_vm_parameters_option_value(std::string_view(text).substr(range.start, range.size()), vm));
  const std::string rewritten = text.substr(0, range.start) + element + text.substr(range.end);
  // The element was edited as text, so the whole file is parsed once more before it is written.
  if (auto reparsed = xml_metadata::parse(rewritten); !reparsed) {
    return VelmoraError::message(
        fmt::format("Application port update produced invalid IntelliJ XML: {}", reparsed.error().text()));
  }
  return replace_secure_clone_file(root, record.source_path, file.get(), rewritten);
}

// Looks through attribute text by pattern, without an XML parser, and returns the first value
// under exactly this name. Entities such as `&amp;` are returned undecoded. Names are matched
// whole, so `port` is not found inside `http.port="1"`.
std::optional<std::string> clone_xmlish_attribute_value(std::string_view attributes, std::string_view name) {
  static const RE2 pattern(
      R"re(\b(?P<name>[A-Za-z_:][A-Za-z0-9_:.-]*)\s*=\s*(?:"(?P<double>[^"]*)"|'(?P<single>[^']*)'))re");
  if (!pattern.ok()) return std::nullopt;
  re2::StringPiece input(attributes.data(), attributes.size());
  re2::StringPiece found_name, double_value, single_value;
  while (RE2::FindAndConsume(&input, pattern, &found_name, &double_value, &single_value)) {
    if (std::string_view(found_name.data(), found_name.size()) != name) continue;
    // A group that took no part in the match has a null pointer, while `name=""` gives an empty
    // view with a real one. Testing the size instead would confuse the two.
    if (double_value.data() != nullptr) return std::string(double_value.data(), double_value.size());
    return std::string(single_value.data(), single_value.size());
  }
  return std::nullopt;
}

}  // namespace velmora::project_clone
