/*
 * Converts device identities and peer lists between their structs and TOML text, and the
 * identity's secrets to and from JSON. Reading goes through a parsed tree: the identity and
 * secrets readers accept a fixed set of keys, while the peers reader looks only for those it
 * needs. Writing builds the text by hand through one shared quoting routine, in a fixed key order.
 * Where a tree holds secrets, its strings are wiped before the reader returns, whether or not the
 * content was accepted. Nothing here touches the disk.
 */
#include "transfer/state_files.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "config/toml_strict.hpp"
#include "json/parse.hpp"
#include "text/text.hpp"

namespace velmora::transfer::state_files {
namespace {

using config::detail::parse_document;

// The two lists share four names, but each has some the other lacks, so a document can match at
// most one of them. A key added to write_persisted_identity must be added here as well, or the
// reader will reject what was written.
constexpr std::array<std::string_view, 7> kPersistedKeys = {
    "schema_version",         "device_id", "created_at_unix_seconds", "age_public_key", "signing_public_key_hex",
    "request_signing_public_key_hex", "secret_reference"};
constexpr std::array<std::string_view, 7> kLegacyKeys = {"device_id",      "created_at_unix_seconds",
                                                         "age_secret_key", "age_public_key",
                                                         "signing_secret_key_hex", "signing_public_key_hex",
                                                         "auth_token"};

// Every string of the parsed document, wiped: the tree is the caller's to drop.
void wipe_strings(toml::node& node) {
  // Only values are wiped, at whatever depth they sit; the keys stay as they are.
  if (auto* text = node.as_string()) {
    crypto::wipe(text->get());
  } else if (auto* table = node.as_table()) {
    for (auto&& [key, value] : *table) wipe_strings(value);
  } else if (auto* array = node.as_array()) {
    for (auto& value : *array) wipe_strings(value);
  }
}

// The document's keys are exactly `keys`.
template <std::size_t N>
bool has_exactly(const toml::table& table, const std::array<std::string_view, N>& keys) {
  // Equal size together with every listed key being present rules out extra keys, provided the
  // list has no duplicates.
  if (table.size() != N) return false;
  for (const std::string_view key : keys) {
    if (!table.contains(key)) return false;
  }
  return true;
}

std::optional<std::string> text_at(const toml::table& table, std::string_view key) {
  // Returns a copy, so a secret read this way exists twice and wiping the tree does not reach the
  // second one. A missing key and a value of another type both give nothing.
  if (const auto* value = table.get(key); value != nullptr && value->is_string()) return value->as_string()->get();
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_at(const toml::table& table, std::string_view key) {
  if (const auto* value = table.get(key); value != nullptr && value->is_integer()) {
    const std::int64_t number = value->as_integer()->get();
    // TOML integers are signed: 0 is accepted, while -1 is treated like a missing value instead of
    // wrapping to a huge number.
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

enum class Quoting { toml, json };

// A string with the escapes of TOML's basic strings or JSON's minimal ones: the two differ only in
// U+007F (escaped by TOML alone) and the case of their hex digits.
void append_quoted(std::string& out, std::string_view text, Quoting quoting) {
  out += '"';
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` tests; as
    // unsigned they go through unchanged, which keeps multi-byte UTF-8 characters whole.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (quoting == Quoting::toml && (byte < 0x20 || byte == 0x7f)) {
          out += fmt::format("\\u{:04X}", byte);
        } else if (quoting == Quoting::json && byte < 0x20) {
          out += fmt::format("\\u{:04x}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

Status append_toml_string(std::string& out, std::string_view text) {
  // TOML text must be UTF-8. The test runs before the value is appended, but the caller's buffer
  // already holds the key by then, so a failed write has to discard the whole text.
  if (!text::is_valid_utf8(text)) return TomlEncodeError{"string is not valid UTF-8"};
  append_quoted(out, text, Quoting::toml);
  return ok();
}

void append_json_string(std::string& out, std::string_view text) { append_quoted(out, text, Quoting::json); }

void wipe_json_strings(const json::Value& value) {
  // The tree is ours (not const, only its accessors are): its secret texts go with it.
  if (value.kind() == json::Value::Kind::string) {
    crypto::wipe(const_cast<std::string&>(value.string()));
  } else if (value.kind() == json::Value::Kind::array) {
    for (const json::Value& item : value.items()) wipe_json_strings(item);
  } else if (value.kind() == json::Value::Kind::object) {
    for (const json::Member& member : value.members()) wipe_json_strings(member.value);
  }
}

}  // namespace

// Malformed TOML, a missing or extra key and a value of the wrong type all give nothing, without
// telling which. The schema version is handed on as read, so judging its value is left to the
// caller.
std::optional<PersistedDeviceIdentityFile> read_persisted_identity(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::nullopt;
  std::optional<PersistedDeviceIdentityFile> out;
  if (has_exactly(*document, kPersistedKeys)) {
    PersistedDeviceIdentityFile file;
    const auto* version = document->get("schema_version");
    const auto device_id = text_at(*document, "device_id");
    const auto created = unsigned_at(*document, "created_at_unix_seconds");
    const auto age = text_at(*document, "age_public_key");
    const auto signing = text_at(*document, "signing_public_key_hex");
    const auto request = text_at(*document, "request_signing_public_key_hex");
    const auto reference = text_at(*document, "secret_reference");
    // `version` needs no null test, because has_exactly has already found the key.
    if (version->is_integer() && device_id && created && age && signing && request && reference) {
      file.schema_version = version->as_integer()->get();
      file.device_id = *device_id;
      file.created_at_unix_seconds = *created;
      file.age_public_key = *age;
      file.signing_public_key_hex = *signing;
      file.request_signing_public_key_hex = *request;
      file.secret_reference = *reference;
      out = std::move(file);
    }
  }
  return out;
}

std::optional<LegacyDeviceIdentityFile> read_legacy_identity(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::nullopt;
  std::optional<LegacyDeviceIdentityFile> out;
  if (has_exactly(*document, kLegacyKeys)) {
    const auto device_id = text_at(*document, "device_id");
    const auto created = unsigned_at(*document, "created_at_unix_seconds");
    auto age_secret = text_at(*document, "age_secret_key");
    const auto age_public = text_at(*document, "age_public_key");
    auto signing_secret = text_at(*document, "signing_secret_key_hex");
    const auto signing_public = text_at(*document, "signing_public_key_hex");
    auto token = text_at(*document, "auth_token");
    // Every field must be present with its type before the struct is built, so a partly filled
    // identity is never returned.
    if (device_id && created && age_secret && age_public && signing_secret && signing_public && token) {
      LegacyDeviceIdentityFile file;
      file.device_id = *device_id;
      file.created_at_unix_seconds = *created;
      file.age_secret_key = crypto::SecretString(std::move(*age_secret));
      file.age_public_key = *age_public;
      file.signing_secret_key_hex = crypto::SecretString(std::move(*signing_secret));
      file.signing_public_key_hex = *signing_public;
      file.auth_token = crypto::SecretString(std::move(*token));
      out = std::move(file);
    }
    // These are the copies made by text_at. They are wiped on the failure path too, where one
    // field was unusable but others may hold real keys.
    for (auto* secret : {&age_secret, &signing_secret, &token}) {
      if (*secret) crypto::wipe(**secret);
    }
  }
  // This stands outside the key check, so a document with the wrong keys is wiped as well. Only
  // text that failed to parse leaves earlier, with no tree to wipe.
  wipe_strings(*document);
  return out;
}

Result<std::string> write_persisted_identity(const PersistedDeviceIdentityFile& file) {
  std::string out = fmt::format("schema_version = {}\n", file.schema_version);
  // Writes one `key = "value"` line. Keys go out bare, so they must be names that TOML allows
  // without quotes, as those below are.
  const auto line = [&out](std::string_view key, std::string_view value) -> Status {
    out += key;
    out += " = ";
    TRY(append_toml_string(out, value));
    out += '\n';
    return ok();
  };
  TRY(line("device_id", file.device_id));
  out += fmt::format("created_at_unix_seconds = {}\n", file.created_at_unix_seconds);
  TRY(line("age_public_key", file.age_public_key));
  TRY(line("signing_public_key_hex", file.signing_public_key_hex));
  TRY(line("request_signing_public_key_hex", file.request_signing_public_key_hex));
  TRY(line("secret_reference", file.secret_reference));
  return out;
}

crypto::SecretString write_secrets(const DeviceIdentitySecrets& secrets) {
  std::string out;
  // While the text fits in the reserved space the string does not reallocate, and so leaves no
  // copies of the keys behind in freed buffers.
  out.reserve(512);
  const auto member = [&out](std::string_view key, std::string_view value) {
    // An empty buffer marks the first member, which opens the object with "{"; each later one
    // starts with a comma. The calls can therefore be reordered or left out without touching the
    // punctuation.
    out += out.empty() ? "{" : ",";
    append_json_string(out, key);
    out += ':';
    append_json_string(out, value);
  };
  member("age_secret_key", secrets.age_secret_key.view());
  member("signing_secret_key_hex", secrets.signing_secret_key_hex.view());
  member("request_signing_secret_key_hex", secrets.request_signing_secret_key_hex.view());
  // The two previous-key members are written independently, and the reader likewise accepts either
  // without the other.
  if (secrets.previous_request_signing_secret_key_hex) {
    member("previous_request_signing_secret_key_hex", secrets.previous_request_signing_secret_key_hex->view());
  }
  if (secrets.previous_request_signing_public_key_hex) {
    member("previous_request_signing_public_key_hex", *secrets.previous_request_signing_public_key_hex);
  }
  // An empty list is left out altogether; the reader starts from an empty list, so both forms read
  // back the same. The comma is unconditional because three members always come before it.
  if (!secrets.superseded_secret_references.empty()) {
    out += ",";
    append_json_string(out, "superseded_secret_references");
    out += ":[";
    for (std::size_t i = 0; i < secrets.superseded_secret_references.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, secrets.superseded_secret_references[i]);
    }
    out += ']';
  }
  member("auth_token", secrets.auth_token.view());
  out += '}';
  // The finished text is moved into the secret type instead of being kept as an ordinary string.
  return crypto::SecretString(std::move(out));
}

std::optional<DeviceIdentitySecrets> read_secrets(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) return std::nullopt;
  const json::Value& document = *parsed;
  std::optional<DeviceIdentitySecrets> out;
  if (document.is_object()) {
    DeviceIdentitySecrets secrets;
    // The four flags stand for the required members. The previous keys and the superseded
    // references have none, so their absence is accepted.
    bool age = false, signing = false, request = false, token = false, valid = true;
    for (const json::Member& member : document.members()) {
      const json::Value& value = member.value;
      const bool is_text = value.kind() == json::Value::Kind::string;
      // This key is handled before the text test below, as it is the one member whose value is an
      // array.
      if (member.key == "superseded_secret_references") {
        if (value.kind() != json::Value::Kind::array) {
          valid = false;
          break;
        }
        for (const json::Value& item : value.items()) {
          // After the first item that is not a string nothing more is collected, and `valid` stays
          // false, so the partial list is dropped with the rest.
          if (item.kind() != json::Value::Kind::string) valid = false;
          if (valid) secrets.superseded_secret_references.push_back(item.string());
        }
        continue;
      }
      if (!is_text) {
        valid = false;
        break;
      }
      const std::string& text = value.string();
      if (member.key == "age_secret_key") {
        // `text` refers into the parsed tree and stays intact, which is why the tree still has to
        // be wiped at the end.
        secrets.age_secret_key = crypto::SecretString(std::string_view(text));
        age = true;
      } else if (member.key == "signing_secret_key_hex") {
        secrets.signing_secret_key_hex = crypto::SecretString(std::string_view(text));
        signing = true;
      } else if (member.key == "request_signing_secret_key_hex") {
        secrets.request_signing_secret_key_hex = crypto::SecretString(std::string_view(text));
        request = true;
      } else if (member.key == "previous_request_signing_secret_key_hex") {
        secrets.previous_request_signing_secret_key_hex = crypto::SecretString(std::string_view(text));
      } else if (member.key == "previous_request_signing_public_key_hex") {
        secrets.previous_request_signing_public_key_hex = text;
      } else if (member.key == "auth_token") {
        secrets.auth_token = crypto::SecretString(std::string_view(text));
        token = true;
      } else {
        // An unknown member rejects the document, so a new member has to be taught to this reader
        // before write_secrets emits it.
        valid = false;
        break;
      }
    }
    if (valid && age && signing && request && token) out = std::move(secrets);
  }
  // Failures inside the loop break out instead of returning, so that every parsed document reaches
  // this line.
  wipe_json_strings(document);
  return out;
}

// One unusable entry makes the whole list corrupt; no partial list is returned. Keys that are not
// looked up are ignored, at the top level and within a peer, and are lost when the list is written
// again. Entries with the same device_id are all kept, in file order.
std::expected<std::vector<TrustedPeer>, PeersFault> read_trusted_peers(std::string_view text) {
  const auto fault = std::unexpected(PeersFault::corrupt);
  auto document = parse_document(text);
  if (!document) return fault;
  const auto* peers = document->get("peers");
  if (peers == nullptr || !peers->is_array()) return fault;
  std::vector<TrustedPeer> out;
  for (const auto& node : *peers->as_array()) {
    const auto* table = node.as_table();
    if (table == nullptr) return fault;
    TrustedPeer peer;
    const auto device_id = text_at(*table, "device_id");
    const auto encryption = text_at(*table, "encryption_public_key");
    const auto signing = text_at(*table, "signing_public_key_hex");
    const auto encryption_fingerprint = text_at(*table, "encryption_fingerprint");
    const auto signing_fingerprint = text_at(*table, "signing_fingerprint");
    const auto trusted_at = unsigned_at(*table, "trusted_at_unix_seconds");
    if (!device_id || !encryption || !signing || !encryption_fingerprint || !signing_fingerprint || !trusted_at) {
      return fault;
    }
    // A missing label is accepted and stays unset, but a label of another type counts as
    // corruption.
    if (const auto* label = table->get("label")) {
      if (!label->is_string()) return fault;
      peer.label = label->as_string()->get();
    }
    peer.device_id = *device_id;
    peer.encryption_public_key = *encryption;
    peer.signing_public_key_hex = *signing;
    peer.encryption_fingerprint = *encryption_fingerprint;
    peer.signing_fingerprint = *signing_fingerprint;
    peer.trusted_at_unix_seconds = *trusted_at;
    out.push_back(std::move(peer));
  }
  return out;
}

Result<std::string> write_trusted_peers(const std::vector<TrustedPeer>& peers) {
  // The reader demands a `peers` array, so an empty list must still name it; empty text would be
  // read back as corrupt.
  if (peers.empty()) return std::string("peers = []\n");
  std::string out;
  for (const TrustedPeer& peer : peers) {
    // Puts a blank line between entries but none before the first.
    if (!out.empty()) out += '\n';
    out += "[[peers]]\n";
    const auto line = [&out](std::string_view key, std::string_view value) -> Status {
      out += key;
      out += " = ";
      TRY(append_toml_string(out, value));
      out += '\n';
      return ok();
    };
    TRY(line("device_id", peer.device_id));
    if (peer.label) TRY(line("label", *peer.label));
    TRY(line("encryption_public_key", peer.encryption_public_key));
    TRY(line("signing_public_key_hex", peer.signing_public_key_hex));
    TRY(line("encryption_fingerprint", peer.encryption_fingerprint));
    TRY(line("signing_fingerprint", peer.signing_fingerprint));
    // TOML integers are signed 64-bit: a later time is no time this file can hold.
    if (peer.trusted_at_unix_seconds > static_cast<std::uint64_t>(INT64_MAX)) {
      return TomlEncodeError{"trusted_at_unix_seconds is out of range"};
    }
    out += fmt::format("trusted_at_unix_seconds = {}\n", peer.trusted_at_unix_seconds);
  }
  return out;
}

}  // namespace velmora::transfer::state_files
