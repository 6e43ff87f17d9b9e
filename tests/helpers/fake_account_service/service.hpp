// The account service stand-in's shared parts: one HTTP exchange, the service's state for the run,
// the script it reads, and the endpoint families fake_account_service.cpp dispatches to.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_account {

using nlohmann::json;

extern std::string g_state;  // STATE_DIR
extern std::mutex g_mutex;   // the service's state and its files

// One HTTP exchange.
struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  const std::string* header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? nullptr : &found->second;
  }
};

struct Response {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;
};

Response jsonReply(int status, const json& body);
Response errorReply(int status, const std::string& code, const std::string& message);

// The service's state for the run.
struct Session {
  std::string accessToken;
  std::string refreshToken;
  std::string userID;
};

struct PendingLogin {
  std::string id;
  std::string secret;
  std::string userID;
  std::string code;
  bool approved = false;
};

struct Device {
  std::string userID;
  json record;  // as the service answers it, without "current"
};

// One queued device action and how often it is handed out.
struct DeviceAction {
  json record;  // as the service answers it
  int handedOut = 0;
  int handOutLimit = 1;
};

struct State {
  std::vector<Session> sessions;
  std::vector<Device> devices;  // in registration order
  std::vector<DeviceAction> deviceActions;  // in queue order
  std::vector<PendingLogin> pendingLogins;
  std::map<std::string, std::string> continuations;  // id -> secret
  bool loadedSessions = false;
  // Photos uploaded (or removed, none) in this run, by user id; they win over the script's revision.
  std::map<std::string, std::optional<std::string>> photos;
  // The security alert channels by user id, from the user's script on first use, then as the
  // binding and channel requests change them.
  std::map<std::string, json> securityNotifications;
};

extern State g_service;

std::string readFile(const std::string& path);
std::string hex(const unsigned char* bytes, std::size_t size);
std::string sha256Hex(const std::string& data);
std::string randomToken(const char* prefix);
std::string isoAfter(std::chrono::seconds offset);

// STATE_DIR/script.json as it is now (an empty object when it is missing or broken).
json script();
std::optional<json> userByID(const json& scripted, const std::string& id);
// Addresses compare as the service normalises them: trimmed, in lower case.
std::optional<json> userByEmail(const json& scripted, const std::string& email);
json userRecord(const json& user);
// A new session for the user, answered as a sign-in's reply.
Response signedIn(const json& user);
// The session the request's bearer token names.
const Session* sessionOf(const Request& request);
json bodyJSON(const Request& request);

// The run's CA and the server certificate it signs for IP 127.0.0.1; the CA is written to caPath.
struct Credentials {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  X509* authority = nullptr;
};
Credentials makeCredentials(const std::string& caPath);

// The endpoint families; each answers nullopt off its paths.
// Sign-in (password, pending logins, passkeys, device sessions), refresh, sign-out, registration
// and password recovery: the paths that need no signed-in user.
std::optional<Response> authEndpoint(const Request& request, const json& scripted, const json& body);
// The published legal documents, revalidated by entity tag.
std::optional<Response> legalDocuments(const Request& request, const json& scripted);
// The device endpoints of a signed-in account.
std::optional<Response> deviceEndpoint(const Request& request, const json& body, const std::string& userID,
                                       const json& user, const json& scripted);
Device* deviceByID(const std::string& id);
// The device action queues: create, next, progress and complete.
std::optional<Response> actionEndpoint(const Request& request, const json& body, const std::string& userID,
                                       const json& scripted);
// The clone requests and their transfers (clone_routes.cpp).
std::optional<Response> cloneEndpoint(const Request& request, const json& body, const std::string& userID,
                                      const json& scripted);
// A device record as the scripted hostile service hands it out.
json withHostileTransferKeys(json record, const json& scripted);
// The access status of a signed-in account, its activation resend and its legal acknowledgement.
std::optional<Response> accessEndpoint(const Request& request, const json& body, const json& user);
// The profile, its photo, the security lists and the support form of a signed-in account.
std::optional<Response> accountEndpoint(const Request& request, const Session& session, const json& user);

// The Telegram relay's bindings and event delivery, with its recording Bot API (telegram_routes.cpp).
std::optional<Response> telegramEndpoint(const Request& request, const json& scripted, const json& body,
                                         const std::string& proof);

// The device-proof paths, as the service requires proofs on them.
bool requiresProof(const std::string& path);
// "absent", "malformed", "verified", "unverified" (a device whose key the script does not give) or "invalid".
std::string checkProof(const Request& request, const json& scripted);

}  // namespace fake_account
