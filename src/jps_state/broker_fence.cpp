/*
 * Converts the durable broker fence to and from JSON, compares fences and checks the rules a fence
 * has to meet. One field table drives both writing and reading, while validation is a separate
 * step that neither direction calls, so a caller has to run it itself. Validation works from
 * identity to state: schema and project root, launch identity, socket, bound request, phase,
 * processes, and finally the owned directories. Later checks lean on earlier ones, so their order
 * matters. Paths are compared by component, not as raw text.
 */
#include "jps_state/broker_fence.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "jps_state/broker_fence_json.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_records/build_records_json.hpp"
#include "jps_records/status_records.hpp"
#include "jps_records/status_records_json.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

// Indexed by DurableBrokerPhase, both in wire_name and in the fence's field table, so the order
// has to follow the enum.
constexpr std::array<std::string_view, 6> kPhaseWire = {
    "preloading", "ready", "building", "replacement_preloading", "stopping", "recovery_pending"};
// The request kinds that validation accepts; decoding takes a string here without consulting this
// list.
constexpr std::array<std::string_view, 5> kRequestKinds = {"project_make", "project_rebuild", "application_make",
                                                           "application_make_including_osgi",
                                                           "application_make_including_osgi_no_error_check"};

constexpr auto kOwnership = json::record<DurablePathOwnership>(
    "struct DurablePathOwnership", json::required("path", &DurablePathOwnership::path, kPathCodec),
    json::nullable("device", &DurablePathOwnership::device), json::nullable("inode", &DurablePathOwnership::inode));

using Fence = DurableBrokerFence;
// Encoding and decoding both go through this table. A field added to the struct also needs an
// entry here and a comparison in the handwritten operator==, or it is silently lost on disk or
// ignored when fences are compared.
constexpr auto kFenceFields = json::record<Fence>(
    "struct DurableBrokerFence", json::required("schema_version", &Fence::schema_version),
    json::required("project_root", &Fence::project_root, kPathCodec),
    json::required("application_name", &Fence::application_name),
    json::defaulted("block_build_on_low_memory", &Fence::block_build_on_low_memory),
    json::required("product_build", &Fence::product_build), json::required("capability_id", &Fence::capability_id),
    json::required("jdk_version", &Fence::jdk_version),
    json::required("generation_fingerprint", &Fence::generation_fingerprint),
    json::nullable("request_kind", &Fence::request_kind),
    json::nullable("scope_parameter_fingerprint", &Fence::scope_parameter_fingerprint),
    json::nullable("request_fingerprint", &Fence::request_fingerprint),
    json::required("ide_home", &Fence::ide_home, kPathCodec),
    json::required("java_executable", &Fence::java_executable, kPathCodec),
    json::required("broker_socket", &Fence::broker_socket, kOwnership),
    json::required("broker", &Fence::broker, kProcessIdentityFields),
    json::nullable("controller", &Fence::controller, kProcessIdentityFields),
    json::nullable("builder", &Fence::builder, kProcessIdentityFields),
    json::nullable("session_id", &Fence::session_id),
    json::required("phase", &Fence::phase, json::spellings<DurableBrokerPhase>(kPhaseWire)),
    json::required("request_write_state", &Fence::request_write_state,
                   json::spellings<JpsRequestWriteState>(kRequestWriteStateNames)),
    json::required("fs_needs_rescan", &Fence::fs_needs_rescan),
    json::required("fs_event_ordinal", &Fence::fs_event_ordinal),
    json::required("compile_server", &Fence::compile_server, kOwnership),
    json::required("output_roots", &Fence::output_roots, json::list_of(kOwnership)));

VelmoraError fence_error(std::string_view text) { return VelmoraError::message(std::string(text)); }

// True for exactly 64 hexadecimal digits in either case; an empty optional is false. A plain
// string such as generation_fingerprint converts to the optional parameter. The cast is needed
// because isxdigit is undefined for negative char values.
bool is_hex64(const std::optional<std::string>& text) {
  return text && text->size() == 64 &&
         std::ranges::all_of(*text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// U+0000 to U+001F and U+007F to U+009F.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In UTF-8, U+0080 to U+009F are the byte C2 followed by 80 to 9F. The lead byte has to be
    // checked too: C2 85 is the control U+0085, but C3 85 is the letter U+00C5.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Splits a path into comparable names, dropping "." and the empty part a trailing slash leaves:
// "/a/./b/" gives "/", "a", "b". A ".." stays in the list, and nothing is looked up on the file
// system.
std::vector<std::string> parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    out.push_back(name);
  }
  return out;
}

bool plain_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  return std::ranges::none_of(parts(path), [](const std::string& name) { return name == ".."; });
}

// Compares whole components, so "/p/outer" is not under "/p/out", as a text prefix test would
// claim. A path counts as under itself. The size test comes first because std::equal reads as many
// elements of p as r has.
bool under(const fs::path& path, const fs::path& root) {
  const auto p = parts(path);
  const auto r = parts(root);
  return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

}  // namespace

bool DurablePathOwnership::operator==(const DurablePathOwnership& other) const {
  return same_path_components(path, other.path) && device == other.device && inode == other.inode;
}

// Written out because the paths go through same_path_components, which a defaulted comparison
// would not use. The ownership members apply the same rule through their own operator==.
bool DurableBrokerFence::operator==(const DurableBrokerFence& other) const {
  return schema_version == other.schema_version && same_path_components(project_root, other.project_root) &&
         application_name == other.application_name && block_build_on_low_memory == other.block_build_on_low_memory &&
         product_build == other.product_build && capability_id == other.capability_id &&
         jdk_version == other.jdk_version && generation_fingerprint == other.generation_fingerprint &&
         request_kind == other.request_kind && scope_parameter_fingerprint == other.scope_parameter_fingerprint &&
         request_fingerprint == other.request_fingerprint && same_path_components(ide_home, other.ide_home) &&
         same_path_components(java_executable, other.java_executable) && broker_socket == other.broker_socket &&
         broker == other.broker && controller == other.controller && builder == other.builder &&
         session_id == other.session_id && phase == other.phase && request_write_state == other.request_write_state &&
         fs_needs_rescan == other.fs_needs_rescan && fs_event_ordinal == other.fs_event_ordinal &&
         compile_server == other.compile_server && output_roots == other.output_roots;
}

std::string_view wire_name(DurableBrokerPhase phase) noexcept { return kPhaseWire[static_cast<std::size_t>(phase)]; }

// Spells the phase like its enumerator, where wire_name gives the JSON form: "RecoveryPending"
// against "recovery_pending". This table follows the enum's order as well.
std::string_view diagnostic_name(DurableBrokerPhase phase) noexcept {
  static constexpr std::array<std::string_view, 6> kNames = {
      "Preloading", "Ready", "Building", "ReplacementPreloading", "Stopping", "RecoveryPending"};
  return kNames[static_cast<std::size_t>(phase)];
}

// Needs a nonzero PID and an instance id of 1 to 256 bytes without control characters. It checks
// form only and does not ask whether the process is running.
Status validate_durable_process_identity(const DurableProcessIdentity& identity, std::string_view label) {
  if (identity.pid == 0 || identity.process_instance_id.empty() || identity.process_instance_id.size() > 256 ||
      has_control(identity.process_instance_id)) {
    return fence_error("durable " + std::string(label) + " process identity is malformed");
  }
  return ok();
}

Status validate_durable_broker_fence(const DurableBrokerFence& fence, const fs::path& expected_root) {
  using Phase = DurableBrokerPhase;
  using Write = JpsRequestWriteState;
  if (fence.schema_version != kFenceSchema) return fence_error("durable broker fence schema is unsupported");
  // The expected root is resolved first, and a failure to resolve it is returned as it is. The
  // resolved root is also the base for the compile-server and output checks below.
  const fs::path root = TRY(canonical_directory(expected_root, "fence project root"));
  if (!same_path_components(fence.project_root, root)) {
    return fence_error("durable broker fence project identity does not match");
  }
  // Trimming serves only to refuse a blank name; the 256-byte limit and the control character
  // check apply to the name as stored.
  const std::string_view app = text::trim(fence.application_name);
  const bool launch_ok = !app.empty() && fence.application_name.size() <= 256 && !has_control(fence.application_name) &&
                         !fence.product_build.empty() && fence.capability_id == kTerminalCapability &&
                         !fence.jdk_version.empty() && fence.jdk_version.size() <= 64 &&
                         !has_control(fence.jdk_version) && is_hex64(fence.generation_fingerprint) &&
                         fence.ide_home.is_absolute() && fence.java_executable.is_absolute();
  if (!launch_ok) return fence_error("durable broker fence launch identity is malformed");
  // Device 0 is accepted as long as it is present, while inode 0 is refused.
  if (!plain_absolute(fence.broker_socket.path) || !fence.broker_socket.device || !fence.broker_socket.inode ||
      *fence.broker_socket.inode == 0) {
    return fence_error("durable broker fence socket identity is malformed");
  }
  // The three request fields are present together or not at all. A count of 1 or 2 fails at once,
  // and request_kind is dereferenced only when the count is 3, so it holds a value by then.
  const int request_fields = int(fence.request_kind.has_value()) + int(fence.scope_parameter_fingerprint.has_value()) +
                             int(fence.request_fingerprint.has_value());
  if (request_fields == 1 || request_fields == 2 ||
      (request_fields == 3 &&
       (std::ranges::find(kRequestKinds, std::string_view(*fence.request_kind)) == kRequestKinds.end() ||
        !is_hex64(fence.scope_parameter_fingerprint) || !is_hex64(fence.request_fingerprint)))) {
    return fence_error("durable broker fence request identity is malformed");
  }
  // Partial identities are already refused, so a nonzero count here means all three fields are
  // present.
  if (fence.request_write_state != Write::NotAttempted && request_fields == 0) {
    return fence_error("durable broker fence attempted-request identity is incomplete");
  }
  // Together with the next check this ties the phase to the write state: Building needs an
  // attempt, while Preloading, Ready and ReplacementPreloading must have none. Stopping and
  // RecoveryPending allow either, since neither check names them.
  if (fence.phase == Phase::Building && fence.request_write_state == Write::NotAttempted) {
    return fence_error("durable broker fence building phase has no request-write attempt");
  }
  if ((fence.phase == Phase::Preloading || fence.phase == Phase::Ready ||
       fence.phase == Phase::ReplacementPreloading) &&
      fence.request_write_state != Write::NotAttempted) {
    return fence_error("durable broker fence inactive build phase retains a request-write attempt");
  }
  TRY(validate_durable_process_identity(fence.broker, "broker"));
  if (fence.controller) TRY(validate_durable_process_identity(*fence.controller, "controller"));
  if (fence.builder) TRY(validate_durable_process_identity(*fence.builder, "BuildMain"));
  // Seeded with the broker's PID, so a child that repeats it fails like two children sharing one.
  // With broker 100, controller 200 and builder 200, the second insert of 200 reports false and
  // the fence is refused.
  std::set<std::uint32_t> pids{fence.broker.pid};
  for (const auto* child : {&fence.controller, &fence.builder}) {
    if (*child && !pids.insert((*child)->pid).second) return fence_error("durable broker fence repeats a process PID");
  }
  if (fence.session_id && !looks_like_uuid(*fence.session_id)) {
    return fence_error("durable broker fence session identity is malformed");
  }
  // Between 1 and 64 roots, which also keeps the linear duplicate search below short.
  if (fence.output_roots.empty() || fence.output_roots.size() > 64) {
    return fence_error("durable broker fence output ownership is incomplete");
  }
  // The directory is fixed relative to the resolved project root, and its device and inode must
  // both be known, unlike those of an output root.
  if (!same_path_components(fence.compile_server.path, root / ".idea/settings/system/compile-server") ||
      !fence.compile_server.device || !fence.compile_server.inode) {
    return fence_error("durable broker fence compile-server ownership is invalid");
  }
  std::vector<std::vector<std::string>> seen;
  for (const DurablePathOwnership& output : fence.output_roots) {
    const auto key = parts(output.path);
    // Device and inode are either both recorded or both absent. Duplicates are found by component,
    // so "/p/out" and "/p/./out/" count as the same root.
    if (!output.path.is_absolute() || !under(output.path, root) ||
        output.device.has_value() != output.inode.has_value() || std::ranges::find(seen, key) != seen.end()) {
      return fence_error("durable broker fence output ownership is malformed");
    }
    seen.push_back(key);
  }
  // These two phases need the full set: request identity, controller, builder and session. The
  // other phases may lack a child or the session, but whatever is present has already passed its
  // own check above.
  if ((fence.phase == Phase::Ready || fence.phase == Phase::Building) &&
      (request_fields != 3 || !fence.controller || !fence.builder || !fence.session_id)) {
    return fence_error("durable broker fence ready/building child identity is incomplete");
  }
  return ok();
}

Result<std::string> encode_durable_broker_fence(const DurableBrokerFence& fence) {
  // All paths are checked before anything is written, so one that is not UTF-8 gives an error
  // instead of reaching the JSON writer.
  bool paths_ok = is_utf8_path(fence.project_root) && is_utf8_path(fence.ide_home) &&
                  is_utf8_path(fence.java_executable) && is_utf8_path(fence.broker_socket.path) &&
                  is_utf8_path(fence.compile_server.path);
  for (const auto& output : fence.output_roots) paths_ok = paths_ok && is_utf8_path(output.path);
  if (!paths_ok) return fence_error(kInvalidUtf8Path);
  return json::dump_exact(kFenceFields.write(fence), false);
}

// Success means the text had the expected fields and types. Rules between fields, such as phase
// against write state, are left to validate_durable_broker_fence.
Result<DurableBrokerFence> decode_durable_broker_fence(std::string_view text) {
  return json::read_document(text, [](const json::Value& value) { return kFenceFields.read(value); });
}

}  // namespace velmora::headless_jps
