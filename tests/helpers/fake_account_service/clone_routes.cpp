// The account service stand-in's clone requests, kept in memory per account: create, list,
// pending, read, accept, reject, cancel, dismiss, the database transfer status, the transfer's
// start, completion and failure, the chunked upload (open or resume by upload id, chunk n checked
// against its "x-chunk-sha256" and its byte range, finalize) with its download, and the
// single-payload form. Each device call answers only the device its verified proof names.
//
// Script keys of its own:
//   "clone_chunk_faults": [{"method": "PUT"|"GET", "index", "status", "times"?}]  a chunk call of
//       that index answered with the status (JSON error) that many times (default once)
//   "clone_chunk_corrupt": [index...]  a downloaded chunk of such an index has its first byte
//       changed after its digest header was written
//   "hostile_transfer_keys": {"<device id>": "<other device id>"}  every device answer gives the
//       first device the other's transfer keys and fingerprints (a service that swaps identities)
//   "clone_list_ready_lags": true  the request lists report every payload not ready (a list that
//       lags behind a finished upload); reads of one request and the ready metadata do not
#include <algorithm>
#include <cstdint>
#include <ctime>

#include "service.hpp"

namespace fake_account {
namespace {

// Both chunk bounds are inclusive, 1 MiB to 8 MiB, and a payload may reach 512 GiB. The lower
// bound also keeps a zero chunk size out of the chunk count's division.
constexpr std::uint64_t kMinimumChunk = 1'048'576;
constexpr std::uint64_t kMaximumChunk = 8'388'608;
constexpr std::uint64_t kMaximumPayload = 549'755'813'888ULL;

// The metadata is at once the answer sent to devices and the working state of the upload. Chunk n
// sits at chunks[n], so the vector's size must stay equal to "received_chunk_count".
struct Upload {
  json metadata;
  std::vector<std::string> chunks;
};

// The record goes to devices as it stands, so the owning account is held beside it and not in it.
// The chunked upload and the single payload are independent of each other; either may be absent.
struct CloneRequest {
  std::string userID;
  json record;
  std::optional<Upload> upload;
  std::optional<json> payload;
};

// Pointers from cloneOf point into this vector, so adding or erasing a request ends their
// validity.
std::vector<CloneRequest> g_clones;
// Keyed by the fault's place in the script's array, not by chunk index, so two faults for the same
// chunk are counted apart.
std::map<std::size_t, long> g_faultUses;
// Only ever counts up, so dismissing a request does not free its number for a later id.
long g_nextClone = 1;

// UTC in whole seconds. The text takes 20 characters and a terminator, which the buffer holds.
std::string isoNow() {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

// Returns the first match as it was sent, with no percent decoding; an absent name and an empty
// value both give "". For "a=1&device_id=x" the first item ends at 3, the next starts at 4 and
// runs to the size, 15, giving "x". After the last item the position passes the size and ends the
// loop.
std::string queryValue(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string item = query.substr(at, end - at);
    if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// Another account's request gives null just like an unknown id, so the answer does not tell the
// two apart.
CloneRequest* cloneOf(const std::string& id, const std::string& userID) {
  for (CloneRequest& clone : g_clones)
    if (clone.record["id"] == id && clone.userID == userID) return &clone;
  return nullptr;
}

// The order of this list carries meaning, as callers compare the position with limits: 0 and 1 are
// waiting for acceptance, 2 is ready, 3 is started, and 4 or more has ended. A status not in the
// list gives 10 and so counts as ended. A new status must be placed with those limits in mind.
int position(const json& record) {
  static const std::vector<std::string> order = {
      "pending_source_acceptance", "pending_target_acceptance", "ready_for_transfer", "transfer_started",
      "transfer_completed", "completed", "rejected", "cancelled", "expired", "failed"};
  return static_cast<int>(std::find(order.begin(), order.end(), record.value("status", "")) - order.begin());
}

// Does not check whether the step is allowed; each route tests the current status before calling
// it.
void setStatus(CloneRequest& clone, const std::string& status) {
  clone.record["status"] = status;
  clone.record["updated_at"] = isoNow();
}

Response envelope(const CloneRequest& clone) { return jsonReply(200, {{"clone_request", clone.record}}); }
Response noContent() {
  Response response;
  response.status = 204;
  return response;
}
Response conflict(const std::string& message) { return errorReply(409, "clone_request_conflict", message); }

// Looks in the session the device last posted to its session endpoint. An unknown device, a
// missing session and an unmatched id all give an empty object, so the caller can test for fields
// without handling those cases.
json ideInstanceOf(const std::string& deviceID, const std::string& ideID) {
  const Device* device = deviceByID(deviceID);
  if (device == nullptr || !device->record.contains("session")) return json::object();
  for (const auto& ide : device->record["session"].value("ide_instances", json::array()))
    if (ide.value("id", "") == ideID) return ide;
  return json::object();
}

// Gives the scripted error for this chunk call, or nullopt when the call should go on as usual.
// Each answer given uses up one of the fault's times.
std::optional<Response> scriptedChunkFault(const Request& request, std::uint64_t index, const json& scripted) {
  const json faults = scripted.value("clone_chunk_faults", json::array());
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const json& fault = faults[i];
    if (fault.value("method", "") != request.method || fault.value("index", -1L) != static_cast<long>(index)) continue;
    // A spent fault is passed over rather than ending the search, so faults for one chunk follow
    // each other. With 500 twice and then 503 once for chunk 3, its calls get 500, 500, 503 and
    // then the normal answer.
    if (g_faultUses[i] >= fault.value("times", 1L)) continue;
    ++g_faultUses[i];
    return errorReply(fault.value("status", 503), "scripted_fault", "Scripted chunk failure.");
  }
  return std::nullopt;
}

// The chunked upload's routes under ".../transfer/chunked".
Response chunked(const Request& request, CloneRequest& clone, const std::string& rest, const json& body,
                 const std::string& caller, const json& scripted) {
  // A reference into the stored request, so the changes made below are kept.
  json& record = clone.record;
  const bool isSource = caller == record["source_device_id"];
  const bool isTarget = caller == record["target_device_id"];
  if (rest.empty() && request.method == "POST") {
    if (!isSource || body.value("device_id", "") != caller) return errorReply(403, "forbidden", "Only the source uploads.");
    // An upload may be opened before the transfer is marked started, as soon as both sides have
    // accepted.
    if (record["status"] != "transfer_started" && record["status"] != "ready_for_transfer")
      return conflict("The clone request is not being transferred.");
    // A missing size reads as 0 and fails the range test below.
    const std::uint64_t size = body.value("size_bytes", 0ULL);
    const std::uint64_t chunk = body.value("chunk_size_bytes", 0ULL);
    if (body.value("payload_version", "") != "clone-v2" || size < 1 || size > kMaximumPayload || chunk < kMinimumChunk ||
        chunk > kMaximumChunk)
      return errorReply(400, "invalid_upload", "The upload is not a clone-v2 payload.");
    // Opening again with the same upload id changes nothing and returns the current counters, so
    // the source can go on at "received_chunk_count". The other fields of the repeated body are
    // ignored.
    if (clone.upload && clone.upload->metadata["upload_id"] == body.value("upload_id", ""))
      return jsonReply(200, {{"payload", clone.upload->metadata}});
    json metadata = {{"clone_request_id", record["id"]},
                     {"upload_id", body.value("upload_id", "")},
                     {"source_device_id", record["source_device_id"]},
                     {"target_device_id", record["target_device_id"]}};
    // Only these keys are taken from the body. The two sizes are sure to be present, having passed
    // the range test, and the chunk routes below read them without a default.
    for (const char* key : {"payload_version", "ciphertext_sha256", "plaintext_sha256", "manifest", "manifest_signature",
                            "source_transfer_fingerprint", "target_transfer_fingerprint", "size_bytes",
                            "chunk_size_bytes"})
      if (body.contains(key)) metadata[key] = body[key];
    // Division rounded up, without adding to the size first. With chunks of 1,048,576 bytes, a
    // size of 2,500,000 gives 2 + 1 = 3, and an exact 2,097,152 gives 1 + 1 = 2.
    metadata["chunk_count"] = (size - 1) / chunk + 1;
    metadata["received_size_bytes"] = 0;
    metadata["received_chunk_count"] = 0;
    metadata["status"] = "uploading";
    // A different upload id replaces the earlier upload along with the chunks it held; calls
    // naming the old id then get 404.
    clone.upload = Upload{metadata, {}};
    return jsonReply(200, {{"payload", metadata}});
  }
  if (rest.empty() && request.method == "GET") {
    if (!isTarget || queryValue(request.query, "device_id") != caller)
      return errorReply(403, "forbidden", "Only the target downloads.");
    // Until finalize sets "ready" the target gets the same 404 whether no upload exists or one is
    // still running, so it can simply ask again.
    if (!clone.upload || clone.upload->metadata["status"] != "ready")
      return errorReply(404, "transfer_not_ready", "The encrypted clone is not ready yet.");
    return jsonReply(200, {{"payload", clone.upload->metadata}});
  }
  // "/<upload id>/chunks/<n>" or "/<upload id>/finalize".
  if (!clone.upload) return errorReply(404, "upload_not_found", "No upload.");
  Upload& upload = *clone.upload;
  json& metadata = upload.metadata;
  const std::string prefix = "/" + metadata.value("upload_id", "");
  // The slash belongs to the comparison: without it, upload "ab" would also accept paths of an
  // upload "abc".
  if (rest.rfind(prefix + "/", 0) != 0) return errorReply(404, "upload_not_found", "No such upload.");
  const std::string action = rest.substr(prefix.size());
  const std::uint64_t size = metadata["size_bytes"];
  const std::uint64_t chunkSize = metadata["chunk_size_bytes"];
  const std::uint64_t count = metadata["chunk_count"];
  if (action == "/finalize" && request.method == "POST") {
    if (!isSource || body.value("device_id", "") != caller) return errorReply(403, "forbidden", "Only the source finalizes.");
    // Chunks are stored in order and each at its exact length, so an equal count means every byte
    // of the range is held. Finalizing a second time passes again and gives the same answer.
    if (metadata["received_chunk_count"] != count) return conflict("Chunks are missing.");
    metadata["status"] = "ready";
    // The request's own flag is what devices see in lists and reads, so it has to change together
    // with the upload's status.
    record["transfer_payload_ready"] = true;
    record["updated_at"] = isoNow();
    return jsonReply(200, {{"payload", metadata}});
  }
  if (action.rfind("/chunks/", 0) != 0) return errorReply(404, "not_found", "Not found.");
  // Skips the 8 characters of "/chunks/".
  const std::string indexText = action.substr(8);
  // std::stoull alone would accept a sign or trailing text: "3x" would read as 3 and "-1" would
  // wrap to a huge number.
  if (indexText.empty() || !std::all_of(indexText.begin(), indexText.end(), ::isdigit))
    return errorReply(400, "invalid_chunk", "Bad chunk index.");
  const std::uint64_t index = std::stoull(indexText);
  // Comes before the scripted faults, so a call for a chunk beyond the end uses none of them up,
  // and it keeps the byte offset below within the payload.
  if (index >= count) return errorReply(404, "chunk_not_found", "No such chunk.");
  // A faulted upload returns before anything is stored, so the same chunk is still the next one
  // expected when it is sent again.
  if (auto fault = scriptedChunkFault(request, index, scripted)) return *fault;
  // Every chunk is full size except perhaps the last. For a size of 2,500,000 and chunks of
  // 1,048,576, chunk 2 starts at 2,097,152 and is 402,848 bytes long.
  const std::uint64_t lower = index * chunkSize;
  const std::uint64_t length = std::min(lower + chunkSize, size) - lower;
  if (request.method == "PUT") {
    if (!isSource) return errorReply(403, "forbidden", "Only the source uploads.");
    const std::string* digest = request.header("x-chunk-sha256");
    // Tested before the order of chunks, so even a repeat of a held chunk must carry a matching
    // digest and the exact length.
    if (digest == nullptr || *digest != sha256Hex(request.body) || request.body.size() != length)
      return errorReply(400, "chunk_rejected", "The chunk does not match its digest or range.");
    // Also the index of the next chunk expected. With 2 received, chunks 0 and 1 answer 204 and
    // are not stored again, chunk 2 is stored, and chunk 3 is a conflict.
    const std::uint64_t received = metadata["received_chunk_count"];
    if (index < received) return noContent();  // already held: a retried chunk
    if (index > received) return conflict("Chunks arrive in order.");
    // The stored chunk and both counters move together; downloads index the vector by chunk
    // number, and a resumed upload relies on the count.
    upload.chunks.push_back(request.body);
    metadata["received_chunk_count"] = received + 1;
    metadata["received_size_bytes"] = metadata["received_size_bytes"].get<std::uint64_t>() + length;
    return noContent();
  }
  if (request.method == "GET") {
    if (!isTarget || queryValue(request.query, "device_id") != caller)
      return errorReply(403, "forbidden", "Only the target downloads.");
    // Ready means all chunks are held, which is what keeps the index into the vector below in
    // range.
    if (metadata["status"] != "ready") return errorReply(404, "transfer_not_ready", "Not ready.");
    Response response;
    response.body = upload.chunks[index];
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    // The digest is of the true bytes and must be taken before the change below, or the target
    // would find nothing wrong with a corrupted chunk.
    response.headers.emplace_back("X-Chunk-SHA256", sha256Hex(response.body));
    const json corrupt = scripted.value("clone_chunk_corrupt", json::array());
    // XOR with a non-zero value always alters the byte, while the length stays right, so only the
    // digest shows the damage.
    if (std::find(corrupt.begin(), corrupt.end(), json(index)) != corrupt.end() && !response.body.empty())
      response.body[0] = static_cast<char>(response.body[0] ^ 0x5a);
    return response;
  }
  return errorReply(405, "", "Method not allowed.");
}

}  // namespace

// Works on its own copy, so the stored device keeps its real keys. The swap goes one way: mapping
// A to B gives A's answer B's keys, while B's answer stays as it is unless the script names B too.
// Keys the other device lacks are left as they were.
json withHostileTransferKeys(json record, const json& scripted) {
  const json swaps = scripted.value("hostile_transfer_keys", json::object());
  const std::string id = record.value("id", "");
  if (!swaps.contains(id)) return record;
  const Device* other = deviceByID(swaps[id].get<std::string>());
  if (other == nullptr) return record;
  for (const char* key : {"transfer_encryption_public_key", "transfer_signing_public_key",
                          "transfer_encryption_fingerprint", "transfer_signing_fingerprint"})
    if (other->record.contains(key)) record[key] = other->record[key];
  return record;
}

// Returns nullopt for paths outside the clone requests. Otherwise it checks the calling device
// first, then serves the creation and list paths, and only then reads a request id from the path,
// so "/pending" is never looked up as an id on a GET.
std::optional<Response> cloneEndpoint(const Request& request, const json& body, const std::string& userID,
                                      const json& scripted) {
  const std::string prefix = "/v1/account/device-clone-requests";
  const std::string& path = request.path;
  if (path != prefix && path.rfind(prefix + "/", 0) != 0) return std::nullopt;
  const std::string* callerHeader = request.header("x-velmora-device-id");
  const std::string caller = callerHeader ? *callerHeader : "";
  const Device* callerDevice = deviceByID(caller);
  // Checks only that the header names a device of this account; the signature behind that header
  // is the work of checkProof.
  if (callerDevice == nullptr || callerDevice->userID != userID)
    return errorReply(403, "device_not_linked", "This device is not linked to the account.");
  const auto involves = [&](const CloneRequest& c) {
    return c.record["source_device_id"] == caller || c.record["target_device_id"] == caller;
  };
  if (path == prefix && request.method == "POST") {
    const std::string source = body.value("source_device_id", "");
    const std::string target = body.value("target_device_id", "");
    const std::string requester = body.value("requested_by_device_id", "");
    const Device* sourceDevice = deviceByID(source);
    const Device* targetDevice = deviceByID(target);
    // The caller must be the requester and also one of the two ends, so a third device cannot set
    // up a clone between two others, and a device cannot be cloned to itself.
    if (requester != caller || (requester != source && requester != target) || source == target ||
        sourceDevice == nullptr || targetDevice == nullptr || sourceDevice->userID != userID ||
        targetDevice->userID != userID)
      return errorReply(400, "invalid_clone_request", "The clone request does not name two devices of this account.");
    const std::string now = isoNow();
    // Titles are copied from the source's session as it is now; later sessions do not change the
    // request.
    const json ide = ideInstanceOf(source, body.value("source_ide_instance_id", ""));
    const bool database = body.value("database_transfer_requested", false);
    json record = {{"id", "clone-" + std::to_string(g_nextClone++) + "-" + randomToken("").substr(0, 8)},
                   {"source_device_id", source},
                   {"target_device_id", target},
                   {"requested_by_device_id", requester},
                   {"source_ide_instance_id", body.value("source_ide_instance_id", "")}};
    if (ide.contains("title")) record["source_ide_title"] = ide["title"];
    if (ide.contains("product")) record["source_ide_product"] = ide["product"];
    if (ide.contains("application_name")) record["source_ide_application_name"] = ide["application_name"];
    // Asking counts as accepting for the requester's own side, so only the other side is still
    // waited for. If the target asks, "target_accepted_at" is set here and the status waits for
    // the source.
    record["status"] = requester == target ? "pending_source_acceptance" : "pending_target_acceptance";
    record["database_transfer_requested"] = database;
    record["database_transfer_status"] = database ? "pending" : "not_requested";
    record[requester == target ? "target_accepted_at" : "source_accepted_at"] = now;
    record["created_at"] = now;
    record["updated_at"] = now;
    record["expires_at"] = isoAfter(std::chrono::hours(24));
    g_clones.push_back({userID, record, std::nullopt, std::nullopt});
    return jsonReply(201, {{"clone_request", record}});
  }
  if ((path == prefix || path == prefix + "/pending") && request.method == "GET") {
    const bool pending = path != prefix;
    if (pending && queryValue(request.query, "device_id") != caller)
      return errorReply(403, "forbidden", "Only a device's own pending requests.");
    json list = json::array();
    // The pending list holds the caller's own requests below position 3, so accepted ones that
    // have not started are included. The plain list gives every request of the account, even those
    // between other devices.
    for (const CloneRequest& c : g_clones)
      if (c.userID == userID && (!pending || (involves(c) && position(c.record) < 3))) list.push_back(c.record);
    // Alters only the copies in the list; the stored records keep the true flag.
    if (scripted.value("clone_list_ready_lags", false))
      for (json& record : list) record["transfer_payload_ready"] = false;
    return jsonReply(200, {{"clone_requests", list}});
  }
  // Splits the path into id and action: "clone-1-ab/transfer/start" gives "clone-1-ab" and
  // "/transfer/start". Without a slash the whole rest is the id and the action is empty.
  const std::string rest = path.substr(prefix.size() + 1);
  const std::string id = rest.substr(0, rest.find('/'));
  const std::string action = rest.substr(id.size());
  CloneRequest* clone = cloneOf(id, userID);
  if (clone == nullptr) return errorReply(404, "clone_request_not_found", "Clone request not found.");
  json& record = clone->record;
  const bool isSource = caller == record["source_device_id"];
  const bool isTarget = caller == record["target_device_id"];
  // Most changes below need the body to name the device that the header names.
  const bool named = body.value("device_id", "") == caller;
  if (action.empty() && request.method == "GET") return envelope(*clone);
  if (action.empty() && request.method == "DELETE") {
    if (position(record) < 4) return conflict("Only an ended request can be dismissed.");
    // Matches by address, so exactly this request goes. The pointer and the record reference are
    // not valid afterwards, hence the immediate return.
    std::erase_if(g_clones, [&](const CloneRequest& c) { return &c == clone; });
    return noContent();
  }
  if (request.method == "POST" && action == "/accept") {
    if (!named) return errorReply(403, "forbidden", "The decision must name the calling device.");
    if (isSource && record["status"] == "pending_source_acceptance") {
      record["source_accepted_at"] = isoNow();
    } else if (isTarget && record["status"] == "pending_target_acceptance") {
      record["target_accepted_at"] = isoNow();
    } else {
      return conflict("This device cannot accept the request now.");
    }
    // Creation stamped the requester's side, so the other side's acceptance normally completes the
    // pair and makes the request ready.
    const bool both = !record.value("source_accepted_at", "").empty() && !record.value("target_accepted_at", "").empty();
    setStatus(*clone, both ? "ready_for_transfer" : isSource ? "pending_target_acceptance" : "pending_source_acceptance");
    return envelope(*clone);
  }
  if (request.method == "POST" && (action == "/reject" || action == "/cancel")) {
    const bool reject = action == "/reject";
    // Rejecting is possible until the transfer starts (positions 0 to 2), cancelling also while it
    // runs (position 3). An ended request allows neither.
    const bool allowed = named && position(record) < (reject ? 3 : 4) &&
                         (isSource || isTarget || (!reject && caller == record["requested_by_device_id"]));
    if (!allowed) return conflict("This device cannot decide the request now.");
    setStatus(*clone, reject ? "rejected" : "cancelled");
    return envelope(*clone);
  }
  if (request.method == "POST" && action == "/database-transfer/status") {
    if (!named || !isTarget) return errorReply(403, "forbidden", "Only the target reports the database.");
    // Stored as the target words it and kept apart from the request's own status, which does not
    // move.
    record["database_transfer_status"] = body.value("status", "");
    record["updated_at"] = isoNow();
    return envelope(*clone);
  }
  if (request.method == "POST" && action == "/transfer/start") {
    if (!named || !isSource || record["status"] != "ready_for_transfer") return conflict("The transfer cannot start.");
    setStatus(*clone, "transfer_started");
    // From here the flag stays false until a finalized upload or a single payload sets it.
    record["transfer_payload_ready"] = false;
    return envelope(*clone);
  }
  if (request.method == "POST" && action == "/transfer/complete") {
    if (!named || !isTarget || record["status"] != "transfer_started") return conflict("The transfer cannot complete.");
    setStatus(*clone, "completed");
    return envelope(*clone);
  }
  if (request.method == "POST" && action == "/transfer/fail") {
    // Either side may report failure at any point before the request has ended, even before the
    // transfer starts.
    if (!named || !(isSource || isTarget) || position(record) >= 4) return conflict("The transfer cannot fail now.");
    setStatus(*clone, "failed");
    return envelope(*clone);
  }
  if (action == "/transfer/payload") {
    if (request.method == "PUT") {
      if (!named || !isSource) return errorReply(403, "forbidden", "Only the source uploads.");
      json payload = {{"clone_request_id", record["id"]},
                      {"source_device_id", record["source_device_id"]},
                      {"target_device_id", record["target_device_id"]}};
      // The device id only names the caller, so it is left out of what the target receives; the
      // other fields pass through unread.
      for (const auto& [key, value] : body.items())
        if (key != "device_id") payload[key] = value;
      clone->payload = payload;
      record["transfer_payload_ready"] = true;
      return jsonReply(200, {{"payload", payload}});
    }
    if (request.method == "GET") {
      if (!isTarget || queryValue(request.query, "device_id") != caller)
        return errorReply(403, "forbidden", "Only the target downloads.");
      if (!clone->payload) return errorReply(404, "transfer_not_ready", "No payload yet.");
      return jsonReply(200, {{"payload", *clone->payload}});
    }
  }
  // The remainder is empty for opening an upload or reading its metadata, and starts with "/" and
  // the upload id for chunks and finalize.
  if (action.rfind("/transfer/chunked", 0) == 0)
    return chunked(request, *clone, action.substr(std::string("/transfer/chunked").size()), body, caller, scripted);
  return errorReply(405, "", "Method not allowed.");
}

}  // namespace fake_account
