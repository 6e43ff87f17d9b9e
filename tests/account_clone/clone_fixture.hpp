#pragma once
// What the account clone tests share: devices made by init-device in state directories of their
// own (canonical lower-case UUID ids), a project tree with nested folders, an empty file and a file
// across the 1 MiB chunk boundary, the records prepare returns turned into what the app downloads,
// and a tree comparison.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "account_clone/apply.hpp"
#include "account_clone/clone_records.hpp"
#include "account_clone/prepare.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"
#include "transfer/init_device.hpp"

namespace velmora::transfer::clone_test {

namespace fs = std::filesystem;

inline std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

struct CloneDevice {
  fs::path state;
  InitDeviceResponse identity;

  CloneDevice(const fs::path& root, std::string_view name, std::string_view id)
      : state(root / name), identity(*init_device(state, std::string(id), false)) {}
};

inline constexpr std::string_view kSourceId = "0c8a7d2e-5b1f-4c3a-9e6d-1f2a3b4c5d6e";
inline constexpr std::string_view kTargetId = "7e6d5c4b-3a29-4816-a7f5-e4d3c2b1a098";
inline constexpr std::string_view kThirdId = "a1b2c3d4-e5f6-4789-8abc-def012345678";
inline constexpr std::string_view kRequestId = "clone-request-3f9a";

// A project the clone source check accepts; `large` adds 1 MiB + 3 bytes of noise across the
// chunk boundary (the tests that only need a tree keep it small).
inline void make_project(const fs::path& root, bool large = false) {
  testing::write_file_creating_parents(root / "modules/configuration/product.properties", "product=claims\n");
  testing::write_file_creating_parents(root / "modules/configuration/config/a/b/deep.xml", "<deep/>\n");
  testing::write_file_creating_parents(root / "src/Main.gs", "print(\"hi\")\n");
  testing::write_file_creating_parents(root / "empty.txt", "");
  fs::create_directories(root / "emptydir");
  if (large) testing::write_file(root / "noise.bin", pseudo_random_bytes((1 << 20) + 3, 7));
}

inline std::map<std::string, std::string> tree_of(const fs::path& root) { return testing::file_tree(root); }

struct Devices {
  testing::TempDir dir;
  CloneDevice source{dir.path(), "S", kSourceId};
  CloneDevice target{dir.path(), "T", kTargetId};
  fs::path project = dir / "Claims Center";
  fs::path destination = dir / "dest";

  explicit Devices(bool large = false) {
    make_project(project, large);
    fs::create_directories(destination);
  }

  PrepareClonePayloadRequest prepare_request(std::optional<fs::path> cancel_file = std::nullopt) const {
    PrepareClonePayloadRequest request;
    request.state_dir = source.state;
    request.project_root = project;
    request.target_encryption_public_key = target.identity.encryption_public_key;
    request.clone_request_id = std::string(kRequestId);
    request.source_account_device_id = std::string(kSourceId);
    request.target_account_device_id = std::string(kTargetId);
    request.source_ide_instance_id = "ide-instance-1";
    request.cancel_file = std::move(cancel_file);
    return request;
  }

  ApplyCloneRequestValues apply_values(const CloneDevice& on) const {
    ApplyCloneRequestValues values;
    values.state_dir = on.state;
    values.destination_root = destination;
    values.clone_request_id = std::string(kRequestId);
    values.source_account_device_id = std::string(kSourceId);
    values.target_account_device_id = on.identity.device_id;
    values.expected_source_signing_public_key = source.identity.signing_public_key_hex;
    values.expected_source_transfer_fingerprint = source.identity.signing_fingerprint;
    return values;
  }
};

// What the app hands apply after downloading a payload: the record's own fields, and for clone-v2
// the chunk size, for clone-v1 the inline ciphertext.
template <class Downloaded, class Prepared>
Downloaded downloaded_common(const Prepared& prepared) {
  Downloaded payload;
  payload.clone_request_id = *prepared.manifest.signed_payload.clone_request_id;
  payload.source_device_id = prepared.manifest.signed_payload.sender_device_id;
  payload.target_device_id = prepared.manifest.signed_payload.recipient_device_id;
  payload.payload_version = prepared.payload_version;
  payload.ciphertext_sha256 = prepared.ciphertext_sha256;
  payload.manifest = prepared.manifest;
  payload.manifest_signature = prepared.manifest_signature;
  payload.source_transfer_fingerprint = prepared.source_transfer_fingerprint;
  payload.target_transfer_fingerprint = prepared.target_transfer_fingerprint;
  payload.size_bytes = prepared.size_bytes;
  return payload;
}

inline CloneDownloadedFilePayload downloaded(const ClonePreparedFilePayload& prepared) {
  auto payload = downloaded_common<CloneDownloadedFilePayload>(prepared);
  payload.chunk_size_bytes = prepared.chunk_size_bytes;
  return payload;
}

inline CloneDownloadedPayload downloaded(const ClonePreparedPayload& prepared) {
  auto payload = downloaded_common<CloneDownloadedPayload>(prepared);
  payload.ciphertext = prepared.ciphertext;
  return payload;
}

inline std::size_t entries_in(const fs::path& directory) {
  if (!fs::exists(directory)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

}  // namespace velmora::transfer::clone_test
