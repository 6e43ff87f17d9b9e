// The account service stand-in's signed-in account endpoints: the profile and its photo, the
// security lists, the support form, and the published legal documents.
#include "service.hpp"

#include <fstream>

namespace fake_account {
namespace {

// The user's alert channels: e-mail ready and Telegram not connected unless the user's script
// gives "security_notifications" (its keys replace these).
json& securityNotifications(const json& user) {
  // The channels are built once per user id, on the first call, and kept in g_service. The
  // reference returned points at that stored entry, so what telegramBinding and relayChannels
  // write through it shows up in later profile replies, and the script's values are not read again
  // for that id.
  const std::string id = user.value("id", "");
  auto found = g_service.securityNotifications.find(id);
  if (found == g_service.securityNotifications.end()) {
    // No "webex" or "teams" entry is made here, so channelStatus reports both as "unavailable"
    // unless the script names them. A scripted channel replaces the default object whole: giving
    // "email" just a status also drops its destination_preview.
    json channels = {{"email", {{"status", "ready"}, {"destination_preview", "e***@example.com"}}},
                     {"telegram", {{"status", "not_connected"}}}};
    if (const auto scripted = user.find("security_notifications"); scripted != user.end() && scripted->is_object())
      for (const auto& [key, value] : scripted->items()) channels[key] = value;
    found = g_service.securityNotifications.emplace(id, std::move(channels)).first;
  }
  return found->second;
}

// Takes the user by value because the photo revision is overlaid on the copy before userRecord
// reads it; the scripted user stays as it was.
json profileDetails(json user) {
  // A photo entry has three states. With no entry the scripted revision stands, an entry holding
  // bytes gives their SHA-256, and an entry holding nothing (after a DELETE) gives null, which
  // overrides the scripted revision.
  if (const auto photo = g_service.photos.find(user.value("id", "")); photo != g_service.photos.end()) {
    user["profile_photo_revision"] = photo->second ? json(sha256Hex(*photo->second)) : json();
  }
  return {{"profile",
           {{"user", userRecord(user)},
            {"current_email_verified", true},
            {"security_notifications", securityNotifications(user)}}},
          {"pending_security_requests", json::array()}};
}

// A channel that is missing, is not an object or has no "status" counts as "unavailable", so
// callers need a single comparison to learn whether the server offers it.
std::string channelStatus(const json& channels, const char* name) {
  const auto found = channels.find(name);
  return found == channels.end() || !found->is_object() ? "unavailable" : found->value("status", "unavailable");
}

// PUT binds this Mac's Telegram connection (all three identifiers needed), DELETE removes it; both
// answer the binding. The recipient shown is the user's "telegram_recipient_preview", when given.
std::optional<Response> telegramBinding(const Request& request, const json& body, const json& user) {
  json& channels = securityNotifications(user);
  // This comes before the look at the method, so an unavailable channel answers 409 to any method,
  // even one that would otherwise get 405.
  if (channelStatus(channels, "telegram") == "unavailable")
    return errorReply(409, "telegram_unavailable", "Telegram security alerts are unavailable on this server.");
  if (request.method == "PUT") {
    // The tests run from left to right: the body must be an object holding the key before
    // body[key] is read, as indexing a const json by a missing key is undefined. The reply names
    // the first identifier that fails, in the order listed.
    for (const char* key : {"device_id", "client_id", "binding_id"})
      if (!body.is_object() || !body.contains(key) || !body[key].is_string() || body[key].get<std::string>().empty())
        return errorReply(400, "", std::string("missing ") + key);
    // Assigning a new object drops a recipient preview left by an earlier binding; it is added
    // back below just when the user has one.
    channels["telegram"] = {{"status", "connected"}};
    if (user.contains("telegram_recipient_preview"))
      channels["telegram"]["recipient_preview"] = user["telegram_recipient_preview"];
  } else if (request.method == "DELETE") {
    channels["telegram"] = {{"status", "not_connected"}};
  } else {
    return errorReply(405, "", "Method not allowed.");
  }
  return jsonReply(200, {{"telegram", channels["telegram"]}});
}

// Both relay choices at once; a channel the server does not offer cannot be turned on.
std::optional<Response> relayChannels(const json& body, const json& user) {
  // Both choices must be present as booleans before the stored channels are touched, so a
  // malformed request changes nothing.
  if (!body.is_object() || !body.contains("webex_enabled") || !body["webex_enabled"].is_boolean() ||
      !body.contains("teams_enabled") || !body["teams_enabled"].is_boolean())
    return errorReply(400, "", "expected webex_enabled and teams_enabled");
  json& channels = securityNotifications(user);
  for (const char* name : {"webex", "teams"}) {
    // The body key is derived from the channel name: "webex" reads "webex_enabled".
    const bool on = body[std::string(name) + "_enabled"].get<bool>();
    if (channelStatus(channels, name) == "unavailable") {
      // Turning off a channel that is not offered is accepted and skipped, so a client can send
      // both switches when just one channel exists. No entry is created for it, and it stays
      // "unavailable".
      if (on) return errorReply(409, "channel_unavailable", std::string(name) + " is not configured on the account server.");
      continue;
    }
    channels[name] = {{"status", on ? "enabled" : "disabled"}};
  }
  return jsonReply(200, profileDetails(user));
}

// A multipart/form-data body's text parts by name and its file parts in order, or nothing when the
// framing is broken: every part opens with the boundary line, carries a Content-Disposition with a
// name, ends in CRLF, and the body ends with the closing boundary.
struct MultipartParts {
  // A repeated part name keeps the content of the last such part. File parts go to the array below
  // instead, described by size and hash, without their bytes.
  std::map<std::string, std::string> fields;
  json files = json::array();  // {"filename", "content_type", "size", "sha256"}
};

// Walks the body with "at" resting on the start of a boundary line at the top of each round. With
// the boundary "b", a part opens with "--b\r\n" and the body must end with "--b--\r\n".
std::optional<MultipartParts> multipartParts(const std::string& body, const std::string& boundary) {
  const std::string open = "--" + boundary + "\r\n";
  const std::string close = "--" + boundary + "--\r\n";
  // The size is compared before the subtraction, since a body shorter than the closing line would
  // wrap the unsigned position. Checking the end first also fixes the place where the walk has to
  // stop.
  if (boundary.empty() || body.size() < close.size() || body.compare(body.size() - close.size(), close.size(), close) != 0)
    return std::nullopt;
  MultipartParts parts;
  std::size_t at = 0;
  // Returns the text between the prefix and the end character. When the end character is missing,
  // the count becomes very large and substr takes the rest, which is what a Content-Type on the
  // last header line needs, as its closing CRLF is not part of "headers".
  const auto headerValue = [](const std::string& headers, const std::string& prefix, char end) -> std::optional<std::string> {
    const std::size_t found = headers.find(prefix);
    if (found == std::string::npos) return std::nullopt;
    const std::size_t start = found + prefix.size();
    return headers.substr(start, headers.find(end, start) - start);
  };
  // At the closing line "--b--\r\n" the comparison with "--b\r\n" fails, which ends the loop.
  while (body.compare(at, open.size(), open) == 0) {
    at += open.size();
    const std::size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) return std::nullopt;
    const std::string headers = body.substr(at, headersEnd - at);
    // The match is on exact text: header case, spacing and the quotes around the name must be as
    // written here, or the whole body is refused.
    const auto partName = headerValue(headers, "Content-Disposition: form-data; name=\"", '"');
    if (!partName) return std::nullopt;
    const std::size_t contentStart = headersEnd + 4;
    // The CRLF before a boundary belongs to the framing and not to the content, so the search
    // includes it and the content ends before it. An empty part gives next == contentStart.
    const std::size_t next = body.find("\r\n--" + boundary, contentStart);
    if (next == std::string::npos) return std::nullopt;
    const std::string content = body.substr(contentStart, next - contentStart);
    if (*partName == "files") {
      const auto filename = headerValue(headers, "; filename=\"", '"');
      // The prefix starts with a CRLF, so Content-Type is found on a header line after the first
      // one, not on the first itself.
      const auto type = headerValue(headers, "\r\nContent-Type: ", '\r');
      if (!filename || !type) return std::nullopt;
      parts.files.push_back(
          {{"filename", *filename}, {"content_type", *type}, {"size", content.size()}, {"sha256", sha256Hex(content)}});
    } else {
      parts.fields[*partName] = content;
    }
    // Skips the CRLF, so "at" rests on the "--" of the next boundary line.
    at = next + 2;
  }
  // The walk must end exactly at the closing line; a boundary followed by other text stops it
  // earlier and is refused. A body made of the closing line alone passes with no parts.
  if (at != body.size() - close.size()) return std::nullopt;
  return parts;
}

}  // namespace

// The published legal documents, revalidated by entity tag.
std::optional<Response> legalDocuments(const Request& request, const json& scripted) {
  // Without "legal" in the script the request counts as not handled here, and the caller gets
  // nullopt as for any other path.
  if (request.method != "GET" || request.path != "/v1/legal/documents" || !scripted.contains("legal")) return std::nullopt;
  const json& legal = scripted["legal"];
  const std::string tag = legal.value("etag", "");
  // Strips the weak marker, so W/"a" and "a" compare as equal. The header is compared as one
  // single tag, not as a list.
  const auto weak = [](std::string t) { return t.rfind("W/", 0) == 0 ? t.substr(2) : t; };
  const std::string* asked = request.header("if-none-match");
  Response response;
  // An empty scripted tag turns revalidation off: the documents are sent in full and no ETag
  // header is added.
  if (!tag.empty() && asked != nullptr && weak(*asked) == weak(tag)) {
    response.status = 304;
  } else {
    response = jsonReply(200, {{"terms_of_use", legal.value("terms_of_use", json::object())},
                               {"privacy_policy", legal.value("privacy_policy", json::object())}});
  }
  if (!tag.empty()) response.headers.emplace_back("ETag", tag);
  return response;
}

// Returns nullopt for a path or method not matched below, including an unlisted method on the
// photo path. The session serves just to pick out and mark entries in the session list; the other
// routes work from the user.
std::optional<Response> accountEndpoint(const Request& request, const Session& session, const json& user) {
  const std::string& path = request.path;
  // PATCH is answered like GET: its body is not read and the profile comes back as it stands.
  if (path == "/v1/account/profile" && (request.method == "GET" || request.method == "PATCH"))
    return jsonReply(200, profileDetails(user));
  if (path == "/v1/account/profile/photo") {
    const std::string id = user.value("id", "");
    if (request.method == "GET") {
      const auto stored = g_service.photos.find(id);
      // A photo never uploaded and one deleted in this run both answer 404. A revision given by
      // the script alone supplies no bytes to serve.
      if (stored == g_service.photos.end() || !stored->second) return errorReply(404, "", "No profile photo.");
      Response response;
      response.body = *stored->second;
      response.headers.emplace_back("Content-Type", "image/png");
      return response;
    }
    if (request.method == "PUT") {
      const std::string* type = request.header("content-type");
      // The content type must be exactly "image/png", without parameters, and the body must start
      // with the eight-byte PNG signature. Nothing past the signature is looked at.
      if (type == nullptr || *type != "image/png" || request.body.rfind("\x89PNG\r\n\x1a\n", 0) != 0)
        return errorReply(415, "", "expected a PNG");
      g_service.photos[id] = request.body;
      return jsonReply(200, profileDetails(user));
    }
    if (request.method == "DELETE") {
      // Stores an empty value rather than erasing the entry, so that profileDetails reports a null
      // revision instead of falling back to the scripted one.
      g_service.photos[id] = std::nullopt;
      return jsonReply(200, profileDetails(user));
    }
  }
  // Passed on for any method, since telegramBinding answers unsupported ones itself.
  if (path == "/v1/account/notification-bindings/telegram") return telegramBinding(request, bodyJSON(request), user);
  if (path == "/v1/account/security/notification-channels" && request.method == "PUT")
    return relayChannels(bodyJSON(request), user);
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
    // Everything after the prefix is taken as the boundary, so quotes or further parameters would
    // become part of it.
    const auto parts = multipartParts(request.body, type->substr(std::string("multipart/form-data; boundary=").size()));
    if (!parts) return errorReply(400, "", "malformed multipart body");
    // A missing field reads as empty, so the check below refuses missing and empty ones alike.
    const auto field = [&](const char* name) {
      const auto found = parts->fields.find(name);
      return found == parts->fields.end() ? std::string() : found->second;
    };
    if (field("subject").empty() || field("text").empty() || field("submissionConfirmed") != "true" ||
        field("requestID").size() != 36)
      return errorReply(400, "", "missing support fields");
    // The temporary stream closes at the end of this statement, so the line is written out before
    // the reply is built. The replace handler turns invalid UTF-8 from the form into replacement
    // characters, where dump would otherwise throw.
    std::ofstream(g_state + "/support.jsonl", std::ios::app)
        << json({{"subject", field("subject")}, {"text", field("text")}, {"requestID", field("requestID")},
                 {"files", parts->files}})
               .dump(-1, ' ', false, json::error_handler_t::replace)
        << "\n";
    return jsonReply(200, {{"accepted", true}, {"reference_id", "SR-1"}, {"message", "Thanks."}});
  }
  return std::nullopt;
}

}  // namespace fake_account
