#pragma once
// Small pure operations every part of the engine uses when it turns project settings into
// external commands: the project's gwb wrapper command, IntelliJ argument strings and macros,
// environment value appends, path-text normalisation and the redacted rendering of a command
// line for reports. Only the gwb operations look at the file system (metadata only).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "process/command_spec.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::commands {

// root/"gwb" when something exists there (links followed), else root/"./gwb".
std::filesystem::path resolve_gwb_path(const std::filesystem::path& project_root);
// Whether the path's metadata (links followed) has any execute bit.
bool is_executable_file(const std::filesystem::path& path);
// The wrapper itself when it is executable, else "/bin/sh" with the wrapper's path as its one
// argument. No working directory and no environment change.
process::CommandSpec gwb_command_spec(const std::filesystem::path& project_root);

// "/bin/sh -lc {command}" in `cwd`.
process::CommandSpec shell_spec(std::string_view command, const std::filesystem::path& cwd);
// The working directory when the spec runs that directory's gwb wrapper (its program, or the
// first argument of exactly "/bin/sh"), else nothing.
std::optional<std::filesystem::path> command_spec_project_gwb_root(const process::CommandSpec& spec);

// Trimmed; then one pair of matching surrounding single or double quotes removed.
std::string trim_matching_quotes(std::string_view text);

// The IntelliJ path macros ($PROJECT_DIR$, $ProjectFileDir$ and their escaped forms) replaced by
// the project directory, $RunConfigurationName$ and $ConfigurationName$ by the configuration
// name, a leading "file://" removed, and "{dir}\\" turned into "{dir}/". Never fails.
std::string expand_intellij_value(std::string_view value, const std::filesystem::path& project_dir,
                                  std::string_view configuration_name);
// The expansion, or "unresolved IntelliJ macro in {label}: {expanded}" when a macro remains.
Result<std::string> expand_intellij_value_checked(std::string_view value, const std::filesystem::path& project_dir,
                                                  std::string_view configuration_name, std::string_view label);
// The checked expansion as a path: absolute as it is, else under the project directory.
Result<std::filesystem::path> expand_intellij_path_checked(std::string_view value,
                                                           const std::filesystem::path& project_dir,
                                                           std::string_view configuration_name, std::string_view label);

// Splits an IntelliJ argument string: white space separates outside double quotes, a double
// quote toggles quoting, backslash-quote is a literal quote. Fails with "unsupported IntelliJ
// argument string with unmatched double quote: {}".
Result<std::vector<std::string>> split_command_arguments(std::string_view text);

// "{current} {addition}" when the current value is present and not blank, else the addition.
std::string append_env_value(const std::optional<std::string>& current, std::string_view addition);

// True for a text holding "${", or "$" then at least one character that is neither white space
// nor "/" up to the next "$".
bool contains_unresolved_intellij_macro(std::string_view text);

// Trimmed, backslashes as "/", trailing "/" removed.
std::string normalized_path_text(std::string_view text);

// The value of an external tool definition's option (a `<tool>` element of "External Tools.xml"):
// the first child `<option>` with that name decides, and one without a value gives nothing.
std::optional<std::string> read_external_tool_option(const xml_metadata::Node& tool, std::string_view name);

// An argument as written in reports: unchanged unless empty or holding white space, then in
// single quotes.
std::string report_quote_arg(std::string_view argument);
// Program and arguments for logs and reports, secrets redacted.
std::string format_command_for_report(const process::CommandSpec& spec);

}  // namespace velmora::commands
