#include "cli/parser.hpp"

#include <algorithm>

#include "cli/help.hpp"
#include "cli/values.hpp"
#include "text/text.hpp"

namespace velmora::cli {
namespace {

struct Level {
  const Command* command;
  ArgMatches* matches;
};

class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& args) : args_(args) {
    root_matches_.command = &root;
    path_.push_back(&root);
    levels_.push_back({&root, &root_matches_});
  }

  std::expected<ArgMatches, CliError> run() {
    if (args_.size() <= 1) return std::unexpected(help_error(path_, CliError::Kind::help_on_missing));
    bool only_positionals = false;
    for (index_ = 1; index_ < args_.size(); ++index_) {
      const std::string& token = args_[index_];
      std::optional<CliError> error;
      if (!only_positionals && token == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && (token == "-h" || token == "--help")) {
        return std::unexpected(help_error(path_, CliError::Kind::help_requested));
      }
      if (!only_positionals && token.size() > 2 && token.starts_with("--")) {
        error = long_option(token);
      } else if (!only_positionals && token.size() > 1 && token.front() == '-') {
        error = unexpected_argument(token);
      } else {
        auto outcome = word(token);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (*outcome) return std::unexpected(std::move(**outcome));
        continue;
      }
      if (error) return std::unexpected(std::move(*error));
    }
    if (auto error = finish_level()) return std::unexpected(std::move(*error));
    if (!path_.back()->subcommands.empty()) {
      return std::unexpected(help_error(path_, CliError::Kind::help_on_missing));
    }
    return std::move(root_matches_);
  }

 private:
  struct Accepted {
    const Option* option;
    ArgMatches* owner;
  };

  std::vector<Accepted> accepted() const {
    std::vector<Accepted> out;
    for (const Option& option : levels_.back().command->options) out.push_back({&option, levels_.back().matches});
    for (std::size_t i = 0; i + 1 < levels_.size(); ++i) {
      for (const Option& option : levels_[i].command->options) {
        if (option.global) out.push_back({&option, levels_[i].matches});
      }
    }
    return out;
  }

  CliError error(std::string message, std::string_view tip = {}) const {
    return usage_error(path_, std::move(message), tip);
  }

  CliError refused(const ValueRefusal& refusal) const {
    if (!refusal.possible_values.empty()) return invalid_value_error(refusal.message, refusal.possible_values);
    return error(refusal.message);
  }

  std::optional<CliError> unexpected_argument(const std::string& token) const {
    return error("unexpected argument '" + text::lossy_utf8(token) + "' found");
  }

  // A following argument serves as a value unless it looks like an option ("-5" is a value).
  bool next_is_value() const {
    if (index_ + 1 >= args_.size()) return false;
    const std::string& next = args_[index_ + 1];
    if (next.size() <= 1 || next.front() != '-') return true;
    return next[1] >= '0' && next[1] <= '9';
  }

  std::optional<CliError> long_option(const std::string& token) {
    const auto eq = token.find('=');
    const std::string name = token.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const auto all = accepted();
    auto found = std::find_if(all.begin(), all.end(), [&](const Accepted& a) {
      return option_long_name(*a.option) == name ||
             std::ranges::find(a.option->aliases, name) != a.option->aliases.end();
    });
    if (found == all.end()) {
      std::vector<std::string> names;
      for (const auto& a : all) {
        if (!a.option->hidden) names.push_back(option_long_name(*a.option));  // never reveal a hidden one
      }
      names.emplace_back("help");
      std::vector<std::string_view> views(names.begin(), names.end());
      const std::string given = text::lossy_utf8(name);
      const auto close = closest_name(given, views);
      std::string tip;
      if (!close.empty()) tip = "a similar argument exists: '--" + std::string(close) + "'";
      return error("unexpected argument '--" + given + "' found", tip);
    }
    const Option& option = *found->option;
    ArgMatches& owner = *found->owner;
    const std::string display = option_display(option);
    auto existing = owner.args.find(option.id);
    if (existing != owner.args.end() && option.presence != Presence::list) {
      return error("the argument '" + display + "' cannot be used multiple times");
    }
    std::string value;
    if (option.kind == ValueKind::flag) {
      if (eq != std::string::npos) {
        return error("unexpected value '" + text::lossy_utf8(token.substr(eq + 1)) + "' for '" + display +
                     "' found; no more were expected");
      }
      value = "true";
    } else if (eq != std::string::npos) {
      value = token.substr(eq + 1);
    } else if (next_is_value()) {
      value = args_[++index_];
    } else {
      return error("a value is required for '" + display + "' but none was supplied");
    }
    if (auto refusal = check_value(option, value)) return refused(*refusal);
    owner.args[option.id].values.push_back(std::move(value));
    return std::nullopt;
  }

  // A word is a subcommand, "help <path>", or the positional. Yields a help request to end
  // with, nothing to go on, or an error.
  std::expected<std::optional<CliError>, CliError> word(const std::string& token) {
    const Command& command = *path_.back();
    if (!command.subcommands.empty()) {
      const Command* sub = find_subcommand(command, token);
      if (sub == nullptr && token == "help") return help_path();
      if (sub == nullptr) return std::unexpected(unrecognized_subcommand(command, token));
      if (auto failure = finish_level()) return std::unexpected(std::move(*failure));
      ArgMatches& parent = *levels_.back().matches;
      parent.subcommand_name = std::string(sub->name);
      parent.subcommand = std::make_unique<ArgMatches>();
      parent.subcommand->command = sub;
      path_.push_back(sub);
      levels_.push_back({sub, parent.subcommand.get()});
      return std::optional<CliError>{};
    }
    if (command.positional) {
      ArgMatches& matches = *levels_.back().matches;
      if (!matches.args.contains(command.positional->id)) {
        if (auto refusal = check_positional(*command.positional, token)) return std::unexpected(refused(*refusal));
        matches.args[command.positional->id].values.push_back(token);
        return std::optional<CliError>{};
      }
    }
    return std::unexpected(*unexpected_argument(token));
  }

  static const Command* find_subcommand(const Command& command, std::string_view name) {
    for (const Command& sub : command.subcommands) {
      if (sub.name == name) return &sub;
    }
    return nullptr;
  }

  CliError unrecognized_subcommand(const Command& command, const std::string& token) const {
    std::vector<std::string_view> names;
    for (const Command& sub : command.subcommands) {
      if (!sub.hidden) names.push_back(sub.name);
    }
    names.emplace_back("help");
    const std::string given = text::lossy_utf8(token);
    const auto close = closest_name(given, names);
    std::string tip;
    if (!close.empty()) tip = "a similar subcommand exists: '" + std::string(close) + "'";
    return error("unrecognized subcommand '" + given + "'", tip);
  }

  // "help a b": the help of the command reached by the names that follow.
  std::expected<std::optional<CliError>, CliError> help_path() {
    CommandPath target = path_;
    for (std::size_t i = index_ + 1; i < args_.size(); ++i) {
      const Command* sub = find_subcommand(*target.back(), args_[i]);
      if (sub == nullptr) {
        return std::unexpected(usage_error(target, "unrecognized subcommand '" + text::lossy_utf8(args_[i]) + "'"));
      }
      target.push_back(sub);
    }
    return std::optional<CliError>{help_error(target, CliError::Kind::help_requested)};
  }

  // Environment fallbacks, relations, required options and defaults of the current level.
  std::optional<CliError> finish_level() {
    const Command& command = *levels_.back().command;
    ArgMatches& matches = *levels_.back().matches;
    for (const Option& option : command.options) {
      if (matches.args.contains(option.id) || !option.env_value) continue;
      if (auto refusal = check_value(option, *option.env_value)) return refused(*refusal);
      matches.args[option.id] = MatchedArg{{*option.env_value}, ValueSource::environment};
    }
    const auto find_option = [&](std::string_view id) -> const Option* {
      for (const Option& option : command.options) {
        if (option.id == id) return &option;
      }
      return nullptr;
    };
    const auto display = [&](std::string_view id) {
      const Option* option = find_option(id);
      return option ? option_display(*option) : std::string(id);
    };
    for (const Relation& relation : command.relations) {
      if (relation.kind != RelationKind::conflicts_with || !matches.present(relation.option)) continue;
      for (auto other : relation.others) {
        if (matches.present(other)) {
          return error("the argument '" + display(relation.option) + "' cannot be used with '" + display(other) + "'");
        }
      }
    }
    std::vector<std::string_view> missing;
    const auto require = [&](std::string_view id) {
      if (!matches.present(id) && std::find(missing.begin(), missing.end(), id) == missing.end()) {
        missing.push_back(id);
      }
    };
    for (const Option& option : command.options) {
      if (option.presence == Presence::required) require(option.id);
    }
    for (const Relation& relation : command.relations) {
      switch (relation.kind) {
        case RelationKind::requires_all:
          if (matches.present(relation.option)) {
            for (auto other : relation.others) require(other);
          }
          break;
        case RelationKind::required_if_equals:
          if (!relation.others.empty() && matches.present(relation.others[0])) {
            const auto& values = matches.args.find(relation.others[0])->second.values;
            if (std::find(values.begin(), values.end(), relation.value) != values.end()) require(relation.option);
          }
          break;
        case RelationKind::required_unless_any: {
          const bool any = std::any_of(relation.others.begin(), relation.others.end(),
                                       [&](std::string_view other) { return matches.present(other); });
          if (!any) require(relation.option);
          break;
        }
        case RelationKind::conflicts_with:
          break;
      }
    }
    if (!missing.empty()) {
      std::string names;
      for (auto id : missing) {
        if (!names.empty()) names += ", ";
        names += display(id);
      }
      return error("the following required arguments were not provided: " + names);
    }
    for (const Option& option : command.options) {
      if (matches.args.contains(option.id)) continue;
      if (option.kind == ValueKind::flag) {
        const std::string value = option.default_value.empty() ? "false" : std::string(option.default_value);
        matches.args[option.id] = MatchedArg{{value}, ValueSource::default_value};
      } else if (option.presence == Presence::defaulted) {
        if (auto refusal = check_value(option, option.default_value)) return refused(*refusal);
        matches.args[option.id] = MatchedArg{{std::string(option.default_value)}, ValueSource::default_value};
      }
    }
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  std::size_t index_ = 1;
  ArgMatches root_matches_;
  CommandPath path_;
  std::vector<Level> levels_;
};

}  // namespace

std::expected<ArgMatches, CliError> parse_arguments(const Command& root, const std::vector<std::string>& args) {
  return Parser(root, args).run();
}

}  // namespace velmora::cli
