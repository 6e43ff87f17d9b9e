// A stand-in for the maker's account service in the app's tests: HTTPS on 127.0.0.1 with a
// certificate from a CA it makes for the run, HTTP/1.1 with keep-alive, and the account endpoints
// with scripted users, random opaque tokens and their sessions. Usage:
//   fake_account_service STATE_DIR [PORT]
// At start it writes STATE_DIR/ca.pem (the run's CA; a client trusts the service through it, for
// example with SSL_CERT_FILE), then, listening, prints "PORT <n>" on standard output and writes the
// port to STATE_DIR/port.
//
// STATE_DIR/script.json, read again for every request, scripts the service (every key optional):
//   "users":   [{"id", "email", "password", "first_name"?, "last_name"?, "display_name"?,
//                "activated"? (true), "step_up"? (false: sign-ins are held for an e-mailed code),
//                "passkeys"? [{"id": credential id, "public_key": P-256 SubjectPublicKeyInfo DER},
//                both base64url]}]
//   "sessions": [{"access_token", "refresh_token"?, "user"}]        sessions that exist from the start
//   POST /support/app parses the multipart body and answers 400 unless it frames well and carries
//                "subject", "text", "submissionConfirmed" ("true") and a "requestID" of 36 characters.
//   The profile photo: PUT /v1/account/profile/photo keeps a PNG for the run (its SHA-256 the user's
//                revision from then on), GET answers it, DELETE removes it.
//   "legal":   {"etag"?, "terms_of_use", "privacy_policy"}   GET /v1/legal/documents answers the pair
//                with its "etag" (when given), or 304 when "if-none-match" names that tag (weakly)
//   "device_keys": {"<device id>": "<request-signing public key, hex>"}  proofs of these devices are
//                verified; any other device's proof is checked for its form only
//   "routes":  [{"method"?, "path", "status", "body"?, "body_bytes"?, "html"?, "headers"?,
//                "delay_ms"?, "times"?}]
//     a scripted reply that wins over the built-in endpoint: "body" (text), "body_base64" (bytes), or
//     "body_bytes" bytes of "a", or an HTML error page; "headers" added (a redirect's "location", "set-cookie"...);
//     "delay_ms" waits first (a slow server); "times" answers only that many requests (counted in
//     STATE_DIR/route-<index>.count).
//   "device_capabilities": [...]   the capability list of every device answer (default: the four
//                snapshot capabilities); null leaves the key out
// Devices live in memory per account: register (its proof is verified with the key it registers),
// list, get, rename, unlink, session publication (stamped with the service's receipt time) and
// request-key rotation (the account's password and the registered previous key). Every other device
// call's proof is verified with the key its device registered; an unknown device is refused.
// "/v1/auth/device-session" signs a registered device in with the session request its key signed.
// Every request appends one JSON line to STATE_DIR/requests.jsonl: "method", "target", "path",
// "headers" (lower-case names), "body", "body_sha256" and "proof" ("absent", "malformed",
// "verified", "unverified" or "invalid"; "none" off the device-proof paths). A device-proof path
// reached without a proof, or with a malformed or invalid one, is answered 401
// {"code": "device_proof_invalid"} unless a route scripts its reply.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/proof_verifier.hpp"

namespace {

using nlohmann::json;

std::string g_state;
std::mutex g_mutex;  // the service's state and its files

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(digest, size);
}

std::string randomToken(const char* prefix) {
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof bytes);
  return std::string(prefix) + hex(bytes, sizeof bytes);
}

// The run's CA and the server certificate it signs for IP 127.0.0.1.
struct Credentials {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  X509* authority = nullptr;
};

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : certificate;
  if (issuer == nullptr) {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(certificate, signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1");
    addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, signer, NID_authority_key_identifier, "keyid");
  }
  X509_sign(certificate, issuer ? issuerKey : key, EVP_sha256());
  return certificate;
}

Credentials makeCredentials(const std::string& caPath) {
  Credentials credentials;
  EVP_PKEY* authorityKey = newKey();
  credentials.authority = newCertificate(authorityKey, "Velmora test account CA", nullptr, nullptr, 1);
  credentials.key = newKey();
  credentials.certificate = newCertificate(credentials.key, "127.0.0.1", credentials.authority, authorityKey, 2);
  EVP_PKEY_free(authorityKey);
  FILE* out = std::fopen((caPath + ".partial").c_str(), "w");
  PEM_write_X509(out, credentials.authority);
  std::fclose(out);
  std::rename((caPath + ".partial").c_str(), caPath.c_str());
  return credentials;
}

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

Response jsonReply(int status, const json& body) {
  Response response;
  response.status = status;
  response.body = body.dump();
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

Response errorReply(int status, const std::string& code, const std::string& message) {
  json body = {{"message", message}};
  if (!code.empty()) body["code"] = code;
  return jsonReply(status, body);
}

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

struct State {
  std::vector<Session> sessions;
  std::vector<Device> devices;  // in registration order
  std::vector<PendingLogin> pendingLogins;
  std::map<std::string, std::string> continuations;  // id -> secret
  bool loadedSessions = false;
  // Photos uploaded (or removed, none) in this run, by user id; they win over the script's revision.
  std::map<std::string, std::optional<std::string>> photos;
};

State g_service;

json script() {
  const std::string text = readFile(g_state + "/script.json");
  if (text.empty()) return json::object();
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

std::optional<json> userByID(const json& scripted, const std::string& id) {
  for (const auto& user : scripted.value("users", json::array())) {
    if (user.value("id", "") == id) return user;
  }
  return std::nullopt;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Addresses compare as the service normalises them: trimmed, in lower case.
std::optional<json> userByEmail(const json& scripted, const std::string& email) {
  for (const auto& user : scripted.value("users", json::array())) {
    std::string a = user.value("email", "");
    std::string b = trimmed(email);
    std::transform(a.begin(), a.end(), a.begin(), ::tolower);
    std::transform(b.begin(), b.end(), b.begin(), ::tolower);
    if (a == b) return user;
  }
  return std::nullopt;
}

json userRecord(const json& user) {
  json out = {{"id", user.value("id", "")}, {"email", user.value("email", "")}};
  for (const char* key : {"first_name", "last_name", "display_name"}) {
    if (user.contains(key)) out[key] = user[key];
  }
  out["profile_photo_revision"] = user.contains("profile_photo_revision") ? user["profile_photo_revision"] : json();
  return out;
}

std::string isoAfter(std::chrono::seconds offset) {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

Response signedIn(const json& user) {
  Session session{randomToken("at_"), randomToken("rt_"), user.value("id", "")};
  g_service.sessions.push_back(session);
  return jsonReply(200, {{"session",
                          {{"access_token", session.accessToken},
                           {"expires_at", isoAfter(std::chrono::minutes(15))},
                           {"refresh_token", session.refreshToken},
                           {"refresh_expires_at", isoAfter(std::chrono::hours(24 * 30))}}},
                         {"user", userRecord(user)}});
}

const Session* sessionOf(const Request& request) {
  const std::string* authorization = request.header("authorization");
  if (authorization == nullptr || authorization->rfind("Bearer ", 0) != 0) return nullptr;
  const std::string token = authorization->substr(7);
  for (const Session& session : g_service.sessions) {
    if (session.accessToken == token) return &session;
  }
  return nullptr;
}

json bodyJSON(const Request& request) {
  json parsed = json::parse(request.body, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

json pendingLoginRecord(const PendingLogin& pending, bool withSecret) {
  json out = {{"id", pending.id},
              {"status", "pending_step_up"},
              {"expires_at", isoAfter(std::chrono::minutes(10))},
              {"poll_after_seconds", 2},
              {"available_methods", {"email"}},
              {"fallback_delivery", json::object()}};
  if (withSecret) out["secret"] = pending.secret;
  return out;
}

PendingLogin* pendingLoginOf(const json& body) {
  for (PendingLogin& pending : g_service.pendingLogins) {
    if (pending.id == body.value("pending_login_id", "") && pending.secret == body.value("pending_login_secret", ""))
      return &pending;
  }
  return nullptr;
}

json profileDetails(json user) {
  if (const auto photo = g_service.photos.find(user.value("id", "")); photo != g_service.photos.end()) {
    user["profile_photo_revision"] = photo->second ? json(sha256Hex(*photo->second)) : json();
  }
  return {{"profile",
           {{"user", userRecord(user)},
            {"current_email_verified", true},
            {"security_notifications",
             {{"email", {{"status", "ready"}, {"destination_preview", "e***@example.com"}}},
              {"telegram", {{"status", "not_connected"}}}}}}},
          {"pending_security_requests", json::array()}};
}

// ---- Passkey sign-in: options naming the user's credentials, then a WebAuthn assertion verified
// as a relying party for 127.0.0.1 does (client data type, challenge and origin; the rp id hash and
// user-presence flag; the ES256 signature over the authenticator data and the client data hash).

std::string base64url(const std::string& bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(size));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> fromBase64url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size(), '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  const std::size_t padding = std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '=');
  out.resize(static_cast<std::size_t>(size) - padding);
  return out;
}

std::string sha256Bytes(const std::string& data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

struct PasskeyChallenge {
  std::string challenge;  // bytes
  std::string userID;
};
std::map<std::string, PasskeyChallenge> g_passkeyChallenges;

bool verifiesES256(const std::string& publicKeyDER, const std::string& message, const std::string& signature) {
  const auto* der = reinterpret_cast<const unsigned char*>(publicKeyDER.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &der, static_cast<long>(publicKeyDER.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

std::optional<Response> passkeySignIn(const Request& request, const json& scripted, const json& body) {
  if (request.method != "POST") return std::nullopt;
  if (request.path == "/v1/auth/passkeys/login/options") {
    const auto user = userByEmail(scripted, body.value("email", ""));
    const json passkeys = user ? user->value("passkeys", json::array()) : json::array();
    if (passkeys.empty()) return errorReply(404, "passkey_not_found", "No passkey is registered for this account.");
    unsigned char random[32];
    RAND_bytes(random, sizeof random);
    const std::string challenge(reinterpret_cast<const char*>(random), sizeof random);
    const std::string id = randomToken("pkc_");
    g_passkeyChallenges[id] = {challenge, user->value("id", "")};
    json allowed = json::array();
    for (const auto& passkey : passkeys) allowed.push_back({{"id", passkey.value("id", "")}, {"type", "public-key"}});
    return jsonReply(200, {{"challenge_id", id},
                           {"public_key",
                            {{"challenge", base64url(challenge)},
                             {"rpId", "127.0.0.1"},
                             {"allowCredentials", allowed},
                             {"userVerification", "preferred"}}},
                           {"expires_at", isoAfter(std::chrono::minutes(5))}});
  }
  if (request.path != "/v1/auth/passkeys/login/complete") return std::nullopt;
  const auto found = g_passkeyChallenges.find(body.value("challenge_id", ""));
  if (found == g_passkeyChallenges.end()) return errorReply(401, "", "unknown challenge");
  const PasskeyChallenge challenge = found->second;
  g_passkeyChallenges.erase(found);  // one use
  const auto user = userByID(scripted, challenge.userID);
  const json credential = body.value("credential", json::object());
  const json response = credential.value("response", json::object());
  const auto clientData = fromBase64url(response.value("clientDataJSON", ""));
  const auto authenticatorData = fromBase64url(response.value("authenticatorData", ""));
  const auto signature = fromBase64url(response.value("signature", ""));
  if (!user || !clientData || !authenticatorData || !signature) return errorReply(400, "", "malformed assertion");
  const json client = json::parse(*clientData, nullptr, false);
  if (client.is_discarded() || client.value("type", "") != "webauthn.get" ||
      client.value("challenge", "") != base64url(challenge.challenge) ||
      client.value("origin", "").rfind("https://127.0.0.1:", 0) != 0)
    return errorReply(401, "", "client data does not match");
  if (authenticatorData->size() < 37 || authenticatorData->substr(0, 32) != sha256Bytes("127.0.0.1") ||
      ((*authenticatorData)[32] & 0x01) == 0)
    return errorReply(401, "", "authenticator data does not match");
  for (const auto& passkey : user->value("passkeys", json::array())) {
    if (passkey.value("id", "") != credential.value("id", "")) continue;
    const auto key = fromBase64url(passkey.value("public_key", ""));
    if (key && verifiesES256(*key, *authenticatorData + sha256Bytes(*clientData), *signature)) return signedIn(*user);
  }
  return errorReply(401, "", "the passkey signature does not verify");
}

// The text parts of a multipart/form-data body by name (file parts under "files", counted), or
// nothing when the framing is broken: every part opens with the boundary line, carries a
// Content-Disposition with a name, ends in CRLF, and the body ends with the closing boundary.
std::optional<std::map<std::string, std::string>> multipartParts(const std::string& body, const std::string& boundary) {
  const std::string open = "--" + boundary + "\r\n";
  const std::string close = "--" + boundary + "--\r\n";
  if (boundary.empty() || body.size() < close.size() || body.compare(body.size() - close.size(), close.size(), close) != 0)
    return std::nullopt;
  std::map<std::string, std::string> parts;
  std::size_t at = 0;
  int files = 0;
  while (body.compare(at, open.size(), open) == 0) {
    at += open.size();
    const std::size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) return std::nullopt;
    const std::string headers = body.substr(at, headersEnd - at);
    const std::size_t name = headers.find("Content-Disposition: form-data; name=\"");
    if (name == std::string::npos) return std::nullopt;
    const std::size_t nameStart = name + std::string("Content-Disposition: form-data; name=\"").size();
    const std::string partName = headers.substr(nameStart, headers.find('"', nameStart) - nameStart);
    const std::size_t contentStart = headersEnd + 4;
    const std::size_t next = body.find("\r\n--" + boundary, contentStart);
    if (next == std::string::npos) return std::nullopt;
    if (partName == "files") {
      parts["files"] = std::to_string(++files);
    } else {
      parts[partName] = body.substr(contentStart, next - contentStart);
    }
    at = next + 2;
  }
  if (at != body.size() - close.size()) return std::nullopt;
  return parts;
}

// The published legal documents, revalidated by entity tag.
std::optional<Response> legalDocuments(const Request& request, const json& scripted) {
  if (request.method != "GET" || request.path != "/v1/legal/documents" || !scripted.contains("legal")) return std::nullopt;
  const json& legal = scripted["legal"];
  const std::string tag = legal.value("etag", "");
  const auto weak = [](std::string t) { return t.rfind("W/", 0) == 0 ? t.substr(2) : t; };
  const std::string* asked = request.header("if-none-match");
  Response response;
  if (!tag.empty() && asked != nullptr && weak(*asked) == weak(tag)) {
    response.status = 304;
  } else {
    response = jsonReply(200, {{"terms_of_use", legal.value("terms_of_use", json::object())},
                               {"privacy_policy", legal.value("privacy_policy", json::object())}});
  }
  if (!tag.empty()) response.headers.emplace_back("ETag", tag);
  return response;
}

std::string isoNowWithFraction() {
  const auto now = std::chrono::system_clock::now();
  const auto at = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&at));
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(millis));
  return out;
}

Device* deviceByID(const std::string& id) {
  for (Device& device : g_service.devices) {
    if (device.record.value("id", "") == id) return &device;
  }
  return nullptr;
}

json deviceAnswer(const Device& device, const std::string& callerID) {
  json record = device.record;
  record["current"] = record.value("id", "") == callerID;
  return record;
}

json deviceEnvelope(const Device& device, const std::string& callerID, const json& scripted) {
  json out = {{"device", deviceAnswer(device, callerID)}};
  const json fallback = {"account_device_title_semantics_v1", "account_device_project_size_v1",
                         "account_device_lifecycle_actions_v1", "account_device_lifecycle_stop_intent_v1"};
  const json capabilities = scripted.contains("device_capabilities") ? scripted["device_capabilities"] : fallback;
  if (!capabilities.is_null()) out["capabilities"] = capabilities;
  return out;
}

// The device endpoints of a signed-in account; nullopt off their paths.
std::optional<Response> deviceEndpoint(const Request& request, const json& body, const std::string& userID,
                                       const json& user, const json& scripted) {
  const std::string& path = request.path;
  const std::string prefix = "/v1/account/devices";
  if (path != prefix && path.rfind(prefix + "/", 0) != 0) return std::nullopt;
  const std::string* caller = request.header("x-velmora-device-id");
  const std::string callerID = caller ? *caller : "";
  const std::string now = isoNowWithFraction();
  if (request.method == "POST" && path == prefix + "/register") {
    const std::string id = body.value("device_id", "");
    if (id.empty() || id != callerID) return errorReply(400, "invalid_device", "device_id must match the proof");
    Device* existing = deviceByID(id);
    if (existing && existing->userID != userID)
      return errorReply(409, "device_identity_account_conflict", "This device belongs to another account.");
    if (!existing) {
      g_service.devices.push_back({userID, json::object()});
      existing = &g_service.devices.back();
    }
    json record = existing->record;
    record["id"] = id;
    for (const char* key : {"display_name", "platform", "app_version", "device_kind", "request_signing_public_key",
                            "transfer_encryption_public_key", "transfer_signing_public_key",
                            "transfer_encryption_fingerprint", "transfer_signing_fingerprint"}) {
      if (body.contains(key)) record[key] = body[key];
    }
    record["metadata_updated_at"] = now;
    record["last_seen_at"] = now;
    existing->record = record;
    return jsonReply(200, deviceEnvelope(*existing, callerID, scripted));
  }
  if (request.method == "GET" && path == prefix) {
    json devices = json::array();
    for (const Device& device : g_service.devices) {
      if (device.userID == userID) devices.push_back(deviceAnswer(device, callerID));
    }
    return jsonReply(200, {{"devices", devices}});
  }
  if (request.method == "POST" && path == prefix + "/session") {
    Device* device = deviceByID(body.value("device_id", ""));
    if (device == nullptr || device->userID != userID || body.value("device_id", "") != callerID)
      return errorReply(404, "device_not_found", "Device not found.");
    json session = body;
    session.erase("device_id");
    session["received_at"] = now;
    device->record["session"] = session;
    device->record["last_seen_at"] = now;
    return jsonReply(200, deviceEnvelope(*device, callerID, scripted));
  }
  std::string rest = path.substr(prefix.size() + 1);
  const std::string rotation = "/request-signing-key-rotation";
  const bool rotating = rest.size() > rotation.size() && rest.compare(rest.size() - rotation.size(), rotation.size(), rotation) == 0;
  if (rotating) rest.resize(rest.size() - rotation.size());
  Device* device = deviceByID(rest);
  if (device == nullptr || device->userID != userID) return errorReply(404, "device_not_found", "Device not found.");
  if (rotating && request.method == "POST") {
    if (body.value("current_password", "") != user.value("password", ""))
      return errorReply(403, "invalid_password", "The current password is not correct.");
    if (body.value("previous_request_signing_public_key", "") != device->record.value("request_signing_public_key", ""))
      return errorReply(409, "request_signing_key_mismatch", "The previous key is not this device's.");
    device->record["request_signing_public_key"] = body.value("new_request_signing_public_key", "");
    return jsonReply(200, deviceEnvelope(*device, callerID, scripted));
  }
  if (request.method == "GET") return jsonReply(200, deviceEnvelope(*device, callerID, scripted));
  if (request.method == "PATCH") {
    device->record["display_name"] = body.value("display_name", "");
    device->record["metadata_updated_at"] = now;
    return jsonReply(200, deviceEnvelope(*device, callerID, scripted));
  }
  if (request.method == "DELETE") {
    std::erase_if(g_service.devices, [&](const Device& d) { return &d == device; });
    Response response;
    response.status = 204;
    return response;
  }
  return errorReply(405, "", "Method not allowed.");
}

// The built-in endpoints; nullopt for a path the service does not know.
std::optional<Response> builtIn(const Request& request, const json& scripted) {
  const std::string& path = request.path;
  const json body = bodyJSON(request);
  if (auto legal = legalDocuments(request, scripted)) return legal;
  if (request.method == "POST" && path == "/v1/auth/login") {
    const auto user = userByEmail(scripted, body.value("email", ""));
    if (!user || user->value("password", "") != body.value("password", "")) {
      if (const auto continuation = body.find("pending_login_continuation"); continuation != body.end()) {
        if (PendingLogin* pending = pendingLoginOf(*continuation)) {
          return jsonReply(202, {{"status", "pending_step_up"}, {"pending_login", pendingLoginRecord(*pending, false)}});
        }
      }
      return errorReply(401, "invalid_credentials", "invalid email or password");
    }
    if (!user->value("activated", true)) return errorReply(403, "account_not_activated", "Account is not activated.");
    if (user->value("step_up", false)) {
      PendingLogin pending{randomToken("pl_"), randomToken("pls_"), user->value("id", ""), "123456"};
      g_service.pendingLogins.push_back(pending);
      return jsonReply(202, {{"status", "pending_step_up"}, {"pending_login", pendingLoginRecord(pending, true)}});
    }
    return signedIn(*user);
  }
  if (request.method == "POST" && path == "/v1/auth/pending-logins/status") {
    PendingLogin* pending = pendingLoginOf(body);
    if (pending == nullptr) return errorReply(401, "", "unknown pending login");
    if (!pending->approved) {
      return jsonReply(202, {{"status", "pending_step_up"}, {"pending_login", pendingLoginRecord(*pending, false)}});
    }
    const auto user = userByID(scripted, pending->userID);
    return user ? signedIn(*user) : errorReply(401, "", "unknown user");
  }
  if (request.method == "POST" && path == "/v1/auth/pending-logins/email-decisions") {
    PendingLogin* pending = pendingLoginOf(body);
    if (pending == nullptr || body.value("confirmation_code", "") != pending->code)
      return errorReply(401, "", "incorrect password");
    if (body.value("decision", "") == "approve") {
      pending->approved = true;
      return jsonReply(200, {{"accepted", true}, {"status", "approved"}});
    }
    return jsonReply(200, {{"accepted", true}, {"status", "denied"}});
  }
  if (request.method == "POST" && path == "/v1/auth/pending-logins/email-code/resend") {
    if (pendingLoginOf(body) == nullptr) return errorReply(401, "", "unknown pending login");
    return jsonReply(200, {{"accepted", true},
                           {"expires_at", isoAfter(std::chrono::minutes(10))},
                           {"resend_available_at", isoAfter(std::chrono::seconds(30))},
                           {"email_resends_remaining", 2}});
  }
  if (request.method == "POST" && path == "/v1/auth/refresh") {
    for (Session& session : g_service.sessions) {
      if (!session.refreshToken.empty() && session.refreshToken == body.value("refresh_token", "")) {
        const auto user = userByID(scripted, session.userID);
        session = Session{};
        return user ? signedIn(*user) : errorReply(401, "", "unknown user");
      }
    }
    return errorReply(401, "", "refresh token is not valid");
  }
  if (request.method == "POST" && path == "/v1/auth/logout") {
    const Session* session = sessionOf(request);
    if (session == nullptr) return errorReply(401, "", "Sign in again.");
    const std::string refresh = body.value("refresh_token", "");
    if (!refresh.empty() && refresh != session->refreshToken) return errorReply(400, "", "refresh token does not match");
    std::erase_if(g_service.sessions, [&](const Session& s) { return s.accessToken == session->accessToken; });
    return jsonReply(200, {{"accepted", true}, {"message", "Signed out."}});
  }
  if (request.method == "GET" && path == "/v1/auth/me") {
    const Session* session = sessionOf(request);
    if (session == nullptr) return errorReply(401, "", "Sign in again.");
    const auto user = userByID(scripted, session->userID);
    return user ? jsonReply(200, {{"user", userRecord(*user)}}) : errorReply(401, "", "unknown user");
  }
  if (request.method == "POST" && path == "/v1/auth/register") {
    const std::string email = body.value("email", "");
    if (userByEmail(scripted, email)) return errorReply(409, "email_already_registered", "email already registered");
    if (!body.contains("legal")) return errorReply(400, "legal_acknowledgement_required", "legal acknowledgement missing");
    const std::string id = "6b1f0c2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
    unsigned char secret[32];
    RAND_bytes(secret, sizeof secret);
    g_service.continuations[id] = "velmora_registration_continuation_" + hex(secret, sizeof secret);
    return jsonReply(202, {{"accepted", true},
                           {"message", "If this email can be registered, an activation link will be sent."},
                           {"continuation",
                            {{"id", id},
                             {"secret", g_service.continuations[id]},
                             {"expires_at", isoAfter(std::chrono::hours(1))},
                             {"poll_after_seconds", 3}}}});
  }
  if (request.method == "POST" && path == "/v1/auth/registration-continuations/status") {
    const auto found = g_service.continuations.find(body.value("continuation_id", ""));
    if (found == g_service.continuations.end() || found->second != body.value("continuation_secret", ""))
      return errorReply(401, "", "unknown continuation");
    return jsonReply(202, {{"status", "pending_activation"}, {"poll_after_seconds", 3}});
  }
  if (request.method == "POST" && path == "/v1/auth/activation/resend") {
    return jsonReply(202, {{"accepted", true}, {"message", "A new activation link has been sent."}});
  }
  if (request.method == "POST" && path == "/v1/auth/password-recovery-requests") {
    return jsonReply(200, {{"accepted", true}, {"message", "If the account exists, a recovery message was sent."}});
  }
  if (request.method == "POST" && path == "/v1/auth/password-recovery-completions") {
    return jsonReply(200, {{"completed", false}, {"message", "The recovery code is not valid."}});
  }
  if (auto passkey = passkeySignIn(request, scripted, body)) return passkey;
  if (request.method == "POST" && path == "/v1/auth/device-session") {
    // An automatic sign-in: the session request signed with the key its device registered.
    const Device* device = deviceByID(body.value("device_id", ""));
    const std::string key = device ? device->record.value("request_signing_public_key", "") : "";
    const std::string text = velmora::testing::proof_verifier::session_text(
        body.value("device_id", ""), body.value("issued_at", ""), body.value("nonce", ""));
    if (key.empty() || !velmora::testing::proof_verifier::verify(key, text, body.value("signature", "")))
      return errorReply(401, "device_session_invalid", "Device session was rejected.");
    const auto user = userByID(scripted, device->userID);
    return user ? signedIn(*user) : errorReply(401, "", "unknown user");
  }
  // Everything below needs a signed-in user.
  const Session* session = sessionOf(request);
  const auto user = session ? userByID(scripted, session->userID) : std::nullopt;
  const bool account = path.rfind("/v1/account/", 0) == 0 || path.rfind("/v1/auth/passkeys", 0) == 0 ||
                       path == "/support/app";
  if (account && !user) return errorReply(401, "", "Sign in again.");
  if (user) {
    if (auto response = deviceEndpoint(request, body, session->userID, *user, scripted)) return response;
  }
  if (path == "/v1/account/profile" && (request.method == "GET" || request.method == "PATCH"))
    return jsonReply(200, profileDetails(*user));
  if (path == "/v1/account/profile/photo") {
    const std::string id = user->value("id", "");
    if (request.method == "GET") {
      const auto stored = g_service.photos.find(id);
      if (stored == g_service.photos.end() || !stored->second) return errorReply(404, "", "No profile photo.");
      Response response;
      response.body = *stored->second;
      response.headers.emplace_back("Content-Type", "image/png");
      return response;
    }
    if (request.method == "PUT") {
      const std::string* type = request.header("content-type");
      if (type == nullptr || *type != "image/png" || request.body.rfind("\x89PNG\r\n\x1a\n", 0) != 0)
        return errorReply(415, "", "expected a PNG");
      g_service.photos[id] = request.body;
      return jsonReply(200, profileDetails(*user));
    }
    if (request.method == "DELETE") {
      g_service.photos[id] = std::nullopt;
      return jsonReply(200, profileDetails(*user));
    }
  }
  if (path == "/v1/account/profile/security-requests" && request.method == "GET")
    return jsonReply(200, {{"requests", json::array()}});
  if (path == "/v1/auth/passkeys" && request.method == "GET") return jsonReply(200, {{"passkeys", json::array()}});
  if (path == "/v1/account/security/sessions" && request.method == "GET") {
    json sessions = json::array();
    for (const Session& s : g_service.sessions) {
      if (s.userID != session->userID) continue;
      sessions.push_back({{"id", "11111111-2222-4333-8444-555555555555"},
                          {"current", s.accessToken == session->accessToken},
                          {"state", "active"},
                          {"created_at", isoAfter(std::chrono::seconds(0))},
                          {"access_expires_at", isoAfter(std::chrono::minutes(15))}});
    }
    return jsonReply(200, {{"sessions", sessions}});
  }
  if (path == "/v1/account/security/events" && request.method == "GET") return jsonReply(200, {{"events", json::array()}});
  if (path == "/v1/account/security/notification-events" && request.method == "GET")
    return jsonReply(200, {{"events", json::array()}, {"next_cursor", 0}});
  if (path == "/support/app" && request.method == "POST") {
    const std::string* type = request.header("content-type");
    if (type == nullptr || type->rfind("multipart/form-data; boundary=", 0) != 0)
      return errorReply(415, "", "expected a multipart body");
    const auto parts = multipartParts(request.body, type->substr(std::string("multipart/form-data; boundary=").size()));
    if (!parts) return errorReply(400, "", "malformed multipart body");
    const auto field = [&](const char* name) {
      const auto found = parts->find(name);
      return found == parts->end() ? std::string() : found->second;
    };
    if (field("subject").empty() || field("text").empty() || field("submissionConfirmed") != "true" ||
        field("requestID").size() != 36)
      return errorReply(400, "", "missing support fields");
    return jsonReply(200, {{"accepted", true}, {"reference_id", "SR-1"}, {"message", "Thanks."}});
  }
  return std::nullopt;
}

// The device-proof paths, as the service requires proofs on them.
bool requiresProof(const std::string& path) {
  const auto starts = [&](const char* prefix) { return path.rfind(prefix, 0) == 0; };
  if (path == "/v1/auth/registration-continuations/status" || path == "/v1/account/devices" ||
      starts("/v1/account/devices/") || starts("/v1/account/security/") || path == "/v1/account/device-clone-requests" ||
      starts("/v1/account/device-clone-requests/") || path == "/v1/account/notification-bindings/telegram" ||
      path == "/v1/telegram/bindings" || path == "/v1/events/telegram" || path == "/v1/telegram/sessions" ||
      path == "/v1/telegram/actions/next") {
    return true;
  }
  return starts("/v1/telegram/bindings/") || starts("/v1/telegram/actions/");
}

bool lowerHex(const std::string& text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "absent", "malformed", "verified", "unverified" (a device whose key the script does not give) or "invalid".
std::string checkProof(const Request& request, const json& scripted) {
  const std::string* id = request.header("x-velmora-device-id");
  const std::string* timestamp = request.header("x-velmora-device-timestamp");
  const std::string* nonce = request.header("x-velmora-device-nonce");
  const std::string* signature = request.header("x-velmora-device-signature");
  if (!id && !timestamp && !nonce && !signature) return "absent";
  if (!id || !timestamp || !nonce || !signature || id->size() != 36 || !lowerHex(*nonce, 64) ||
      !lowerHex(*signature, 128) || timestamp->empty()) {
    return "malformed";
  }
  json keys = scripted.value("device_keys", json::object());
  for (const Device& device : g_service.devices) {
    const std::string key = device.record.value("request_signing_public_key", "");
    if (!key.empty()) keys[device.record.value("id", "")] = key;
  }
  // A registration proves the key it registers.
  if (request.path == "/v1/account/devices/register") {
    const json body = bodyJSON(request);
    if (body.is_object() && body.value("device_id", "") == *id && body.contains("request_signing_public_key") &&
        body["request_signing_public_key"].is_string())
      keys[*id] = body["request_signing_public_key"];
  }
  if (!keys.contains(*id)) return "unverified";
  const std::string text = velmora::testing::proof_verifier::request_text(*id, request.method, request.target,
                                                                           sha256Hex(request.body), *timestamp, *nonce);
  return velmora::testing::proof_verifier::verify(keys[*id].get<std::string>(), text, *signature) ? "verified"
                                                                                                  : "invalid";
}

void record(const Request& request, const std::string& proof) {
  json headers = json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  json line = {{"method", request.method},     {"target", request.target}, {"path", request.path},
               {"headers", headers},           {"body", request.body},     {"body_sha256", sha256Hex(request.body)},
               {"proof", proof}};
  std::ofstream(g_state + "/requests.jsonl", std::ios::app)
      << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// The scripted route for the request, counting its uses.
std::optional<json> scriptedRoute(const Request& request, const json& scripted) {
  const json routes = scripted.value("routes", json::array());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const json& route = routes[i];
    if (route.value("path", "") != request.path) continue;
    if (route.contains("method") && route["method"].get<std::string>() != request.method) continue;
    if (route.contains("times")) {
      const std::string counter = g_state + "/route-" + std::to_string(i) + ".count";
      const long used = std::atol(readFile(counter).c_str());
      if (used >= route["times"].get<long>()) continue;
      std::ofstream(counter) << used + 1;
    }
    return route;
  }
  return std::nullopt;
}

Response answer(const Request& request) {
  std::unique_lock lock(g_mutex);
  const json scripted = script();
  if (!g_service.loadedSessions) {
    g_service.loadedSessions = true;
    for (const auto& s : scripted.value("sessions", json::array())) {
      g_service.sessions.push_back({s.value("access_token", ""), s.value("refresh_token", ""), s.value("user", "")});
    }
  }
  const std::string proof = requiresProof(request.path) ? checkProof(request, scripted) : "none";
  record(request, proof);
  if (const auto route = scriptedRoute(request, scripted)) {
    const long delay = route->value("delay_ms", 0L);
    Response response;
    response.status = route->value("status", 200);
    if (route->contains("body_base64")) {
      const std::string encoded = route->at("body_base64").get<std::string>();
      std::string decoded(encoded.size(), '\0');
      const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
      const std::size_t padding = std::count(encoded.end() - std::min<std::size_t>(2, encoded.size()), encoded.end(), '=');
      decoded.resize(size < 0 ? 0 : static_cast<std::size_t>(size) - padding);
      response.body = std::move(decoded);
    } else if (route->contains("body_bytes")) {
      response.body.assign(route->at("body_bytes").get<std::size_t>(), 'a');
    } else if (route->value("html", false)) {
      response.body = "<!DOCTYPE html><html><head><title>502</title></head><body>Bad gateway</body></html>";
      response.headers.emplace_back("Content-Type", "text/html");
    } else if (route->contains("body")) {
      response.body = route->at("body").is_string() ? route->at("body").get<std::string>() : route->at("body").dump();
    }
    const json headers = route->value("headers", json::object());
    for (const auto& [name, value] : headers.items()) response.headers.emplace_back(name, value.get<std::string>());
    lock.unlock();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return response;
  }
  const bool devicePath = request.path == "/v1/account/devices" || request.path.rfind("/v1/account/devices/", 0) == 0;
  if (proof == "malformed" || proof == "invalid" || (proof == "absent" && requiresProof(request.path)) ||
      (proof == "unverified" && devicePath))
    return errorReply(401, "device_proof_invalid", "Device proof was rejected.");
  if (auto response = builtIn(request, scripted)) return *response;
  return errorReply(404, "not_found", "Not found.");
}

bool writeAll(SSL* ssl, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 16)));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  return text;
}

void serve(SSL_CTX* context, int fd) {
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buffer;
    char chunk[16384];
    for (bool open = true; open;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) {
          open = false;
          break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      if (!open) break;
      Request request;
      std::istringstream head(buffer.substr(0, end));
      std::string version;
      head >> request.method >> request.target >> version;
      std::string line;
      std::getline(head, line);
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
      }
      buffer.erase(0, end + 4);
      const std::size_t length = request.header("content-length") ? std::stoul(*request.header("content-length")) : 0;
      while (buffer.size() < length) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(0, std::min(length, buffer.size()));
      buffer.erase(0, std::min(length, buffer.size()));
      const auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      const Response response = answer(request);
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\nContent-Length: " +
                        std::to_string(response.body.size()) + "\r\n";
      for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
      const bool close = response.close || (request.header("connection") && lower(*request.header("connection")) == "close");
      if (close) out += "Connection: close\r\n";
      out += "\r\n" + response.body;
      if (!writeAll(ssl, out) || close) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_account_service STATE_DIR [PORT]\n");
    return 2;
  }
  // It never outlives the test that started it.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 0;
  signal(SIGPIPE, SIG_IGN);
  g_state = argv[1];
  const Credentials credentials = makeCredentials(g_state + "/ca.pem");
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(context, credentials.certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context, credentials.key) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0) {
    std::perror("fake_account_service: listen");
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  {
    std::ofstream(g_state + "/port.partial") << ntohs(address.sin_port) << "\n";
  }
  std::rename((g_state + "/port.partial").c_str(), (g_state + "/port").c_str());
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::thread(serve, context, fd).detach();
  }
}
