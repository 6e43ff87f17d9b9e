// The account service stand-in's device actions: a queue per target device, filled by the
// script's "device_actions" (each handed out "hand_out" times, 1 by default, so a test can deliver
// one action id again) and by other devices creating actions; the target polls, reports progress
// and completes. Every progress report and completion is appended, with the service's receipt time,
// to STATE_DIR/device-action-progress.jsonl and STATE_DIR/device-action-completions.jsonl.
#include <chrono>
#include <fstream>

#include "service.hpp"

namespace fake_account {
namespace {

long long nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes one compact JSON document per line. The stream is a temporary that closes with the
// statement, so a test that has seen the reply can read the line.
void appendLine(const std::string& leaf, const json& line) {
  std::ofstream(g_state + "/" + leaf, std::ios::app) << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// Scans the items between "&" signs and returns the first match as sent, without percent-decoding.
// For "a=1&device_id=d7" and "device_id" it returns "d7"; a missing name and an empty value both
// give "".
std::string queryValue(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    // The last item has no "&" after it, so find gives npos and min turns that into the end of the
    // query. The step to end + 1 then passes the size and ends the loop.
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string item = query.substr(at, end - at);
    if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// The pointer refers to the stored action, so a status set through it is seen by later polls.
DeviceAction* actionByID(const std::string& id) {
  for (DeviceAction& action : g_service.deviceActions)
    if (action.record.value("id", "") == id) return &action;
  return nullptr;
}

// Adds the script's actions not seen yet, in the script's order.
void seedScriptedActions(const json& scripted) {
  for (const json& item : scripted.value("device_actions", json::array())) {
    // Seeding runs again with each device request, so an id already stored is skipped to keep its
    // status and hand-out count. Items without an id all compare as "", so just the first of them
    // is added.
    if (actionByID(item.value("id", "")) != nullptr) continue;
    json record = item;
    const int handOut = record.value("hand_out", 1);
    // The record is sent to devices as it is, so the script's own control key is taken out of it
    // first.
    record.erase("hand_out");
    if (!record.contains("status")) record["status"] = "queued";
    if (!record.contains("created_at")) record["created_at"] = isoAfter(std::chrono::seconds(0));
    if (!record.contains("expires_at")) record["expires_at"] = isoAfter(std::chrono::minutes(10));
    g_service.deviceActions.push_back({record, 0, handOut});
  }
}

// False both for an unknown device and for another user's, so callers answer the two cases alike.
bool ownsDevice(const std::string& deviceID, const std::string& userID) {
  const Device* device = deviceByID(deviceID);
  return device != nullptr && device->userID == userID;
}

}  // namespace

std::optional<Response> actionEndpoint(const Request& request, const json& body, const std::string& userID,
                                       const json& scripted) {
  const std::string& path = request.path;
  const std::string prefix = "/v1/account/devices/";
  if (path.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string rest = path.substr(prefix.size());
  const std::string* caller = request.header("x-velmora-device-id");
  const std::string callerID = caller ? *caller : "";
  // Done before routing, so a scripted action can be found by id even when no poll has come first.
  seedScriptedActions(scripted);

  if (rest == "actions/next" && request.method == "GET") {
    const std::string deviceID = queryValue(request.query, "device_id");
    // The device named in the query must be the one in the header and belong to the signed-in
    // user.
    if (deviceID != callerID || !ownsDevice(deviceID, userID))
      return errorReply(404, "device_not_found", "Device not found.");
    for (DeviceAction& action : g_service.deviceActions) {
      // The first action in queue order with hand-outs left is chosen, whatever its status. With
      // "hand_out" 2, two polls return the same id and the third moves on to the next action.
      if (action.record.value("target_device_id", "") != deviceID || action.handedOut >= action.handOutLimit) continue;
      ++action.handedOut;
      if (action.record.value("status", "") == "queued") action.record["status"] = "delivered";
      return jsonReply(200, {{"action", action.record}});
    }
    // An empty object, with status 200, tells the device that nothing is waiting.
    return jsonReply(200, json::object());
  }

  if (rest.rfind("actions/", 0) == 0 && request.method == "POST") {
    // For "actions/a1/complete" the tail is "a1/complete", which splits into the id "a1" and the
    // verb "complete".
    const std::string tail = rest.substr(std::string("actions/").size());
    const std::size_t slash = tail.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string actionID = tail.substr(0, slash);
    const std::string verb = tail.substr(slash + 1);
    if (verb != "progress" && verb != "complete") return std::nullopt;
    DeviceAction* action = actionByID(actionID);
    const std::string target = action ? action->record.value("target_device_id", "") : "";
    if (action == nullptr || !ownsDevice(target, userID)) return errorReply(404, "action_not_found", "Action not found.");
    // The action is known to be the user's by now, so a wrong device gets 403 rather than 404. The
    // body and the header must both name the target.
    if (body.value("device_id", "") != target || callerID != target)
      return errorReply(403, "action_device_mismatch", "The action belongs to another device.");
    const json line = {{"action_id", actionID}, {"received_at_unix_ms", nowUnixMs()}, {"body", body}};
    if (verb == "progress") {
      appendLine("device-action-progress.jsonl", line);
    } else {
      // Any status other than "completed", a missing one included, is stored as "failed"; the
      // appended line keeps the body as it was sent.
      action->record["status"] = body.value("status", "") == "completed" ? "completed" : "failed";
      appendLine("device-action-completions.jsonl", line);
    }
    return jsonReply(200, {{"action", action->record}});
  }

  // An action another device asks for: "<target device id>/actions".
  const std::string suffix = "/actions";
  // The size test requires a non-empty device id before the suffix and keeps the subtraction from
  // wrapping. "dev2/actions" gives the target "dev2".
  if (request.method == "POST" && rest.size() > suffix.size() &&
      rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
    const std::string target = rest.substr(0, rest.size() - suffix.size());
    // Both ends must belong to the user: the device that will run the action and the one asking
    // for it.
    if (!ownsDevice(target, userID) || !ownsDevice(callerID, userID))
      return errorReply(404, "device_not_found", "Device not found.");
    json record = {{"id", randomToken("act_")},
                   {"target_device_id", target},
                   {"action_type", body.value("action_type", "")},
                   {"status", "queued"},
                   {"created_at", isoAfter(std::chrono::seconds(0))},
                   {"expires_at", isoAfter(std::chrono::minutes(10))}};
    if (body.contains("target_ide_instance_id")) record["target_ide_instance_id"] = body["target_ide_instance_id"];
    // Queued with nothing handed out yet and a limit of one, so the target receives it in a single
    // poll.
    g_service.deviceActions.push_back({record, 0, 1});
    return jsonReply(201, {{"action", record}});
  }
  return std::nullopt;
}

}  // namespace fake_account
