// The account service stand-in's state for the run, its script and the helpers every endpoint uses.
#include "service.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

namespace fake_account {

std::string g_state;
std::mutex g_mutex;
State g_service;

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

}  // namespace fake_account
