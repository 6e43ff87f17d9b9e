#include "cli/records.hpp"

#include <cstdio>
#include <cstdlib>

#include "cli/help.hpp"
#include "cli/parser.hpp"

namespace velmora::cli {
namespace {

[[noreturn]] void misuse(std::string_view id, const char* what) {
  std::fprintf(stderr, "command-line record misuse: field `%.*s` %s\n", static_cast<int>(id.size()), id.data(), what);
  std::abort();
}

const Field& field_of(const Commands& commands, std::string_view id) {
  for (const Field& field : commands.fields) {
    if (field.id == id) return field;
  }
  misuse(id, "does not exist in this record");
}

template <class T>
const T* value_of(const Commands& commands, std::string_view id) {
  const Field& field = field_of(commands, id);
  if (std::holds_alternative<std::monostate>(field.value)) return nullptr;
  const T* value = std::get_if<T>(&field.value);
  if (value == nullptr) misuse(id, "has another type");
  return value;
}

template <class T>
const T& required_value(const Commands& commands, std::string_view id) {
  const T* value = value_of<T>(commands, id);
  if (value == nullptr) misuse(id, "holds no value");
  return *value;
}

FieldValue single_value(ValueKind kind, std::string raw) {
  switch (kind) {
    case ValueKind::path:
      return std::filesystem::path(std::move(raw));
    case ValueKind::flag:
    case ValueKind::boolean:
      return raw == "true";
    case ValueKind::u16:
    case ValueKind::u32:
    case ValueKind::u64:
    case ValueKind::size:
    case ValueKind::count:
      return to_unsigned(raw);
    case ValueKind::socket_address:
      return to_socket_address(raw);
    case ValueKind::text:
    case ValueKind::enumeration:
      break;
  }
  return FieldValue(std::move(raw));
}

CliError conversion_error(const ArgMatches& matches, CliError::Kind kind, std::string message) {
  if (matches.command == nullptr) return CliError::plain(kind, std::move(message));
  return usage_error({matches.command}, std::move(message), {}, kind);
}

std::expected<Field, CliError> take_field(ArgMatches& matches, const Option& option) {
  Field field{option.id, option.kind, std::monostate{}};
  std::vector<std::string> values = matches.take(option.id);
  if (option.presence == Presence::list) {
    if (option.kind == ValueKind::path) {
      std::vector<std::filesystem::path> paths(values.begin(), values.end());
      field.value = std::move(paths);
    } else {
      field.value = std::move(values);
    }
    return field;
  }
  if (!values.empty()) {
    field.value = single_value(option.kind, std::move(values.front()));
    return field;
  }
  if (option.presence == Presence::optional && option.kind != ValueKind::flag) return field;
  return std::unexpected(
      conversion_error(matches, CliError::Kind::missing_required,
                       "the following required argument was not provided: " + std::string(option.id)));
}

void read_fallbacks(Command& command) {
  for (Option& option : command.options) {
    if (option.env.empty()) continue;
    const std::string name(option.env);
    if (const char* value = std::getenv(name.c_str())) option.env_value = std::string(value);
  }
  for (Command& sub : command.subcommands) read_fallbacks(sub);
}

}  // namespace

const Commands& Commands::inner() const {
  if (nested.size() != 1) misuse(name, "is not a group");
  return nested.front();
}

bool Commands::has(std::string_view id) const {
  return !std::holds_alternative<std::monostate>(field_of(*this, id).value);
}
const std::string& Commands::text(std::string_view id) const { return required_value<std::string>(*this, id); }
const std::string* Commands::optional_text(std::string_view id) const { return value_of<std::string>(*this, id); }
const std::filesystem::path& Commands::path(std::string_view id) const {
  return required_value<std::filesystem::path>(*this, id);
}
const std::filesystem::path* Commands::optional_path(std::string_view id) const {
  return value_of<std::filesystem::path>(*this, id);
}
bool Commands::flag(std::string_view id) const { return required_value<bool>(*this, id); }
std::optional<bool> Commands::optional_boolean(std::string_view id) const {
  const bool* value = value_of<bool>(*this, id);
  return value ? std::optional<bool>(*value) : std::nullopt;
}
std::uint64_t Commands::number(std::string_view id) const { return required_value<std::uint64_t>(*this, id); }
std::optional<std::uint64_t> Commands::optional_number(std::string_view id) const {
  const std::uint64_t* value = value_of<std::uint64_t>(*this, id);
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}
const SocketAddress& Commands::socket_address(std::string_view id) const {
  return required_value<SocketAddress>(*this, id);
}
const std::vector<std::string>& Commands::texts(std::string_view id) const {
  return required_value<std::vector<std::string>>(*this, id);
}
const std::vector<std::filesystem::path>& Commands::paths(std::string_view id) const {
  return required_value<std::vector<std::filesystem::path>>(*this, id);
}
std::string_view Commands::enumeration(std::string_view id) const { return text(id); }
std::optional<std::string_view> Commands::optional_enumeration(std::string_view id) const {
  const std::string* value = optional_text(id);
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

std::expected<Commands, CliError> Commands::from_matches(ArgMatches& matches) {
  if (!matches.subcommand) {
    return std::unexpected(conversion_error(matches, CliError::Kind::missing_subcommand,
                                            "a subcommand is required but one was not provided"));
  }
  std::unique_ptr<ArgMatches> sub = std::move(matches.subcommand);
  const std::string name = std::move(matches.subcommand_name);
  const Command* definition = nullptr;
  if (matches.command != nullptr) {
    for (const Command& candidate : matches.command->subcommands) {
      if (candidate.name == name) definition = &candidate;
    }
  }
  if (definition == nullptr) {
    return std::unexpected(conversion_error(matches, CliError::Kind::invalid_subcommand,
                                            "the subcommand '" + name + "' wasn't recognized"));
  }
  Commands out{definition->name, definition->record, {}, {}};
  if (definition->positional) {
    const Positional& positional = *definition->positional;
    Field field{positional.id, positional.kind, std::monostate{}};
    auto values = sub->take(positional.id);
    if (!values.empty()) field.value = std::move(values.front());
    out.fields.push_back(std::move(field));
  }
  for (const Option& option : definition->options) {
    auto field = take_field(*sub, option);
    if (!field) return std::unexpected(std::move(field.error()));
    out.fields.push_back(std::move(*field));
  }
  if (!definition->subcommands.empty()) {
    auto nested = Commands::from_matches(*sub);
    if (!nested) return std::unexpected(std::move(nested.error()));
    out.nested.push_back(std::move(*nested));
  }
  return out;
}

std::expected<NotificationCommand, CliError> NotificationCommand::from_matches(ArgMatches& matches) {
  auto channel = Commands::from_matches(matches);
  if (!channel) return std::unexpected(std::move(channel.error()));
  Commands group{"notifications", "Notifications", {}, {}};
  group.nested.push_back(std::move(*channel));
  return from_record(group);
}

NotificationCommand NotificationCommand::from_record(const Commands& notifications) {
  const Commands& channel = notifications.inner();
  const Commands& test = channel.inner();
  NotificationCommand out;
  if (channel.name == "webex") out.channel = Channel::webex;
  if (channel.name == "teams") out.channel = Channel::teams;
  out.title = test.text("title");
  out.body = test.text("body");
  return out;
}

void read_environment_fallbacks(Command& tree) { read_fallbacks(tree); }

Command Cli::command_definition() {
  Command tree = command_tree();
  read_environment_fallbacks(tree);
  return tree;
}

std::expected<Cli, CliError> Cli::from_matches(ArgMatches& matches) {
  Cli cli;
  auto config = matches.take("config");
  if (!config.empty()) cli.config = std::filesystem::path(std::move(config.front()));
  auto command = Commands::from_matches(matches);
  if (!command) return std::unexpected(std::move(command.error()));
  cli.command = std::move(*command);
  return cli;
}

std::expected<Cli, CliError> Cli::try_parse_from(const Command& tree, const std::vector<std::string>& args) {
  auto matches = parse_arguments(tree, args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  return from_matches(*matches);
}

std::expected<Cli, CliError> Cli::try_parse_from(const std::vector<std::string>& args) {
  const Command tree = command_definition();
  return try_parse_from(tree, args);
}

}  // namespace velmora::cli
