/*
 * Writes and reads one durable fence record as a private file, moving between the decoded fence,
 * its encoded bytes and the file's device and inode. Writing validates, encodes and bounds the
 * record before a conditional replace; reading goes the other way and validates last. A snapshot's
 * bytes and identity have the same shape as the expected state a later write takes, which lets a
 * caller tie a replacement to what it read.
 */
#include "headless_jps/fence_file.hpp"

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFenceLabel = "durable headless JPS broker fence";

VelmoraError fence_file_error(std::string text) { return VelmoraError::message(std::move(text)); }

// A bare file name has an empty parent, and the root directory is its own parent; both are refused
// because the file calls need a separate parent directory.
bool has_parent(const fs::path& path) { return path.has_parent_path() && path.parent_path() != path; }

}  // namespace

Result<PrivatePathIdentity> persist_durable_broker_fence(const fs::path& fence_path, const DurableBrokerFence& fence,
                                                         const std::optional<FenceFileState>& expected) {
  // No separate root is passed in here, so the fence is checked against its own project_root; the
  // read path checks against the caller's expected_root.
  TRY(validate_durable_broker_fence(fence, fence.project_root));
  const auto encoded = encode_durable_broker_fence(fence);
  if (!encoded) return fence_file_error("cannot encode durable broker fence: " + encoded.error().text());
  // Reading uses this same limit, so a longer record is refused before it can replace a readable
  // one.
  if (encoded->size() > kFenceByteLimit) return fence_file_error("durable broker fence exceeds its safety bound");
  if (!has_parent(fence_path)) return fence_file_error("durable broker fence path has no private parent");
  // Without an expected state, prior stays empty and is passed on that way; otherwise it carries
  // both the earlier bytes and the file identity.
  std::optional<confined_fs::ExpectedPrivateFile> prior;
  if (expected) {
    prior = confined_fs::ExpectedPrivateFile{
        expected->bytes, {static_cast<std::int64_t>(expected->identity.device), expected->identity.inode}};
  }
  const auto committed = confined_fs::compare_replace_private_with_identity_hooks(
      fence_path.parent_path(), fence_path, prior, *encoded, kFenceByteLimit, kFenceLabel);
  if (!committed) return fence_file_error(committed.error().text());
  return PrivatePathIdentity{static_cast<std::uint64_t>(committed->device), committed->inode};
}

Result<std::optional<DurableBrokerFenceSnapshot>> read_durable_broker_fence_snapshot(const fs::path& fence_path,
                                                                                     const fs::path& expected_root) {
  if (!has_parent(fence_path)) return fence_file_error("durable broker fence path has no private parent");
  const auto read = confined_fs::read_optional_private_trusted_parent_snapshot(fence_path.parent_path(), fence_path,
                                                                               kFenceByteLimit, kFenceLabel);
  if (!read) return fence_file_error(read.error().text());
  // A missing file is a success with an empty optional, so callers must tell it apart from an
  // error.
  if (!*read) return std::optional<DurableBrokerFenceSnapshot>{};
  auto decoded = decode_durable_broker_fence((*read)->bytes);
  if (!decoded) return fence_file_error("durable broker fence is malformed: " + decoded.error().text());
  TRY(validate_durable_broker_fence(*decoded, expected_root));
  // The raw bytes are moved out only now, after decoding has finished with them.
  return std::optional<DurableBrokerFenceSnapshot>(DurableBrokerFenceSnapshot{
      std::move(*decoded),
      {std::move((*read)->bytes), {static_cast<std::uint64_t>((*read)->identity.device), (*read)->identity.inode}}});
}

Result<std::optional<ReadDurableBrokerFence>> read_durable_broker_fence(const fs::path& fence_path,
                                                                        const fs::path& expected_root) {
  auto snapshot = TRY(read_durable_broker_fence_snapshot(fence_path, expected_root));
  if (!snapshot) return std::optional<ReadDurableBrokerFence>{};
  return std::optional<ReadDurableBrokerFence>(
      ReadDurableBrokerFence{std::move(snapshot->fence), snapshot->file.identity});
}

}  // namespace velmora::headless_jps
