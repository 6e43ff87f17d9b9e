/*
 * Turns the command tables into help pages, usage lines and error texts, and finds near matches
 * for mistyped names. Help pages and usage errors embed the same usage line, and both it and the
 * option list draw on accepted_options, so they agree on which inherited options apply. Rendering
 * reads the last command of the path, so the path must not be empty.
 */
#include "cli/help.hpp"

#include <algorithm>

#include "cli/values.hpp"

namespace velmora::cli {
namespace {

constexpr std::string_view kHelpAbout = "Print help";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

std::string command_path_text(const CommandPath& path) {
  std::string out;
  for (const Command* command : path) {
    if (!out.empty()) out += ' ';
    out += command->name;
  }
  return out;
}

struct Row {
  std::string left;
  std::string right;
};

// Aligns the right column two spaces past the longest left text: with "-a" and "--long" the width
// is 6, so "-a" is followed by 4 + 2 spaces. Width counts bytes. An empty list prints no heading,
// and a row without right text gets no trailing spaces.
void append_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.left.size());
  out += "\n";
  out += heading;
  out += ":\n";
  for (const auto& row : rows) {
    out += "  ";
    out += row.left;
    if (!row.right.empty()) {
      out.append(width - row.left.size() + 2, ' ');
      out += row.right;
    }
    out += '\n';
  }
}

// Appends bracketed notes to the help text in a fixed order: default, environment, possible
// values. The helper adds a space only when something precedes the note.
std::string option_help(const Option& option) {
  std::string out(option.help);
  const auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  // A defaulted flag gets no default note.
  if (option.presence == Presence::defaulted && option.kind != ValueKind::flag) {
    add("[default: " + std::string(option.default_value) + "]");
  }
  if (!option.env.empty()) {
    // The current value appears only if the option permits it and the environment supplied one;
    // otherwise just the variable's name is shown.
    std::string shown = option.show_env_value && option.env_value ? "=" + *option.env_value : "";
    add("[env: " + std::string(option.env) + shown + "]");
  }
  if (option.kind == ValueKind::enumeration || option.kind == ValueKind::boolean) {
    std::string values;
    if (option.kind == ValueKind::boolean) {
      values = "true, false";
    } else {
      for (auto choice : option.choices) {
        if (!values.empty()) values += ", ";
        values += choice;
      }
    }
    add("[possible values: " + values + "]");
  }
  return out;
}

// Jaro similarity, the measure used for suggestions.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal characters match only within this distance. Raising the half length to at least 1 before
  // subtracting keeps the unsigned value from wrapping: two one-letter words give a window of 0.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_match(a.size()), b_match(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of b can be claimed once, so repeated letters are not counted twice.
      if (!b_match[j] && a[i] == b[j]) {
        a_match[i] = b_match[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Walks the matched characters of both words in step. Both sides carry the same number of marks,
  // so the inner search for the next one in b cannot run past the end.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_match[i]) continue;
    while (!b_match[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // For "build" and "biuld" all 5 characters match and 2 are out of order, which gives (1 + 1 +
  // 4/5) / 3, about 0.93.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

}  // namespace

std::vector<const Option*> accepted_options(const CommandPath& path) {
  std::vector<const Option*> out;
  if (path.empty()) return out;
  for (const Option& option : path.back()->options) out.push_back(&option);
  // Stops before the last level, whose options were all added above; ancestors contribute only
  // their global ones.
  for (std::size_t level = 0; level + 1 < path.size(); ++level) {
    for (const Option& option : path[level]->options) {
      if (option.global) out.push_back(&option);
    }
  }
  return out;
}

std::string render_usage(const CommandPath& path) {
  const Command& command = *path.back();
  std::string out = command_path_text(path) + " [OPTIONS]";
  for (const Option* option : accepted_options(path)) {
    // A required option already supplied by the environment need not be typed, so it is left out
    // of the usage line.
    if (option->presence == Presence::required && !option->env_value) out += " " + option_display(*option);
  }
  if (command.positional) {
    const std::string name = positional_value_name(*command.positional);
    out += command.positional->required ? " <" + name + ">" : " [" + name + "]";
  }
  if (!command.subcommands.empty()) out += " <COMMAND>";
  return out;
}

std::string render_help(const CommandPath& path) {
  const Command& command = *path.back();
  std::string out;
  if (!command.about.empty()) {
    out += command.about;
    out += "\n\n";
  }
  out += "Usage: " + render_usage(path) + "\n";

  std::vector<Row> commands;
  for (const Command& sub : command.subcommands) {
    if (!sub.hidden) commands.push_back({std::string(sub.name), std::string(sub.about)});
  }
  // The test looks at all subcommands, so the help row appears even when each of them is hidden.
  if (!command.subcommands.empty()) commands.push_back({"help", std::string(kHelpCommandAbout)});
  append_rows(out, "Commands", commands);

  std::vector<Row> arguments;
  if (command.positional) {
    const std::string name = positional_value_name(*command.positional);
    std::string right(command.positional->help);
    if (command.positional->kind == ValueKind::enumeration) {
      std::string values;
      for (auto choice : command.positional->choices) {
        if (!values.empty()) values += ", ";
        values += choice;
      }
      right += (right.empty() ? "" : " ") + std::string("[possible values: ") + values + "]";
    }
    arguments.push_back({command.positional->required ? "<" + name + ">" : "[" + name + "]", right});
  }
  append_rows(out, "Arguments", arguments);

  std::vector<Row> options;
  for (const Option* option : accepted_options(path)) {
    // The four spaces take the place of "-h, ", which lines the names up with "--help".
    if (!option->hidden) options.push_back({"    " + option_display(*option), option_help(*option)});
  }
  // Help is not taken from the option tables, so its row is added by hand, after the others.
  options.push_back({"-h, --help", std::string(kHelpAbout)});
  append_rows(out, "Options", options);
  return out;
}

CliError usage_error(const CommandPath& path, std::string message, std::string_view tip, CliError::Kind kind) {
  std::string rendered = "error: " + message + "\n";
  if (!tip.empty()) {
    rendered += "\n  tip: ";
    rendered += tip;
    rendered += "\n";
  }
  rendered += "\nUsage: " + render_usage(path) + "\n\nFor more information, try '--help'.\n";
  // The message is moved only now, after its text has been copied into the rendering.
  return CliError(kind, std::move(message), std::move(rendered));
}

CliError invalid_value_error(std::string message, std::string_view possible_values) {
  std::string rendered = "error: " + message + "\n  [possible values: " + std::string(possible_values) +
                         "]\n\nFor more information, try '--help'.\n";
  return CliError(CliError::Kind::usage, std::move(message), std::move(rendered));
}

// The message stays empty because the rendered help is the whole content.
CliError help_error(const CommandPath& path, CliError::Kind kind) { return CliError(kind, {}, render_help(path)); }

std::string_view closest_name(std::string_view given, const std::vector<std::string_view>& candidates) {
  std::string_view best;
  double best_score = 0.7;  // below this a suggestion is more noise than help
  for (auto candidate : candidates) {
    const double score = jaro(given, candidate);
    // The strict comparison keeps the earlier of two equal candidates and rejects a score of
    // exactly 0.7. With no winner the result is an empty view; otherwise it refers to the
    // candidate's own characters, which must outlive it.
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

}  // namespace velmora::cli
