// The account service stand-in's access of a signed-in account: its status, the activation e-mail
// sent again, and the acknowledgement of the legal documents under review.
//
// A user's "access" in the script gives the status as the service answers it, every key optional:
//   {"access_granted" (true), "activation": {"status" ("activated"), "delivery_status" ("sent"),
//    "expires_at"?}, "legal_review": {"required" (false), "terms_of_use": {"current_version",
//    "accepted" (true)}, "privacy_policy": {"current_version", "acknowledged" (true)}},
//    "resend_delivery_status" ("sent"): the delivery status after a resend}
// An acknowledgement of the current versions settles those documents for the run; once nothing
// is pending and the account is activated, access is granted.
#include <set>

#include "service.hpp"

namespace fake_account {
namespace {

// Per user, the documents acknowledged in this run ("terms", "privacy").
std::map<std::string, std::set<std::string>> g_acknowledged;

json accessStatus(const json& user) {
  const json scripted = user.value("access", json::object());
  json activation = {{"status", "activated"}, {"delivery_status", "sent"}};
  activation.update(scripted.value("activation", json::object()));
  json legal = {{"required", false},
                {"terms_of_use", {{"current_version", "2026-08-17"}, {"accepted", true}}},
                {"privacy_policy", {{"current_version", "2026-08-17"}, {"acknowledged", true}}}};
  const json review = scripted.value("legal_review", json::object());
  if (review.contains("required")) legal["required"] = review["required"];
  for (const char* key : {"terms_of_use", "privacy_policy"})
    if (review.contains(key)) legal[key].update(review[key]);
  bool granted = scripted.value("access_granted", true);
  const auto acknowledged = g_acknowledged.find(user.value("id", ""));
  if (acknowledged != g_acknowledged.end()) {
    if (acknowledged->second.count("terms")) legal["terms_of_use"]["accepted"] = true;
    if (acknowledged->second.count("privacy")) legal["privacy_policy"]["acknowledged"] = true;
    const bool settled = legal["terms_of_use"]["accepted"] == true && legal["privacy_policy"]["acknowledged"] == true;
    if (settled) legal["required"] = false;
    granted = settled && activation["status"] == "activated";
  }
  return {{"server_time", isoAfter(std::chrono::seconds(0))},
          {"access_granted", granted},
          {"activation", activation},
          {"legal_review", legal}};
}

}  // namespace

std::optional<Response> accessEndpoint(const Request& request, const json& body, const json& user) {
  const std::string& path = request.path;
  if (path == "/v1/account/access" && request.method == "GET") return jsonReply(200, accessStatus(user));
  if (path == "/v1/account/activation/resend" && request.method == "POST") {
    json status = accessStatus(user);
    status["activation"]["delivery_status"] =
        user.value("access", json::object()).value("resend_delivery_status", std::string("sent"));
    return jsonReply(200, status);
  }
  if (path == "/v1/account/legal/acknowledgements" && request.method == "POST") {
    const json status = accessStatus(user);
    const json& legal = status["legal_review"];
    std::set<std::string> settled;
    if (body.value("terms_accepted", false)) {
      if (body.value("terms_version", "") != legal["terms_of_use"]["current_version"])
        return errorReply(409, "legal_documents_changed", "The Terms of Use changed.");
      settled.insert("terms");
    }
    if (body.value("privacy_acknowledged", false)) {
      if (body.value("privacy_version", "") != legal["privacy_policy"]["current_version"])
        return errorReply(409, "legal_documents_changed", "The Privacy Policy changed.");
      settled.insert("privacy");
    }
    if (settled.empty()) return errorReply(400, "legal_acknowledgement_required", "Nothing acknowledged.");
    g_acknowledged[user.value("id", "")].insert(settled.begin(), settled.end());
    return jsonReply(200, {{"accepted", true}});
  }
  return std::nullopt;
}

}  // namespace fake_account
