// The account service stand-in's signed-in account endpoints: the profile and its photo, the
// security lists, the support form, and the published legal documents.
#include "service.hpp"

namespace fake_account {
namespace {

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

}  // namespace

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

std::optional<Response> accountEndpoint(const Request& request, const Session& session, const json& user) {
  const std::string& path = request.path;
  if (path == "/v1/account/profile" && (request.method == "GET" || request.method == "PATCH"))
    return jsonReply(200, profileDetails(user));
  if (path == "/v1/account/profile/photo") {
    const std::string id = user.value("id", "");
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
      return jsonReply(200, profileDetails(user));
    }
    if (request.method == "DELETE") {
      g_service.photos[id] = std::nullopt;
      return jsonReply(200, profileDetails(user));
    }
  }
  if (path == "/v1/account/profile/security-requests" && request.method == "GET")
    return jsonReply(200, {{"requests", json::array()}});
  if (path == "/v1/auth/passkeys" && request.method == "GET") return jsonReply(200, {{"passkeys", json::array()}});
  if (path == "/v1/account/security/sessions" && request.method == "GET") {
    json sessions = json::array();
    for (const Session& s : g_service.sessions) {
      if (s.userID != session.userID) continue;
      sessions.push_back({{"id", "11111111-2222-4333-8444-555555555555"},
                          {"current", s.accessToken == session.accessToken},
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

}  // namespace fake_account
