/*
 * Turns the parsed TOML tree of the configuration into an AppConfig. Each record has a constant
 * table that pairs a key with a function converting the value and storing it in one member, and
 * read_record matches a node against that table. A section's reader is itself the converter in an
 * entry of the table above it, so control descends from the root table to the single values. An
 * invalid value at any depth makes the whole read invalid, and no partly filled record gets out.
 * Keys left out keep the member's default.
 */
#include "config/toml_sections.hpp"

namespace velmora::config::detail {

namespace {

// The match is exact and case-sensitive: "Local" is invalid, not a synonym of "local".
Read<TelegramDeliveryMode> read_delivery(const toml::node& node) {
  const auto* v = node.as_string();
  if (v == nullptr) return invalid();
  if (v->get() == "local") return TelegramDeliveryMode::local;
  if (v->get() == "server") return TelegramDeliveryMode::server;
  return invalid();
}

// Shared by both spellings of a cadence, so the string and the table form accept the same names.
Read<BackupCadence> cadence_named(std::string_view name) {
  if (name == "daily") return BackupCadence::daily;
  if (name == "on_server_restart") return BackupCadence::on_server_restart;
  return invalid();
}

// A string, or a one-entry table whose key names the cadence and whose value is an empty
// table or an empty array.
Read<BackupCadence> read_cadence(const toml::node& node) {
  if (const auto* v = node.as_string()) return cadence_named(v->get());
  const toml::table* table = node.as_table();
  if (table == nullptr || table->size() != 1) return invalid();
  // The table has exactly one entry, so the first pass always returns. `{ daily = [] }` gives
  // daily, while `{ daily = 1 }` is invalid because 1 is neither an empty table nor an empty
  // array.
  for (auto&& [key, value] : *table) {
    const bool empty =
        (value.is_table() && value.as_table()->empty()) || (value.is_array() && value.as_array()->empty());
    if (!empty) return invalid();
    return cadence_named(key.str());
  }
  return invalid();
}

using Relay = NotificationRelayConfig;
// Read in table form only, so the order of these entries has no meaning.
constexpr std::array<FieldReader<Relay>, 3> relay_fields{{
    {"server_url", store<&Relay::server_url, read_string>},
    {"client_id", store<&Relay::client_id, read_string>},
    {"device_state_dir", store<&Relay::device_state_dir, read_path>},
}};

using Telegram = TelegramConfig;
// `bot_token`, `chat_id` and `auth_token` given here are the values that the secrets file may
// later replace, depending on `delivery`.
constexpr std::array<FieldReader<Telegram>, 8> telegram_fields{{
    {"enabled", store<&Telegram::enabled, read_bool>},
    {"delivery", store<&Telegram::delivery, read_delivery>},
    {"bot_token", store<&Telegram::bot_token, read_string>},
    {"chat_id", store<&Telegram::chat_id, read_string>},
    {"server_url", store<&Telegram::server_url, read_string>},
    {"client_id", store<&Telegram::client_id, read_string>},
    {"device_state_dir", store<&Telegram::device_state_dir, read_path>},
    {"auth_token", store<&Telegram::auth_token, read_string>},
}};

constexpr std::array<FieldReader<WebexConfig>, 1> webex_fields{{
    {"enabled", store<&WebexConfig::enabled, read_bool>},
}};
constexpr std::array<FieldReader<TeamsConfig>, 1> teams_fields{{
    {"enabled", store<&TeamsConfig::enabled, read_bool>},
}};

// Starts from a default-constructed record and drops the mask of given fields, so no key is
// required and an empty table yields the defaults. An array is invalid here.
template <class R, std::size_t N>
Read<R> read_table_record(const toml::node& node, const std::array<FieldReader<R>, N>& fields) {
  R out;
  if (!read_record(node, fields, out)) return invalid();
  return out;
}

// Named functions, so that the tables can pass them to `store` as template arguments.
Read<Relay> read_relay(const toml::node& n) { return read_table_record(n, relay_fields); }
Read<Telegram> read_telegram(const toml::node& n) { return read_table_record(n, telegram_fields); }
Read<WebexConfig> read_webex(const toml::node& n) { return read_table_record(n, webex_fields); }
Read<TeamsConfig> read_teams(const toml::node& n) { return read_table_record(n, teams_fields); }

using Notifications = NotificationConfig;
// Reading `secrets_path` only records the path; the secrets file is opened later, when the
// credentials are merged.
constexpr std::array<FieldReader<Notifications>, 5> notification_fields{{
    {"secrets_path", store<&Notifications::secrets_path, read_path>},
    {"relay", store<&Notifications::relay, read_relay>},
    {"telegram", store<&Notifications::telegram, read_telegram>},
    {"webex", store<&Notifications::webex, read_webex>},
    {"teams", store<&Notifications::teams, read_teams>},
}};

// Sections that may also be written as an array of values in key order.
constexpr RecordForm positional{.positional = true, .min_positional = 0};

// Like read_table_record, but also takes an array. An empty array is valid too and leaves every
// default in place.
template <class R, std::size_t N>
Read<R> read_positional_record(const toml::node& node, const std::array<FieldReader<R>, N>& fields) {
  R out;
  if (!read_record(node, fields, out, positional)) return invalid();
  return out;
}

using Logs = MonitoringLogsConfig;
// In array form the paths come first: `[["a.log"], ["*.log"]]` sets one path and one glob.
constexpr std::array<FieldReader<Logs>, 2> logs_fields{{
    {"server_log_paths", store<&Logs::server_log_paths, read_path_list>},
    {"server_log_globs", store<&Logs::server_log_globs, read_string_list>},
}};

Read<Logs> read_logs(const toml::node& n) { return read_positional_record(n, logs_fields); }

using Monitoring = MonitoringConfig;
// The order of these entries is part of the file format, because the array form assigns by index:
// `[true, 30]` sets `enabled` and a startup timeout of 30. A new key must go at the end, or
// existing arrays would fill the wrong members.
constexpr std::array<FieldReader<Monitoring>, 12> monitoring_fields{{
    {"enabled", store<&Monitoring::enabled, read_bool>},
    {"startup_timeout_seconds", store<&Monitoring::startup_timeout_seconds, read_u64>},
    {"process_attach_timeout_seconds", store<&Monitoring::process_attach_timeout_seconds, read_u64>},
    {"poll_interval_ms", store<&Monitoring::poll_interval_ms, read_u64>},
    {"debounce_seconds", store<&Monitoring::debounce_seconds, read_u64>},
    {"max_notifications_per_minute", store<&Monitoring::max_notifications_per_minute, read_u32>},
    {"detailed_messages", store<&Monitoring::detailed_messages, read_bool>},
    {"detailed_push", store<&Monitoring::detailed_push, read_bool>},
    {"logs", store<&Monitoring::logs, read_logs>},
    {"company_overrides", store<&Monitoring::company_overrides, read_string_map>},
    {"detailed_message_overrides", store<&Monitoring::detailed_message_overrides, read_bool_map>},
    {"notification_delivery_overrides", store<&Monitoring::notification_delivery_overrides, read_bool_map>},
}};

// The positions matter twice: for the array form, and for the mask test in read_project, which
// expects `name` at bit 0 and `root` at bit 1.
constexpr std::array<FieldReader<ProjectConfig>, 3> project_fields{{
    {"name", store<&ProjectConfig::name, read_string>},
    {"root", store<&ProjectConfig::root, read_path>},
    {"application_name", store<&ProjectConfig::application_name, read_string>},
}};

// `[false]` turns `update_vcs_files` off and keeps the command list empty.
constexpr std::array<FieldReader<SqlConfig>, 2> sql_fields{{
    {"update_vcs_files", store<&SqlConfig::update_vcs_files, read_bool>},
    {"pre_server_commands", store<&SqlConfig::pre_server_commands, read_string_list>},
}};

constexpr std::array<FieldReader<BackupConfig>, 2> backup_fields{{
    {"enabled", store<&BackupConfig::enabled, read_bool>},
    {"cadence", store<&BackupConfig::cadence, read_cadence>},
}};

// The array form can't skip a middle value: to give a directory without a browser, `[true, "",
// "/opt/driver"]` stores an empty `browser_override`, which is not the same as an absent one.
constexpr std::array<FieldReader<WebDriverConfig>, 3> webdriver_fields{{
    {"enabled", store<&WebDriverConfig::enabled, read_bool>},
    {"browser_override", store<&WebDriverConfig::browser_override, read_string>},
    {"chromedriver_directory", store<&WebDriverConfig::chromedriver_directory, read_path>},
}};

// A project entry: a table that names `name` and `root`, or an array of at least three values
// (the Application name can't be left out in that form).
Read<ProjectConfig> read_project(const toml::node& node) {
  ProjectConfig out;
  auto given = read_record(node, project_fields, out, RecordForm{.positional = true, .min_positional = 3});
  // Both low bits must be set. A table with `name` and `application_name` alone gives 0b101, which
  // masks to 0b001 and is refused; an array that got this far always gives 0b111.
  if (!given || (*given & 0b11) != 0b11) return invalid();
  return out;
}

}  // namespace

// Takes a table only, unlike the monitoring, sql, backup and webdriver sections.
Read<NotificationConfig> read_notification_config(const toml::node& node) {
  return read_table_record(node, notification_fields);
}

Read<MonitoringConfig> read_monitoring_config(const toml::node& node) {
  return read_positional_record(node, monitoring_fields);
}

// One bad entry fails the whole list. File order is kept, an empty array is valid, and two
// projects with the same name are not refused here.
Read<std::vector<ProjectConfig>> read_projects(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return invalid();
  std::vector<ProjectConfig> out;
  out.reserve(array->size());
  for (const toml::node& entry : *array) {
    auto project = read_project(entry);
    if (!project) return invalid();
    out.push_back(std::move(*project));
  }
  return out;
}

Read<SqlConfig> read_sql_config(const toml::node& node) { return read_positional_record(node, sql_fields); }
Read<BackupConfig> read_backup_config(const toml::node& node) { return read_positional_record(node, backup_fields); }
Read<WebDriverConfig> read_webdriver_config(const toml::node& node) {
  return read_positional_record(node, webdriver_fields);
}

namespace {

// An unknown root key makes the whole document invalid.
constexpr std::array<FieldReader<AppConfig>, 6> app_fields{{
    {"projects", store<&AppConfig::projects, read_projects>},
    {"sql", store<&AppConfig::sql, read_sql_config>},
    {"notifications", store<&AppConfig::notifications, read_notification_config>},
    {"monitoring", store<&AppConfig::monitoring, read_monitoring_config>},
    {"backup", store<&AppConfig::backup, read_backup_config>},
    {"webdriver", store<&AppConfig::webdriver, read_webdriver_config>},
}};

}  // namespace

// The mask is dropped, so no section is required and an empty document yields the default
// configuration.
Read<AppConfig> read_app_config(const toml::table& root) {
  AppConfig out;
  if (!read_record(root, app_fields, out)) return invalid();
  // No key of the file sets it; only the loader does.
  out.monitoring.config_path.reset();
  return out;
}

}  // namespace velmora::config::detail
