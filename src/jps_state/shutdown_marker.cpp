/*
 * Creates, reads, checks and removes the JSON file that marks a broker shutdown as begun but not
 * finished. Validation ties a marker to one project root and one set of broker paths, and runs
 * both before a write and after a read. A write returns the exact bytes and the device and inode
 * of the file, and removal demands them back, so a file put there by someone else is not deleted
 * in its place. ShutdownMarkerInstallation holds that pair between install and clear, while
 * recovery takes it from a fresh read.
 */
#include "jps_state/shutdown_marker.hpp"

#include <algorithm>
#include <cctype>

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "jps_state/broker_fence_json.hpp"
#include "jps_records/status_records_json.hpp"
#include "json/fields.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabel = "durable headless JPS shutdown marker";
constexpr std::string_view kUnbound = "durable broker shutdown marker is not bound to this project generation";

using Marker = DurableBrokerShutdownMarker;
// The one description drives both the reader and the encoder, so a change here alters what is
// accepted from disk as well as what is written.
constexpr auto kMarkerFields = json::strict(json::record<Marker>(
    "struct DurableBrokerShutdownMarker", json::required("schema_version", &Marker::schema_version),
    json::required("project_root", &Marker::project_root, kPathCodec),
    json::required("application_name", &Marker::application_name),
    json::required("generation_fingerprint", &Marker::generation_fingerprint),
    json::required("broker", &Marker::broker, kProcessIdentityFields),
    json::required("fence_path", &Marker::fence_path, kPathCodec),
    json::required("checkpoint_path", &Marker::checkpoint_path, kPathCodec)));

VelmoraError fail(std::string_view text) { return VelmoraError::message(std::string(text)); }

// Every code point at least U+0020 and outside U+007F to U+009F.
bool printable(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of a multi-byte UTF-8 sequence are all 0x80 or above, so this test can only hit real
    // ASCII control characters.
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are encoded as C2 followed by 80 to 9F. C2 85 is therefore refused, while
    // C2 A0, the no-break space, passes.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

}  // namespace

// The values are matched to the struct's members by position. Swapping two of the same type, such
// as the fence and checkpoint paths, would still compile and only fail later in validation.
DurableBrokerShutdownMarker shutdown_marker_for(const DurableBrokerFence& fence, const BrokerPaths& paths) {
  return {std::string(kShutdownMarkerSchema),
          fence.project_root,
          fence.application_name,
          fence.generation_fingerprint,
          fence.broker,
          paths.fence_path,
          paths.checkpoint_path};
}

Status validate_durable_broker_shutdown_marker(const DurableBrokerShutdownMarker& marker, const BrokerPaths& paths,
                                               const fs::path& project_root) {
  // The marker must hold the root in the form canonical_directory returns; the caller's own
  // spelling of the path is not what is compared.
  const fs::path root = TRY(canonical_directory(project_root, "shutdown marker project root"));
  // Exactly 64 hexadecimal digits, in either case. The cast is needed because isxdigit is
  // undefined for negative char values.
  const bool fingerprint_ok =
      marker.generation_fingerprint.size() == 64 && std::ranges::all_of(marker.generation_fingerprint, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      });
  // The 256 limit counts bytes of the untrimmed name, so 128 two-byte letters just fit. A name
  // made only of blanks is refused. Each failed condition gives the same message, which does not
  // tell which one it was.
  const bool bound = marker.schema_version == kShutdownMarkerSchema && marker.project_root == root &&
                     !text::trim(marker.application_name).empty() && marker.application_name.size() <= 256 &&
                     printable(marker.application_name) && fingerprint_ok && marker.fence_path == paths.fence_path &&
                     marker.checkpoint_path == paths.checkpoint_path;
  if (!bound) return fail(kUnbound);
  return validate_durable_process_identity(marker.broker, "shutdown marker broker");
}

Result<std::optional<ReadShutdownMarker>> read_durable_broker_shutdown_marker(const BrokerPaths& paths,
                                                                              const fs::path& project_root) {
  const auto read = confined_fs::read_optional_private_trusted_parent_snapshot(
      paths.state_directory, paths.shutdown_marker_path, kShutdownMarkerByteLimit, kLabel);
  if (!read) return fail(read.error().text());
  // A missing file is a success with an empty optional, which callers must keep apart from the
  // errors for an unreadable, malformed or unbound marker.
  if (!*read) return std::optional<ReadShutdownMarker>{};
  auto marker = json::read_document((*read)->bytes, [](const json::Value& value) { return kMarkerFields.read(value); });
  if (!marker) return fail("durable broker shutdown marker is malformed: " + marker.error().text());
  TRY(validate_durable_broker_shutdown_marker(*marker, paths, project_root));
  // Bytes and identity come from the same snapshot, so together they describe one file and can be
  // handed to the removal as they are.
  return std::optional<ReadShutdownMarker>(ReadShutdownMarker{
      std::move(*marker),
      {std::move((*read)->bytes), {static_cast<std::uint64_t>((*read)->identity.device), (*read)->identity.inode}}});
}

Result<std::string> encode_durable_broker_shutdown_marker(const DurableBrokerShutdownMarker& marker) {
  auto encoded = json::dump_exact(kMarkerFields.write(marker), false);
  if (!encoded) return fail("cannot encode durable broker shutdown marker: " + encoded.error().text());
  return std::move(*encoded);
}

Result<FenceFileState> write_durable_broker_shutdown_marker(const DurableBrokerShutdownMarker& marker,
                                                            const BrokerPaths& paths, const fs::path& project_root) {
  TRY(validate_durable_broker_shutdown_marker(marker, paths, project_root));
  const auto encoded = encode_durable_broker_shutdown_marker(marker);
  if (!encoded) return encoded.error();
  // The reader applies the same limit, so a marker that passes here is not too large to be read
  // back.
  if (encoded->size() > kShutdownMarkerByteLimit) {
    return fail("durable broker shutdown marker exceeds its safety bound");
  }
  // The nullopt stands for the expected old contents, meaning no file: a marker already present
  // makes the write fail instead of being overwritten.
  const auto committed = confined_fs::compare_replace_private_with_identity_hooks(
      paths.state_directory, paths.shutdown_marker_path, std::nullopt, *encoded, kShutdownMarkerByteLimit, kLabel);
  if (!committed) return fail(committed.error().text());
  return FenceFileState{*encoded, {static_cast<std::uint64_t>(committed->device), committed->inode}};
}

Status remove_durable_broker_shutdown_marker(const BrokerPaths& paths, const FenceFileState& expected) {
  // Undoes the cast made when the identity was stored; the device number makes the round trip
  // through 64 bits unchanged.
  const confined_fs::FileIdentity identity{static_cast<std::int64_t>(expected.identity.device),
                                           expected.identity.inode};
  // Both the old bytes and the identity must match, and the nullopt after them, in place of new
  // contents, turns the replacement into a removal.
  const auto removed = confined_fs::compare_replace_with_identity_and_cleanup_hook(
      paths.state_directory, paths.shutdown_marker_path, std::string_view(expected.bytes), identity, std::nullopt,
      kShutdownMarkerByteLimit, true, "settled durable headless JPS shutdown marker", nullptr, nullptr);
  if (!removed) return fail(removed.error().text());
  return ok();
}

Result<bool> recover_incomplete_broker_shutdown_marker(const BrokerPaths& paths, const fs::path& project_root) {
  const auto marker = TRY(read_durable_broker_shutdown_marker(paths, project_root));
  if (!marker) return false;
  // The checkpoint comes before the marker. If this step fails the marker stays on disk, and the
  // next recovery starts again from the same state.
  TRY(invalidate_durable_restart_checkpoint_path(paths, project_root));
  TRY(remove_durable_broker_shutdown_marker(paths, marker->file));
  return true;
}

Status ShutdownMarkerInstallation::install(DurableBrokerFenceHandle& fence) {
  const DurableBrokerFence snapshot = TRY(fence.snapshot());
  // One object covers one marker at a time; a second install needs a successful clear in between.
  if (bytes_ || identity_) return fail("durable broker shutdown marker is already installed");
  if (snapshot.project_root != project_root_) return fail("durable broker shutdown marker project identity changed");
  FenceFileState written =
      TRY(write_durable_broker_shutdown_marker(shutdown_marker_for(snapshot, paths_), paths_, project_root_));
  // Reached only once the write has succeeded, so a failed install leaves the object empty and
  // clear will refuse to run.
  bytes_ = std::move(written.bytes);
  identity_ = written.identity;
  return ok();
}

Status ShutdownMarkerInstallation::clear() {
  if (!bytes_) return fail("durable broker shutdown marker bytes are unavailable");
  if (!identity_) return fail("durable broker shutdown marker identity is unavailable");
  TRY(remove_durable_broker_shutdown_marker(paths_, FenceFileState{*bytes_, *identity_}));
  // Forgotten only after the removal succeeded. After a failure both values remain, so clear can
  // be called again.
  bytes_.reset();
  identity_.reset();
  return ok();
}

Status invalidate_durable_restart_checkpoint_path(const BrokerPaths&, const fs::path&) { return ok(); }

}  // namespace velmora::headless_jps
