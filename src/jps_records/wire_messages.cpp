/*
 * Translates broker requests and responses between their C++ variants and one JSON object whose
 * tag member names the alternative. Encoding takes the tag from the variant's index and then adds
 * that alternative's members; decoding finds the tag's position first and lets it choose which
 * members to read. The tag tables tie the two directions together, so their order has to follow
 * the variant declarations. Probe and observation texts are parsed on the way out and dumped again
 * on the way in, which nests them as objects instead of quoted strings.
 */
#include "jps_records/wire_messages.hpp"

#include <array>

#include "jps_records/build_records_json.hpp"
#include "jps_records/status_records_json.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velmora::headless_jps {

namespace {

// The position of a tag is the index of its alternative in BrokerWireRequest::body: "stop" is
// entry 2 and Stop is alternative 2. The case numbers in read_request rely on the same order, so a
// new command has to be added in all three places.
constexpr std::array<std::string_view, 5> kRequestTags = {"status", "build", "stop", "observe_resident_memory",
                                                          "yield_memory"};
// Same rule as the request tags, with BrokerWireResponse::body and the cases in read_response.
constexpr std::array<std::string_view, 6> kResponseTags = {
    "resident_memory", "status", "build", "build_admission_waiting", "build_admission_closed", "error"};
// Indexed by the value of RestartCheckpointDisposition, so entry 1 spells
// PreserveAfterCleanRelease.
constexpr std::array<std::string_view, 2> kCheckpointDispositionNames = {"invalidate", "preserve_after_clean_release"};

// Rebuilds a parsed value recursively in the type the writer takes. Signed, unsigned and floating
// numbers keep separate cases, so a large unsigned integer is not forced through a signed or
// floating type. Objects leave the switch and are built below it.
json::OrderedJson to_ordered(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::null:
      return nullptr;
    case json::Value::Kind::boolean:
      return value.boolean();
    case json::Value::Kind::signed_integer:
      return value.signed_integer();
    case json::Value::Kind::unsigned_integer:
      return value.unsigned_integer();
    case json::Value::Kind::floating:
      return value.floating();
    case json::Value::Kind::string:
      return value.string();
    case json::Value::Kind::array: {
      json::OrderedJson out = json::OrderedJson::array();
      for (const json::Value& item : value.items()) out.push_back(to_ordered(item));
      return out;
    }
    case json::Value::Kind::object:
      break;
  }
  json::OrderedJson out = json::OrderedJson::object();
  for (const json::Member& member : value.members()) out[member.key] = to_ordered(member.value);
  return out;
}

// A required member of the chosen variant.
Result<const json::Value*> member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  if (found == nullptr) return json::missing_field(object, key);
  return found;
}

// Checks only that the value is an object and keeps it as compact text; the members inside are not
// examined here. The argument what names the expected type in the error.
Result<std::string> object_text(const json::Value& value, std::string_view what) {
  if (!value.is_object()) return json::invalid_type(value, what);
  return json::dump(to_ordered(value), false);
}

// Returns the tag's position in tags. The checks run from the outside in, so a value that is not
// an object is reported before a missing tag, and a tag of the wrong type before an unknown one.
Result<std::size_t> tag_of(const json::Value& value, std::string_view key, std::string_view what,
                           std::span<const std::string_view> tags) {
  if (!value.is_object()) return json::invalid_type(value, what);
  const json::Value* tag = TRY(member(value, key));
  if (tag->kind() != json::Value::Kind::string) return json::invalid_type(*tag, "variant identifier");
  return json::read_variant(*tag, tags);
}

Result<BrokerWireRequest> read_request(const json::Value& value) {
  const std::size_t index = TRY(tag_of(value, "command", "internally tagged enum BrokerWireRequest", kRequestTags));
  BrokerWireRequest request;
  // Both are read ahead of the command's own members, so a build request lacking token and request
  // fails on token. The protocol text is stored as received, without a comparison to
  // kBrokerProtocol.
  request.protocol = TRY(json::read_string(*TRY(member(value, "protocol"))));
  request.token = TRY(json::read_string(*TRY(member(value, "token"))));
  switch (index) {
    case 0:
      request.body = BrokerWireRequest::Status{};
      break;
    case 1:
      request.body = BrokerWireRequest::Build{TRY(decode_build_request(*TRY(member(value, "request"))))};
      break;
    case 2: {
      BrokerWireRequest::Stop stop;
      // An absent member leaves the default, Invalidate. A present one must match a listed name,
      // whose position becomes the enum value.
      if (const json::Value* disposition = value.find("checkpoint_disposition")) {
        stop.checkpoint_disposition = static_cast<RestartCheckpointDisposition>(
            TRY(json::read_variant(*disposition, kCheckpointDispositionNames)));
      }
      request.body = stop;
      break;
    }
    case 3:
      request.body =
          BrokerWireRequest::ObserveResidentMemory{TRY(object_text(*TRY(member(value, "probe")), "struct Request"))};
      break;
    // Only index 4, "yield_memory", arrives here, because the table has five tags.
    default:
      request.body = BrokerWireRequest::YieldMemory{};
      break;
  }
  return request;
}

// Absent and null both give an empty optional; another value has to read as an unsigned 64-bit
// integer or the whole decode fails.
Result<std::optional<std::uint64_t>> optional_u64(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  if (found == nullptr || found->is_null()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(TRY(json::read_u64(*found)));
}

Result<BrokerWireResponse> read_response(const json::Value& value) {
  const std::size_t index = TRY(tag_of(value, "response", "internally tagged enum BrokerWireResponse", kResponseTags));
  BrokerWireResponse response;
  switch (index) {
    case 0:
      response.body =
          BrokerWireResponse::ResidentMemory{TRY(object_text(*TRY(member(value, "observation")), "struct Response"))};
      break;
    case 1:
      response.body = BrokerWireResponse::Status{TRY(decode_status(*TRY(member(value, "status"))))};
      break;
    case 2:
      response.body = BrokerWireResponse::Build{TRY(decode_build_outcome(*TRY(member(value, "outcome"))))};
      break;
    case 3: {
      BrokerWireResponse::BuildAdmissionWaiting waiting;
      waiting.reason = TRY(json::read_string(*TRY(member(value, "reason"))));
      waiting.operating_physical_mebibytes = TRY(optional_u64(value, "operating_physical_mebibytes"));
      response.body = std::move(waiting);
      break;
    }
    case 4:
      response.body = BrokerWireResponse::BuildAdmissionClosed{TRY(json::read_string(*TRY(member(value, "reason"))))};
      break;
    // Index 5, "error". Both members are required, so the struct's default of true for
    // request_delivered never fills in for a missing one.
    default: {
      BrokerWireResponse::Error error;
      error.reason = TRY(json::read_string(*TRY(member(value, "reason"))));
      error.request_delivered = TRY(json::read_bool(*TRY(member(value, "request_delivered"))));
      response.body = std::move(error);
      break;
    }
  }
  return response;
}

// Parsing the stored text lets it go out as a nested object; text that does not parse makes the
// encoding fail.
Result<json::OrderedJson> embedded(std::string_view text) {
  const json::Value value = TRY(json::parse(text));
  return to_ordered(value);
}

}  // namespace

std::string_view request_tag(const BrokerWireRequest& request) noexcept { return kRequestTags[request.body.index()]; }
std::string_view response_tag(const BrokerWireResponse& response) noexcept {
  return kResponseTags[response.body.index()];
}

Result<std::string> encode_broker_wire_request(const BrokerWireRequest& request) {
  json::OrderedJson out = json::OrderedJson::object();
  out["command"] = request_tag(request);
  out["protocol"] = request.protocol;
  out["token"] = request.token;
  // Status and YieldMemory match no branch, since they carry nothing beyond the tag, protocol and
  // token.
  if (const auto* build = std::get_if<BrokerWireRequest::Build>(&request.body)) {
    auto value = build_request_to_json(build->request);
    // A build request that cannot be converted is reported with the fixed path message.
    if (!value) return VelmoraError::message(std::string(kInvalidUtf8Path));
    out["request"] = std::move(*value);
  } else if (const auto* stop = std::get_if<BrokerWireRequest::Stop>(&request.body)) {
    out["checkpoint_disposition"] = kCheckpointDispositionNames[static_cast<std::size_t>(stop->checkpoint_disposition)];
  } else if (const auto* probe = std::get_if<BrokerWireRequest::ObserveResidentMemory>(&request.body)) {
    out["probe"] = TRY(embedded(probe->probe_json));
  }
  return json::dump_exact(out, false);
}

Result<BrokerWireRequest> decode_broker_wire_request(std::string_view line) {
  return json::read_document(line, read_request);
}

Result<std::string> encode_broker_wire_response_json(const BrokerWireResponse& response) {
  json::OrderedJson out = json::OrderedJson::object();
  out["response"] = response_tag(response);
  // The lambda returns a Status so that a TRY inside it can stop the visit; the outer TRY then
  // passes that failure to the caller.
  TRY(std::visit(
      [&out](const auto& body) -> Status {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, BrokerWireResponse::ResidentMemory>) {
          out["observation"] = TRY(embedded(body.observation_json));
        } else if constexpr (std::is_same_v<Body, BrokerWireResponse::Status>) {
          // status_to_json is used as a plain value with no failure to test, so the paths have to
          // be checked before the call.
          if (!status_paths_are_utf8(body.status)) return VelmoraError::message(std::string(kInvalidUtf8Path));
          out["status"] = status_to_json(body.status);
        } else if constexpr (std::is_same_v<Body, BrokerWireResponse::Build>) {
          out["outcome"] = build_outcome_to_json(body.outcome);
        } else if constexpr (std::is_same_v<Body, BrokerWireResponse::BuildAdmissionWaiting>) {
          out["reason"] = body.reason;
          // An unknown amount is written as null, not left out; optional_u64 turns it back into an
          // empty optional.
          out["operating_physical_mebibytes"] = body.operating_physical_mebibytes
                                                    ? json::OrderedJson(*body.operating_physical_mebibytes)
                                                    : json::OrderedJson(nullptr);
        } else if constexpr (std::is_same_v<Body, BrokerWireResponse::BuildAdmissionClosed>) {
          // The final else serves Error, the one alternative not named above it.
          out["reason"] = body.reason;
        } else {
          out["reason"] = body.reason;
          out["request_delivered"] = body.request_delivered;
        }
        return ok();
      },
      response.body));
  return json::dump_exact(out, false);
}

Result<BrokerWireResponse> decode_broker_wire_response(std::string_view line) {
  return json::read_document(line, read_response);
}

}  // namespace velmora::headless_jps
