#pragma once
// The account client's request bodies, for its own sources only: each record's JSON, and setting
// a request's JSON body (a text that is not UTF-8 fails as an encoding error, nothing sent).

#include <nlohmann/json.hpp>

#include "account_client/account_client_error.hpp"
#include "account_client/account_http_transport.hpp"
#include "account_client/account_profile_records.hpp"
#include "account_client/account_sign_in_records.hpp"

namespace velmora::mac::account_client_json {

nlohmann::ordered_json encode(const AccountLoginRequest& request);
nlohmann::ordered_json encode(const AccountRegisterRequest& request);

// "content-type: application/json" and the document as the body.
AccountResult<std::monostate> setJSONBody(AccountHTTPRequest& request, const nlohmann::ordered_json& document);

}  // namespace velmora::mac::account_client_json
