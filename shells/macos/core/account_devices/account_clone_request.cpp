/*
 * Converts clone requests, and the bodies and answers that carry them, between JSON and typed
 * records, and describes them without showing device ids or message text. Reading goes through the
 * decode methods, which take fields by key and stop at the first failure. Writing goes through the
 * text overloads, which build an ordered JSON document and hand it to dump, where a serialisation
 * failure becomes an error value. Both directions use the same two status tables, so a status is
 * spelled in one place.
 */
#include "account_devices/account_clone_request.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "error/result.hpp"

namespace velmora::mac {

using decoding::Keyed;
using Json = nlohmann::ordered_json;

namespace {

// Used for decoding, encoding and the public text lookups, so changing a text here changes all
// three. The length is set by hand and must match the entries: spare slots would hold empty text
// paired with the enumerator of value zero.
constexpr std::array<std::pair<std::string_view, AccountDeviceCloneRequestStatus>, 10> kRequestStatuses{{
    {"pending_source_acceptance", AccountDeviceCloneRequestStatus::pendingSourceAcceptance},
    {"pending_target_acceptance", AccountDeviceCloneRequestStatus::pendingTargetAcceptance},
    {"ready_for_transfer", AccountDeviceCloneRequestStatus::readyForTransfer},
    {"transfer_started", AccountDeviceCloneRequestStatus::transferStarted},
    {"transfer_completed", AccountDeviceCloneRequestStatus::transferCompleted},
    {"completed", AccountDeviceCloneRequestStatus::completed},
    {"rejected", AccountDeviceCloneRequestStatus::rejected},
    {"cancelled", AccountDeviceCloneRequestStatus::cancelled},
    {"expired", AccountDeviceCloneRequestStatus::expired},
    {"failed", AccountDeviceCloneRequestStatus::failed},
}};

// Kept apart from the request statuses because "completed" and "failed" occur in both sets but
// belong to different enums.
constexpr std::array<std::pair<std::string_view, AccountDeviceDatabaseTransferStatus>, 5> kDatabaseStatuses{{
    {"not_requested", AccountDeviceDatabaseTransferStatus::notRequested},
    {"pending", AccountDeviceDatabaseTransferStatus::pending},
    {"skipped", AccountDeviceDatabaseTransferStatus::skipped},
    {"completed", AccountDeviceDatabaseTransferStatus::completed},
    {"failed", AccountDeviceDatabaseTransferStatus::failed},
}};

// Returns an empty view for a value the table lacks, so an enumerator added without an entry would
// be written as an empty status. The view refers to a string literal and stays valid after the
// call.
template <class E, std::size_t N>
std::string_view raw(E value, const std::array<std::pair<std::string_view, E>, N>& cases) {
  for (const auto& [text, e] : cases)
    if (e == value) return text;
  return {};
}

// The match is exact, including case: "pending" finds a database status, "Pending" gives nullopt.
template <class E, std::size_t N>
std::optional<E> fromRaw(std::string_view text, const std::array<std::pair<std::string_view, E>, N>& cases) {
  for (const auto& [t, e] : cases)
    if (t == text) return e;
  return std::nullopt;
}

// Binds the table, leaving a function of one JSON value, which is the form keyed.required is given
// for a field.
Decoded<AccountDeviceCloneRequestStatus> decodeRequestStatus(const json::Value& value) {
  return decoding::closedEnum(value, kRequestStatuses);
}
Decoded<AccountDeviceDatabaseTransferStatus> decodeDatabaseStatus(const json::Value& value) {
  return decoding::closedEnum(value, kDatabaseStatuses);
}

// Shows whether a text was present without showing it; an empty but present text still prints as
// redacted.
std::string redactedOrNil(const std::optional<std::string>& value) { return value ? "[redacted]" : "nil"; }
const char* truth(bool value) { return value ? "true" : "false"; }

// An absent value leaves its key out altogether instead of writing null.
void putOptional(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// The ordered JSON type keeps insertion order, so the order of these statements is the order of
// the keys in the output. The single request, the envelope and the list all use this function and
// therefore write a request alike.
Json encodeRequest(const AccountDeviceCloneRequest& r) {
  Json out{{"id", r.id},
           {"source_device_id", r.sourceDeviceID},
           {"target_device_id", r.targetDeviceID},
           {"requested_by_device_id", r.requestedByDeviceID},
           {"source_ide_instance_id", r.sourceIDEInstanceID}};
  putOptional(out, "source_ide_title", r.sourceIDETitle);
  putOptional(out, "source_ide_product", r.sourceIDEProduct);
  putOptional(out, "source_ide_application_name", r.sourceIDEApplicationName);
  out["status"] = std::string(rawValue(r.status));
  // Written whenever it is set, even when false, so that "not ready" and "not stated" remain
  // distinct.
  if (r.transferPayloadReady) out["transfer_payload_ready"] = *r.transferPayloadReady;
  out["database_transfer_requested"] = r.databaseTransferRequested;
  out["database_transfer_status"] = std::string(rawValue(r.databaseTransferStatus));
  putOptional(out, "source_accepted_at", r.sourceAcceptedAt);
  putOptional(out, "target_accepted_at", r.targetAcceptedAt);
  out["created_at"] = r.createdAt;
  out["updated_at"] = r.updatedAt;
  out["expires_at"] = r.expiresAt;
  return out;
}

// The library throws when a string is not valid UTF-8. Catching that here lets every text overload
// report it as a value instead of an exception.
account_clone_json::Encoded dump(const Json& document) {
  try {
    return document.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Takes the document by value so that a temporary can be passed in and extended; the message, if
// present, becomes the last key.
Json withMessage(Json out, const std::optional<std::string>& message) {
  putOptional(out, "message", message);
  return out;
}

}  // namespace

std::string_view rawValue(AccountDeviceCloneRequestStatus status) { return raw(status, kRequestStatuses); }
std::optional<AccountDeviceCloneRequestStatus> accountDeviceCloneRequestStatus(std::string_view text) {
  return fromRaw(text, kRequestStatuses);
}
std::string_view rawValue(AccountDeviceDatabaseTransferStatus status) { return raw(status, kDatabaseStatuses); }
std::optional<AccountDeviceDatabaseTransferStatus> accountDeviceDatabaseTransferStatus(std::string_view text) {
  return fromRaw(text, kDatabaseStatuses);
}

// The three IDE texts, the payload flag and the two acceptance times may be absent; the other
// fields are required. Times are kept as the strings received and are not parsed or checked, so a
// caller that compares them has to interpret them itself.
Decoded<AccountDeviceCloneRequest> AccountDeviceCloneRequest::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneRequest"));
  AccountDeviceCloneRequest out;
  out.id = TRY(keyed.required("id", decoding::string));
  out.sourceDeviceID = TRY(keyed.required("source_device_id", decoding::string));
  out.targetDeviceID = TRY(keyed.required("target_device_id", decoding::string));
  out.requestedByDeviceID = TRY(keyed.required("requested_by_device_id", decoding::string));
  out.sourceIDEInstanceID = TRY(keyed.required("source_ide_instance_id", decoding::string));
  out.sourceIDETitle = TRY(keyed.optional("source_ide_title", decoding::string));
  out.sourceIDEProduct = TRY(keyed.optional("source_ide_product", decoding::string));
  out.sourceIDEApplicationName = TRY(keyed.optional("source_ide_application_name", decoding::string));
  out.status = TRY(keyed.required("status", decodeRequestStatus));
  out.transferPayloadReady = TRY(keyed.optional("transfer_payload_ready", decoding::boolean));
  out.databaseTransferRequested = TRY(keyed.required("database_transfer_requested", decoding::boolean));
  out.databaseTransferStatus = TRY(keyed.required("database_transfer_status", decodeDatabaseStatus));
  out.sourceAcceptedAt = TRY(keyed.optional("source_accepted_at", decoding::string));
  out.targetAcceptedAt = TRY(keyed.optional("target_accepted_at", decoding::string));
  out.createdAt = TRY(keyed.required("created_at", decoding::string));
  out.updatedAt = TRY(keyed.required("updated_at", decoding::string));
  out.expiresAt = TRY(keyed.required("expires_at", decoding::string));
  return out;
}

// Leaves out ids, titles and times and prints only statuses and flags. A payload flag that was
// never set prints as false, so this text cannot tell the two apart, although the encoded form
// can.
std::string AccountDeviceCloneRequest::description() const {
  return "AccountDeviceCloneRequest(status: " + std::string(rawValue(status)) +
         ", transferPayloadReady: " + truth(transferPayloadReady.value_or(false)) +
         ", databaseTransferRequested: " + truth(databaseTransferRequested) +
         ", databaseTransferStatus: " + std::string(rawValue(databaseTransferStatus)) + ")";
}

Decoded<AccountDeviceCloneRequestCreateRequest> AccountDeviceCloneRequestCreateRequest::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneRequestCreateRequest"));
  AccountDeviceCloneRequestCreateRequest out;
  out.requestedByDeviceID = TRY(keyed.required("requested_by_device_id", decoding::string));
  out.sourceDeviceID = TRY(keyed.required("source_device_id", decoding::string));
  out.targetDeviceID = TRY(keyed.required("target_device_id", decoding::string));
  out.sourceIDEInstanceID = TRY(keyed.required("source_ide_instance_id", decoding::string));
  out.databaseTransferRequested = TRY(keyed.required("database_transfer_requested", decoding::boolean));
  return out;
}

// The ids are fixed text in the literal, so even an empty id prints as redacted; only the database
// flag varies.
std::string AccountDeviceCloneRequestCreateRequest::description() const {
  return "AccountDeviceCloneRequestCreateRequest(requestedByDeviceID: [redacted], sourceDeviceID: [redacted], "
         "targetDeviceID: [redacted], sourceIDEInstanceID: [redacted], databaseTransferRequested: " +
         std::string(truth(databaseTransferRequested)) + ")";
}

Decoded<AccountDeviceCloneRequestDecisionRequest> AccountDeviceCloneRequestDecisionRequest::decode(
    const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneRequestDecisionRequest"));
  AccountDeviceCloneRequestDecisionRequest out;
  out.deviceID = TRY(keyed.required("device_id", decoding::string));
  out.message = TRY(keyed.optional("message", decoding::string));
  return out;
}

std::string AccountDeviceCloneRequestDecisionRequest::description() const {
  return "AccountDeviceCloneRequestDecisionRequest(deviceID: [redacted], message: " + redactedOrNil(message) + ")";
}

Decoded<AccountDeviceCloneDatabaseTransferStatusRequest> AccountDeviceCloneDatabaseTransferStatusRequest::decode(
    const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneDatabaseTransferStatusRequest"));
  AccountDeviceCloneDatabaseTransferStatusRequest out;
  out.deviceID = TRY(keyed.required("device_id", decoding::string));
  out.status = TRY(keyed.required("status", decodeDatabaseStatus));
  out.message = TRY(keyed.optional("message", decoding::string));
  return out;
}

// The status comes from a fixed set of texts and is printed as it is, while the message is free
// text and shows only as present or nil.
std::string AccountDeviceCloneDatabaseTransferStatusRequest::description() const {
  return "AccountDeviceCloneDatabaseTransferStatusRequest(deviceID: [redacted], status: " +
         std::string(rawValue(status)) + ", message: " + redactedOrNil(message) + ")";
}

Decoded<AccountDeviceCloneRequestEnvelope> AccountDeviceCloneRequestEnvelope::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneRequestEnvelope"));
  // A failure inside the initialiser returns from the function at once, so an envelope is never
  // built around a partly read request.
  return AccountDeviceCloneRequestEnvelope{TRY(keyed.required("clone_request", AccountDeviceCloneRequest::decode))};
}

Decoded<AccountDeviceCloneRequestListResponse> AccountDeviceCloneRequestListResponse::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneRequestListResponse"));
  // Wraps the element decoder so that the whole array can be read as one required field.
  const auto requests = [](const json::Value& v) { return decoding::list(v, AccountDeviceCloneRequest::decode); };
  return AccountDeviceCloneRequestListResponse{TRY(keyed.required("clone_requests", requests))};
}

Decoded<AccountDeviceCloneTransferFailRequest> AccountDeviceCloneTransferFailRequest::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneTransferFailRequest"));
  AccountDeviceCloneTransferFailRequest out;
  out.deviceID = TRY(keyed.required("device_id", decoding::string));
  out.message = TRY(keyed.optional("message", decoding::string));
  return out;
}

std::string AccountDeviceCloneTransferFailRequest::description() const {
  return "AccountDeviceCloneTransferFailRequest(deviceID: [redacted], message: " + redactedOrNil(message) + ")";
}

namespace account_clone_json {

Encoded text(const AccountDeviceCloneRequest& request) { return dump(encodeRequest(request)); }

Encoded text(const AccountDeviceCloneRequestCreateRequest& r) {
  // With every element a pair that starts with a string, the library builds an object rather than
  // an array. An element of another shape would turn the whole document into an array.
  return dump(Json{{"requested_by_device_id", r.requestedByDeviceID},
                   {"source_device_id", r.sourceDeviceID},
                   {"target_device_id", r.targetDeviceID},
                   {"source_ide_instance_id", r.sourceIDEInstanceID},
                   {"database_transfer_requested", r.databaseTransferRequested}});
}

Encoded text(const AccountDeviceCloneRequestDecisionRequest& r) {
  return dump(withMessage(Json{{"device_id", r.deviceID}}, r.message));
}

Encoded text(const AccountDeviceCloneDatabaseTransferStatusRequest& r) {
  // For device "a" with status skipped and no message this gives
  // {"device_id":"a","status":"skipped"}; a message would follow the status.
  return dump(withMessage(Json{{"device_id", r.deviceID}, {"status", std::string(rawValue(r.status))}}, r.message));
}

Encoded text(const AccountDeviceCloneRequestEnvelope& envelope) {
  return dump(Json{{"clone_request", encodeRequest(envelope.cloneRequest)}});
}

Encoded text(const AccountDeviceCloneRequestListResponse& list) {
  // Starts as an explicit array so that an empty list is written as {"clone_requests":[]}; a
  // default-constructed value would be written as null.
  Json requests = Json::array();
  for (const auto& request : list.cloneRequests) requests.push_back(encodeRequest(request));
  return dump(Json{{"clone_requests", std::move(requests)}});
}

// Both pairs of braces are needed: the inner one forms the key and value, the outer one the object
// holding them.
Encoded text(const AccountDeviceCloneTransferDeviceRequest& r) { return dump(Json{{"device_id", r.deviceID}}); }

Encoded text(const AccountDeviceCloneTransferFailRequest& r) {
  return dump(withMessage(Json{{"device_id", r.deviceID}}, r.message));
}

}  // namespace account_clone_json

}  // namespace velmora::mac
