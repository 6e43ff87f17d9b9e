/*
 * Loads and saves the trusted peers' fingerprints as one JSON object in user defaults, and splits
 * an app version text for display. Saving and loading both normalise device ids, so a lookup in a
 * loaded map needs a normalised id too. Loading checks the shape of the whole document first and
 * the content of each entry afterwards.
 */
#include "account_devices/account_device_records.hpp"

#include <nlohmann/json.hpp>

#include "support/decoding.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

bool AccountDeviceTransferFingerprints::isFingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string AccountClonePeerTrustPersistence::normalizedDeviceID(std::string_view deviceID) {
  return unicode::lowercased(text::trim(deviceID));
}

std::map<std::string, AccountDeviceTransferFingerprints> AccountClonePeerTrustPersistence::load(
    const UserDefaults& defaults) {
  std::map<std::string, AccountDeviceTransferFingerprints> trusted;
  const auto stored = defaults.object(userDefaultsKey);
  const auto* data = stored ? std::get_if<UserDefaults::Data>(&*stored) : nullptr;
  if (data == nullptr) return trusted;
  const auto document = decoding::parseDocument(data->bytes);
  if (!document || !document->is_object()) return trusted;
  // Entries are gathered apart from the result, so one member of the wrong shape returns an empty
  // map and not the part read so far.
  std::map<std::string, AccountDeviceTransferFingerprints> decoded;
  for (const auto& member : document->members()) {
    const auto& value = member.value;
    if (!value.is_object()) return trusted;
    const auto* encryption = value.find("encryption");
    const auto* signing = value.find("signing");
    if (encryption == nullptr || signing == nullptr || encryption->kind() != json::Value::Kind::string ||
        signing->kind() != json::Value::Kind::string)
      return trusted;
    decoded.insert_or_assign(member.key, AccountDeviceTransferFingerprints{encryption->string(), signing->string()});
  }
  for (const auto& [id, fingerprints] : decoded) {
    auto key = normalizedDeviceID(id);
    // Here a bad entry is skipped alone and the others stay trusted.
    if (key.empty() || !AccountDeviceTransferFingerprints::isFingerprint(fingerprints.encryption) ||
        !AccountDeviceTransferFingerprints::isFingerprint(fingerprints.signing))
      continue;
    // Ids may become equal once normalised. The map runs in sorted order, so of "AB" and "ab" the
    // latter comes last and wins.
    trusted.insert_or_assign(std::move(key), fingerprints);
  }
  return trusted;
}

void AccountClonePeerTrustPersistence::save(const std::map<std::string, AccountDeviceTransferFingerprints>& trusted,
                                            UserDefaults& defaults) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [id, fingerprints] : trusted) {
    const auto key = normalizedDeviceID(id);
    if (key.empty()) continue;
    // Both inner pairs start with a string, so the JSON library builds an object from them and not
    // an array.
    document[key] = {{"encryption", fingerprints.encryption}, {"signing", fingerprints.signing}};
  }
  std::string text;
  try {
    text = document.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a text that is not UTF-8: nothing is written, nothing removed
  }
  // The new value is set before the legacy one is removed. An empty map is written as "{}", which
  // replaces the peers stored earlier.
  defaults.set(userDefaultsKey, UserDefaults::Value(UserDefaults::Data{std::move(text)}));
  defaults.remove(legacyUserDefaultsKey);
}

AccountDeviceApplicationVersionPresentation AccountDeviceApplicationVersionPresentation::make(
    const std::optional<std::string>& rawValue) {
  const std::string_view whole = text::trim(rawValue ? std::string_view(*rawValue) : std::string_view());
  if (whole.empty()) return {};
  const AccountDeviceApplicationVersionPresentation unsplit{std::string(whole), std::nullopt};
  const auto open = whole.rfind('(');
  // With a final ")" and an earlier "(", the length computed for the build below cannot go under
  // zero.
  if (!whole.ends_with(')') || open == std::string_view::npos || open == 0) return unsplit;
  const std::string_view version = text::trim(whole.substr(0, open));
  // For "2.4.1 (118)", open is 6 and the size 11, so 3 characters from position 7 give "118".
  const std::string_view build = text::trim(whole.substr(open + 1, whole.size() - open - 2));
  const std::string_view before = whole.substr(0, open);
  // Trimming must shorten the part before the parenthesis, which proves white space there:
  // "2.4.1(118)" stays whole, as does "2.4.1 ()" with its empty build.
  if (text::trim_end(before).size() == before.size() || version.empty() || build.empty()) return unsplit;
  return {std::string(version), std::string(build)};
}

std::optional<std::string> AccountDeviceApplicationVersionPresentation::userFacingBuild() const {
  if (!build || isTimestampBuild(*build)) return std::nullopt;
  return build;
}

// Tests the form only, not whether the digits make a real date.
bool AccountDeviceApplicationVersionPresentation::isTimestampBuild(std::string_view build) {
  if (build.size() != 14) return false;
  for (const char c : build)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace velmora::mac
