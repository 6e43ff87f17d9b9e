#pragma once
// The JSON writers of the account records, for the account code's own sources only (the records'
// headers stay free of the JSON library). Each writes its record's keys in the record's order
// and leaves absent optional members out.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account_user.hpp"
#include "account/legal_records.hpp"
#include "account/passkey_records.hpp"

namespace velmora::mac::account_json {

nlohmann::ordered_json encode(const AccountPasskeyJSONValue& value);
nlohmann::ordered_json encode(const AccountPasskeyRegistrationOptionsRequest& request);
nlohmann::ordered_json encode(const AccountPasskeyDeleteRequest& request);
nlohmann::ordered_json encode(const AccountPasskeyLoginOptionsRequest& request);
nlohmann::ordered_json encode(const AccountPasskeyRegistrationCredential& credential);
nlohmann::ordered_json encode(const AccountPasskeyAssertionCredential& credential);
nlohmann::ordered_json encode(const AccountPasskeyRegistrationCompleteRequest& request);
nlohmann::ordered_json encode(const AccountPasskeyLoginCompleteRequest& request);
nlohmann::ordered_json encode(const AccountUser& user);
nlohmann::ordered_json encode(const AccountPendingLogin& login);
nlohmann::ordered_json encode(const AccountLegalDocumentMetadata& document);
nlohmann::ordered_json encode(const AccountLegalDocumentsResponse& documents);
nlohmann::ordered_json encode(const AccountLegalAcknowledgement& acknowledgement);
nlohmann::ordered_json encode(const AccountLegalReviewAcknowledgement& acknowledgement);

// The compact text of a document; a text member that is not UTF-8 fails (with the library's
// message) rather than being sent repaired.
std::expected<std::string, std::string> text(const nlohmann::ordered_json& document);

}  // namespace velmora::mac::account_json
