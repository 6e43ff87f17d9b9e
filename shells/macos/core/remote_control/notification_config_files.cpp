/*
 * Generates the notification configuration and the secrets file as text and stores both through a
 * lease the caller already holds. The configuration is rebuilt from scratch each time; only the
 * three marked override blocks are carried over from the previous text, so any other edit to that
 * file is lost. The relay token passes the same check on its way in and on its way out, which lets
 * the writer put it between quotes without escaping.
 */
#include "remote_control/notification_config_files.hpp"

#include <unicode/uchar.h>

#include <cstdio>

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace NotificationConfigFiles {

namespace {

std::string tomlString(std::string_view text) { return "\"" + tomlEscaped(text) + "\""; }
std::string tomlBool(bool on) { return on ? "true" : "false"; }

// Accepts letters, marks and numbers of any script. Quotes, backslashes and control characters
// fall outside these categories, and secretsText relies on that.
bool isTokenScalar(char32_t c) {
  if (c == '-' || c == '_') return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string_view trimTokenLineBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The map yields its keys in sorted order, so equal overrides give identical text. Keys are quoted
// because a bare TOML key may not hold spaces, and a dot in one would open a nested table. The
// block ends without a line feed, like the ones managedBlock returns.
template <class Value>
std::string managedOverridesBlock(const ManagedBlock& block, const std::map<std::string, Value>& overrides,
                           std::string (*value)(const Value&)) {
  std::string text = block.startMarker + "\n" + block.tableHeader + "\n";
  for (const auto& [key, entry] : overrides) text += "\"" + tomlEscaped(key) + "\" = " + value(entry) + "\n";
  return text + block.endMarker;
}

}  // namespace

// The markers are TOML comments, which a parser skips, but managedBlock finds the block by them.
// Changing one means that blocks already on disk are no longer found and their overrides vanish at
// the next rewrite. The same holds for the two blocks below.
const ManagedBlock& companyBlock() {
  static const ManagedBlock block{"# BEGIN VELMORA MONITORING COMPANY OVERRIDES", "[monitoring.company_overrides]",
                                  "# END VELMORA MONITORING COMPANY OVERRIDES"};
  return block;
}

const ManagedBlock& detailedMessageBlock() {
  static const ManagedBlock block{"# BEGIN VELMORA MONITORING DETAILED MESSAGE OVERRIDES",
                                  "[monitoring.detailed_message_overrides]",
                                  "# END VELMORA MONITORING DETAILED MESSAGE OVERRIDES"};
  return block;
}

const ManagedBlock& notificationDeliveryBlock() {
  static const ManagedBlock block{"# BEGIN VELMORA MONITORING NOTIFICATION DELIVERY OVERRIDES",
                                  "[monitoring.notification_delivery_overrides]",
                                  "# END VELMORA MONITORING NOTIFICATION DELIVERY OVERRIDES"};
  return block;
}

std::string tomlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // The cast matters where char is signed: bytes from 0x80 on, as in any non-ASCII UTF-8
        // text, would be negative and so be escaped one by one.
        if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;  // a byte of a scalar at or above U+0020, written as it is
        }
    }
  }
  return out;
}

// Returns the first block with both of its markers. If either one is missing there is no block, so
// a cut-off one is not carried over in part.
std::optional<std::string> managedBlock(const std::optional<std::string>& text, std::string_view startMarker,
                                        std::string_view endMarker) {
  if (!text) return std::nullopt;
  const auto start = text->find(startMarker);
  if (start == std::string::npos) return std::nullopt;
  // The search starts behind the start marker, so an end marker standing earlier in the text is
  // not matched.
  const auto end = text->find(endMarker, start + startMarker.size());
  if (end == std::string::npos) return std::nullopt;
  // With the start at 10, the end marker at 60 and its length 5, the block spans 55 characters.
  const auto block = text::trim(std::string_view(*text).substr(start, end + endMarker.size() - start));
  if (block.empty()) return std::nullopt;
  return std::string(block);
}

std::string companyOverridesBlock(const std::map<std::string, std::string>& overrides) {
  // The template argument is spelled out because a lambda converts to the function pointer only
  // when its type is not being deduced.
  return managedOverridesBlock<std::string>(companyBlock(), overrides,
                                     [](const std::string& name) { return "\"" + tomlEscaped(name) + "\""; });
}

std::string booleanOverridesBlock(const ManagedBlock& block, const std::map<std::string, bool>& overrides) {
  return managedOverridesBlock<bool>(block, overrides, [](const bool& on) { return tomlBool(on); });
}

std::string generatedConfigurationText(const GeneratedConfiguration& c, const std::optional<std::string>& previous) {
  // The configuration names only the path of the secrets file; the token itself stays out of this
  // text.
  const std::string secrets = tomlString(c.rootDirectory + "/" + secretsLeaf);
  const std::string url = tomlString(c.serverURL);
  const std::string client = tomlString(c.clientID);
  const std::string device = tomlString(c.deviceStateDirectory);
  std::string text;
  text += "[notifications]\n";
  text += "secrets_path = " + secrets + "\n\n";
  text += "[notifications.relay]\n";
  text += "server_url = " + url + "\nclient_id = " + client + "\ndevice_state_dir = " + device + "\n\n";
  text += "[notifications.telegram]\n";
  text += "enabled = " + tomlBool(c.telegramEnabled) + "\ndelivery = \"server\"\n";
  text += "server_url = " + url + "\nclient_id = " + client + "\ndevice_state_dir = " + device + "\n\n";
  text += "[notifications.webex]\nenabled = " + tomlBool(c.webexEnabled) + "\n\n";
  text += "[notifications.teams]\nenabled = " + tomlBool(c.teamsEnabled) + "\n\n";
  text += "[monitoring]\n";
  text += "enabled = true\nstartup_timeout_seconds = 300\nprocess_attach_timeout_seconds = 3\n";
  text += "poll_interval_ms = 1000\ndebounce_seconds = 30\nmax_notifications_per_minute = 5\n";
  text += "detailed_messages = false\ndetailed_push = false\n";
  // The blocks must come last: each opens its own table, so a plain key written after one would
  // land in that table and no longer in [monitoring]. Their order comes from this list, whatever
  // it was in the previous text.
  for (const auto* block : {&companyBlock(), &detailedMessageBlock(), &notificationDeliveryBlock()})
    if (const auto kept = managedBlock(previous, block->startMarker, block->endMarker)) text += *kept + "\n";
  return text;
}

std::expected<std::string, TelegramNotificationBindingError> normalizedRelayAccessToken(std::string_view token) {
  const std::string_view trimmed = text::trim(token);
  // The token needs at least 48 characters, counted as characters and not as bytes. Encoding is
  // checked first because both the count and the loop below read the text as UTF-8.
  if (!text::is_valid_utf8(trimmed) || unicode::characterCount(trimmed) <= 47)
    return std::unexpected(TelegramNotificationBindingError::invalidRelayAccessToken);
  for (std::size_t at = 0; at < trimmed.size();) {
    char32_t scalar = 0;
    const auto length = text::decode_one(trimmed.substr(at), &scalar);
    // A length of zero has to end the loop, since `at` would no longer advance.
    if (length == 0 || !isTokenScalar(scalar))
      return std::unexpected(TelegramNotificationBindingError::invalidRelayAccessToken);
    at += length;
  }
  return std::string(trimmed);
}

// Nothing is escaped here, so the argument must come from normalizedRelayAccessToken.
std::string secretsText(const std::string& normalizedToken) {
  return "[telegram]\nauth_token = \"" + normalizedToken + "\"\n";
}

// Scans line by line instead of parsing TOML, and pays no attention to which table a line belongs
// to. A missing file gives the same error as one without a token.
std::expected<std::string, TelegramNotificationBindingError> relayAccessTokenFromSecrets(
    const std::optional<std::string>& text) {
  if (!text || !text::is_valid_utf8(*text))
    return std::unexpected(TelegramNotificationBindingError::invalidRelayAccessToken);
  std::string_view rest(*text);
  while (!rest.empty()) {
    // Splitting at both carriage return and line feed turns a CRLF ending into an extra empty
    // line, which is skipped below.
    const auto end = rest.find_first_of("\n\r\v\f");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    // The key must have exactly one space before the equals sign, the form secretsText writes.
    if (!trimTokenLineBlanks(line).starts_with("auth_token =")) continue;
    std::string_view value = trimTokenLineBlanks(line.substr(line.find('=') + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // The first matching line decides: if its value fails the check, later lines are not tried.
    return normalizedRelayAccessToken(value);
  }
  return std::unexpected(TelegramNotificationBindingError::invalidRelayAccessToken);
}

std::string describe(const FileError& error) {
  if (const auto* binding = std::get_if<TelegramNotificationBindingError>(&error)) return description(*binding);
  // std::get throws for any other alternative, so a new kind of error in the variant needs its own
  // branch here.
  return std::get<PrivateLocalStateError>(error).description();
}

std::expected<std::monostate, FileError> writeGeneratedConfigLocked(const PrivateLocalStateDirectory::Lease& lease,
                                                          const GeneratedConfiguration& configuration) {
  auto current = lease.read(configLeaf, configByteLimit);
  // A failed read must stop here: going on without the previous text would replace the file and
  // drop its overrides. A file that does not exist is no error and simply contributes no blocks.
  if (!current) return std::unexpected(current.error());
  if (*current && !text::is_valid_utf8(**current))
    return std::unexpected(TelegramNotificationBindingError::invalidState);
  auto written = lease.replace(configLeaf, generatedConfigurationText(configuration, *current), configByteLimit);
  if (!written) return std::unexpected(written.error());
  return std::monostate{};
}

std::expected<std::monostate, FileError> writeRelayAccessTokenLocked(const PrivateLocalStateDirectory::Lease& lease,
                                                           std::string_view token) {
  // The check comes before the write, so an unusable token leaves the stored one in place.
  auto normalized = normalizedRelayAccessToken(token);
  if (!normalized) return std::unexpected(normalized.error());
  auto written = lease.replace(secretsLeaf, secretsText(*normalized), secretsByteLimit);
  if (!written) return std::unexpected(written.error());
  return std::monostate{};
}

std::expected<std::string, FileError> relayAccessTokenLocked(const PrivateLocalStateDirectory::Lease& lease) {
  auto text = lease.read(secretsLeaf, secretsByteLimit);
  if (!text) return std::unexpected(text.error());
  // An absent secrets file arrives here as empty and is reported as an invalid token, while a
  // failed read has already returned its own error.
  auto token = relayAccessTokenFromSecrets(*text);
  if (!token) return std::unexpected(token.error());
  return std::move(*token);
}

}  // namespace NotificationConfigFiles

}  // namespace velmora::mac
