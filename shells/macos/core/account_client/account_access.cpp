// The signed-in account's access status and the activation e-mail sent again while signed in.

#include <nlohmann/json.hpp>

#include "account_client/account_client.hpp"
#include "account_client/account_client_json.hpp"
#include "error/result.hpp"

namespace velmora::mac {

namespace {

// With the token listed as a secret, performJSON passes it to the HTTP error builder when the
// status is not 2xx. The other Execution fields keep their defaults, so any 2xx status is
// accepted.
AccountClient::Execution withToken(std::string_view accessToken) { return {.secrets = {std::string(accessToken)}}; }

// The flag steers the local cache and the no-store header speaks to caches further along, so both
// are needed for an answer that reflects the account's current state.
void readsFresh(AccountHTTPRequest& request) {
  request.reloadIgnoringLocalCache = true;
  request.setHeader("cache-control", "no-store");
  request.setHeader("accept", "application/json");
}

}  // namespace

AccountHTTPRequest AccountClient::makeAccountAccessStatusURLRequest(std::string_view accessToken) const {
  AccountHTTPRequest built = authorizedRequest("GET", "/v1/account/access", accessToken);
  readsFresh(built);
  return built;
}

AccountResult<AccountHTTPRequest> AccountClient::makeAccountActivationResendURLRequest(
    std::string_view accessToken) const {
  AccountHTTPRequest built = authorizedRequest("POST", "/v1/account/activation/resend", accessToken);
  // An empty object makes the POST carry a JSON body of "{}" with its content type, rather than no
  // body at all.
  TRY(account_client_json::setJSONBody(built, nlohmann::ordered_json::object()));
  readsFresh(built);
  return built;
}

AccountResult<AccountAccessStatus> AccountClient::accountAccessStatus(std::string_view accessToken,
                                                                     std::stop_token stop) const {
  return perform(makeAccountAccessStatusURLRequest(accessToken), AccountAccessStatus::decode, withToken(accessToken),
                 stop);
}

AccountResult<AccountAccessStatus> AccountClient::resendAccountActivation(std::string_view accessToken,
                                                                         std::stop_token stop) const {
  // A failure to build the request returns here, before anything is sent.
  const auto built = TRY(makeAccountActivationResendURLRequest(accessToken));
  return perform(built, AccountAccessStatus::decode, withToken(accessToken), stop);
}

}  // namespace velmora::mac
