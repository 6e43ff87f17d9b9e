#pragma once
// Records and registries for the build-memory admission tests, and a temporary HOME whose
// registry directory the tests own.

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "build_memory_admission/records.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_memory_admission::testing {

// 64 lowercase hexadecimal characters derived from `n`.
inline std::string digest(std::uint64_t n) { return fmt::format("{:064x}", n); }
// A well-formed reservation id derived from `n`.
inline std::string uuid(std::uint64_t n) {
  const std::string hex = fmt::format("{:032x}", n);
  return fmt::format("{}-{}-4{}-8{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(13, 3), hex.substr(17, 3),
                     hex.substr(20, 12));
}
inline ProcessBinding binding(std::uint32_t pid, std::uint64_t instance) { return {pid, digest(instance)}; }

// A valid prepared legacy record number `n` of its own project root.
inline ReservationRecord legacy_record(std::uint64_t n) {
  ReservationRecord r;
  r.id = uuid(n);
  r.target_mebibytes = 1024;
  r.admission_budget_mebibytes = 8192;
  r.profile_digest = digest(n);
  r.project_root = fmt::format("/projects/p{}", n);
  r.owner = binding(static_cast<std::uint32_t>(1000 + n), n);
  r.phase = ReservationPhase::Prepared;
  r.created_at_unix_ms = 1700000000000;
  return r;
}

// A valid claim-aware prepared record.
inline ReservationRecord claim_record(std::uint64_t n, std::uint64_t heap = 2048, std::uint64_t predicted = 3072) {
  ReservationRecord r = legacy_record(n);
  r.target_mebibytes = heap;
  r.heap_target_mebibytes = heap;
  r.predicted_physical_claim_mebibytes = predicted;
  r.preparation_owner = r.owner;
  return r;
}

// A temporary HOME for one test; the registry directory is made by opening the store.
class TemporaryHome {
 public:
  TemporaryHome() : env_("HOME", dir_.path().c_str()) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path registry_directory() const {
    return std::filesystem::canonical(dir_.path()) / "Library" / "Application Support" / "Velmora" /
           "build-memory-admission";
  }

 private:
  velmora::testing::TempDir dir_;
  velmora::testing::ScopedEnv env_;
};

}  // namespace velmora::build_memory_admission::testing
