// The Telegram relay on the account service's origin, and behind it a recording Bot API.
//
// Every route needs a device proof the service verifies ("verified") whose device id is the
// request's client id, and its own bearer: creating a binding and reissuing its relay token take
// the account's access token; the binding's status and the event delivery take the binding's
// relay token (at least 48 characters). The script's "telegram" object (every key optional):
//   "create_status": the status a new binding is answered with ("pending"; "connected" answers
//                    a binding the account already holds)
//   "deep_link": false leaves the link out of the creation answer
//   "poll_statuses": the statuses successive status polls of a binding answer (the last repeats;
//                    default "connected"); "http_502" answers a gateway's HTML page instead
//   "telegram_user", "chat_id_preview": shown once the chat confirmed
// POST /v1/events/telegram delivers each `event_id` once to the chat of a connected binding: the
// Bot API call is appended to STATE_DIR/telegram-bot-api.jsonl ({"method": "sendMessage",
// "chat_id", "text", "event_id"}); a repeated id is answered "already delivered" and not sent.

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "service.hpp"

namespace fake_account {

namespace {

struct TelegramBinding {
  std::string userID;
  std::string clientID;
  std::string status;
  std::string relayToken;
  std::string deepLink;
  std::string expiresAt;
  std::size_t polls = 0;
};

std::map<std::string, TelegramBinding> g_bindings;  // by binding id
std::set<std::string> g_deliveredEvents;
std::map<std::string, long long> g_latestObservation;  // by client id
std::map<std::string, int> g_handedOut;                // by action id

long long nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void appendLine(const std::string& leaf, const json& line) {
  std::ofstream(g_state + "/" + leaf, std::ios::app) << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

std::string lowerUUID() {
  const std::string h = randomToken("").substr(0, 32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-8" + h.substr(17, 3) + "-" + h.substr(20, 12);
}

std::string alphanumeric(std::size_t length) {
  std::string out;
  for (char c : randomToken("")) {
    if (out.size() == length) break;
    out += c;
  }
  return out;
}

const TelegramBinding* bindingByRelayToken(const Request& request) {
  const std::string* authorization = request.header("authorization");
  if (authorization == nullptr || authorization->rfind("Bearer ", 0) != 0) return nullptr;
  const std::string token = authorization->substr(7);
  if (token.size() < 48) return nullptr;
  for (const auto& [id, binding] : g_bindings)
    if (binding.relayToken == token) return &binding;
  return nullptr;
}

std::string queryValue(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

json record(const std::string& id, const TelegramBinding& binding, const json& settings, bool withToken) {
  json out = {{"binding_id", id}, {"client_id", binding.clientID}, {"status", binding.status},
              {"expires_at", binding.expiresAt}};
  if (binding.status == "pending" && !binding.deepLink.empty()) out["deep_link"] = binding.deepLink;
  if (binding.status == "connected") {
    out["telegram_user"] = settings.value("telegram_user", "@velmora_tester");
    out["chat_id_preview"] = settings.value("chat_id_preview", "***4242");
  }
  if (withToken) out["relay_access_token"] = binding.relayToken;
  return out;
}

Response gatewayPage() {
  Response response;
  response.status = 502;
  response.body = "<!DOCTYPE html><html><head><title>502</title></head><body>Bad gateway</body></html>";
  response.headers.emplace_back("Content-Type", "text/html");
  return response;
}

}  // namespace

std::optional<Response> telegramEndpoint(const Request& request, const json& scripted, const json& body,
                                         const std::string& proof) {
  const std::string& path = request.path;
  const std::string bindings = "/v1/telegram/bindings";
  const std::string actions = "/v1/telegram/actions/";
  if (path != bindings && path.rfind(bindings + "/", 0) != 0 && path != "/v1/events/telegram" &&
      path != "/v1/telegram/sessions" && path.rfind(actions, 0) != 0)
    return std::nullopt;
  const std::string* device = request.header("x-velmora-device-id");
  if (proof != "verified" || device == nullptr) return errorReply(401, "device_proof_invalid", "Device proof was rejected.");
  const json settings = scripted.value("telegram", json::object());

  if (path == bindings && request.method == "POST") {
    const Session* session = sessionOf(request);
    if (session == nullptr) return errorReply(401, "", "Sign in again.");
    if (body.value("client_id", "") != *device || body.value("display_name", "").empty())
      return errorReply(400, "invalid_request", "client_id must be this device and display_name given.");
    TelegramBinding binding{session->userID, *device, settings.value("create_status", "pending"), randomToken("rt_"),
                            "", isoAfter(std::chrono::minutes(10))};
    if (settings.value("deep_link", true))
      binding.deepLink = "https://t.me/VelmoraRelayBot?start=QX_" + alphanumeric(32);
    const std::string id = lowerUUID();
    g_bindings[id] = binding;
    return jsonReply(201, record(id, binding, settings, true));
  }

  const std::string rest = path.substr(std::min(path.size(), bindings.size() + 1));
  if (path.rfind(bindings + "/", 0) == 0 && rest.find('/') == std::string::npos && request.method == "GET") {
    const auto found = g_bindings.find(rest);
    const TelegramBinding* caller = bindingByRelayToken(request);
    if (found == g_bindings.end() || caller != &found->second) return errorReply(401, "", "Relay token refused.");
    if (queryValue(request.query, "client_id") != found->second.clientID || *device != found->second.clientID)
      return errorReply(403, "", "Another client's binding.");
    TelegramBinding& binding = found->second;
    const json statuses = settings.value("poll_statuses", json::array({"connected"}));
    const std::string next = statuses.empty() ? binding.status
                                              : statuses[std::min(binding.polls, statuses.size() - 1)].get<std::string>();
    ++binding.polls;
    if (next == "http_502") return gatewayPage();
    binding.status = next;
    return jsonReply(200, record(found->first, binding, settings, false));
  }

  if (path.rfind(bindings + "/", 0) == 0 && rest.ends_with("/relay-token") && request.method == "POST") {
    const Session* session = sessionOf(request);
    if (session == nullptr) return errorReply(401, "", "Sign in again.");
    const auto found = g_bindings.find(rest.substr(0, rest.find('/')));
    if (found == g_bindings.end() || found->second.userID != session->userID)
      return errorReply(404, "not_found", "No such binding.");
    if (body.value("client_id", "") != *device) return errorReply(403, "", "Another client's binding.");
    if (found->second.status != "connected") return errorReply(409, "", "The binding is not connected.");
    found->second.clientID = *device;
    found->second.relayToken = randomToken("rt_");
    return jsonReply(200, record(found->first, found->second, settings, true));
  }

  if (path == "/v1/events/telegram" && request.method == "POST") {
    const TelegramBinding* binding = bindingByRelayToken(request);
    if (binding == nullptr || binding->status != "connected") return errorReply(401, "", "Relay token refused.");
    if (body.value("client_id", "") != *device || binding->clientID != *device)
      return errorReply(403, "", "Another client's binding.");
    const std::string eventID = body.value("event_id", "");
    if (eventID.empty()) return errorReply(400, "invalid_request", "event_id is required.");
    if (!g_deliveredEvents.insert(eventID).second)
      return jsonReply(200, {{"accepted", true}, {"kind", "push"}, {"message", "telegram notification already delivered"}});
    std::string text = body.contains("title") && body["title"].is_string() ? body["title"].get<std::string>() + "\n" : "";
    text += body.value("body", "");
    const json call = {{"method", "sendMessage"},
                       {"chat_id", settings.value("chat_id", "4242")},
                       {"text", text},
                       {"event_id", eventID}};
    std::ofstream(g_state + "/telegram-bot-api.jsonl", std::ios::app) << call.dump() << "\n";
    return jsonReply(200, {{"accepted", true}, {"kind", "push"}, {"message", "telegram notification sent"}});
  }
  // The remote control: a connected binding's relay token, for this device as its client.
  if (path == "/v1/telegram/sessions" || path.rfind(actions, 0) == 0) {
    const TelegramBinding* binding = bindingByRelayToken(request);
    if (binding == nullptr || binding->status != "connected") return errorReply(401, "", "Relay token refused.");
    const bool next = path == actions + "next" && request.method == "GET";
    const std::string client = next ? queryValue(request.query, "client_id") : body.value("client_id", "");
    if (client != *device || binding->clientID != *device) return errorReply(403, "", "Another client's binding.");
    if (path == "/v1/telegram/sessions" && request.method == "POST") {
      if (body.value("schema_version", "") != "telegram_control_session.v1" || !body.contains("observed_at_unix_ms"))
        return errorReply(400, "invalid_request", "Not a remote-control session.");
      const long long observed = body["observed_at_unix_ms"].get<long long>();
      const auto latest = g_latestObservation.find(client);
      const bool later = latest == g_latestObservation.end() || observed > latest->second;
      appendLine("telegram-sessions.jsonl", {{"received_at_unix_ms", nowUnixMs()}, {"accepted", later}, {"body", body}});
      if (!later) return errorReply(409, "stale_observation", "A later view is already held.");
      g_latestObservation[client] = observed;
      return jsonReply(200, {{"accepted", true}});
    }
    if (next) {
      for (const json& item : settings.value("actions", json::array())) {
        const std::string id = item.value("action_id", "");
        if (item.value("client_id", client) != client || g_handedOut[id] >= item.value("hand_out", 1)) continue;
        ++g_handedOut[id];
        json action = item;
        action.erase("hand_out");
        if (!action.contains("client_id")) action["client_id"] = client;
        return jsonReply(200, {{"action", action}});
      }
      return jsonReply(200, json::object());
    }
    const std::string tail = path.substr(actions.size());
    const std::size_t slash = tail.find('/');
    const std::string verb = slash == std::string::npos ? "" : tail.substr(slash + 1);
    if (request.method == "POST" && (verb == "progress" || verb == "complete")) {
      appendLine(verb == "progress" ? "telegram-action-progress.jsonl" : "telegram-action-completions.jsonl",
                 {{"action_id", tail.substr(0, slash)}, {"received_at_unix_ms", nowUnixMs()}, {"body", body}});
      return jsonReply(200, {{"accepted", true}});
    }
  }
  return errorReply(404, "not_found", "Not found.");
}

}  // namespace fake_account
