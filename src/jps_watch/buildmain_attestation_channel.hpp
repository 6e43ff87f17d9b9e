#pragma once
// One builder's write-attestation channel: a private socket pair whose builder end, the barrier
// directory and the verified capture library are inherited by the builder; the launch rewritten
// to start through the controller's launcher; binding, arming, the terminal-bound rendezvous and
// the finishing reconciliation of what the builder attested. Armed once, finished once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "error/result.hpp"
#include "jps_watch/macos_buildmain_attestation.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kAttestationBarrierDirectory = ".velmora-fsevents-barrier";
inline constexpr std::string_view kBuildMainEntryPoint = "org.jetbrains.jps.cmdline.BuildMain";
inline constexpr std::string_view kBuildMainLauncher = "VelmoraJpsController$BuildMainLauncher";

struct BuildMainWriteAttestation {
  ProtectedEventMap own_events;
  ProtectedEventMap external_events;
  GenerationWindowPurpose purpose = GenerationWindowPurpose::Active;
};

struct AttestationBarrierDirectory {
  platform::UniqueFd descriptor;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

Result<AttestationBarrierDirectory> open_attestation_barrier_directory(const std::filesystem::path& project_root,
                                                                       std::uint64_t volume_device);
Status set_close_on_exec(int descriptor);

// One MEMORY frame, sent without blocking: true once whole, false when nothing could go out.
Result<bool> send_optional_probe_packet(int socket, std::string_view record,
                                        std::chrono::steady_clock::time_point deadline);

class BuildMainAttestation {
 public:
  // The volume target's device (non-zero) and device-relative project path.
  static Result<std::unique_ptr<BuildMainAttestation>> create(const std::filesystem::path& project_root,
                                                              const std::vector<std::filesystem::path>& protected_roots,
                                                              std::string session, std::string generation,
                                                              std::optional<std::uint64_t> volume_device,
                                                              const std::filesystem::path& device_relative_project);
  ~BuildMainAttestation();
  BuildMainAttestation(const BuildMainAttestation&) = delete;
  BuildMainAttestation& operator=(const BuildMainAttestation&) = delete;

  // Rewrites the arguments and adds the three inherited descriptors, same numbers, to `keep`.
  Status configure_builder(std::vector<std::string>& arguments, std::vector<platform::KeptFd>& keep,
                           const std::filesystem::path& controller_cache_directory);
  Status bind_spawned_builder(std::uint32_t pid);
  // Refused until the builder's preload has settled (see `preload_settled`); then ARM and the
  // builder's READY of that purpose, awaited for at most 5 s.
  Status arm(GenerationWindowPurpose purpose);
  Result<std::optional<std::uint64_t>> pending_terminal_bound();
  Status acknowledge_terminal_bound(std::uint64_t bound);
  // Stopped once the reader has recorded the builder's terminal bound.
  std::stop_token terminal_bound_recorded() const { return shared_->bound_recorded.get_token(); }
  Status wait_final_terminal_bound(std::uint64_t bound);
  Result<std::optional<BuildMainWriteAttestation>> finish(std::optional<int> exit_status);
  Status finish_non_executable();
  std::optional<full_build_memory::HeapTelemetry> finished_heap_telemetry();
  std::optional<bool> finished_source_writes_owned();
  Status send_control(std::string_view command);
  // Whether the builder finished its preload (PRELOADED accepted for the bound child, and with a
  // preload phase its receipt admitted); never blocks: a busy state answers false.
  Result<bool> preload_settled();

  // The preload phase, between HELLO and PRELOADED. Configured once, before the builder's
  // configuration, so that its property carries the phase; the transitions send their control
  // record under the state lock.
  Status configure_preload_phase(std::string phase, const std::filesystem::path& scratch);
  // PRELOAD_ARM, then the builder's PRELOAD_READY awaited for at most 5 s.
  Status arm_preload(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop);
  Status send_preload_transition(std::string_view command, std::optional<std::uint64_t> bound);
  Result<std::optional<std::uint64_t>> pending_preload_bound();
  Result<std::optional<CollectedPreloadEvents>> take_preload_evidence_if_final();
  Status admit_preload_receipt(const NativePreloadReceipt& receipt);
  // The live writer of the preload phase: the bound child in its exclusive startup epoch.
  Result<PreloadWriterIdentity> preload_identity();
  // The builder's unique resident bytes, asked over the channel within 100 ms, in the dormant
  // window (before ARM) or the active one (after READY); a refusal's text is its reason code.
  Result<std::uint64_t> probe_resident_in_window(std::uint32_t pid, bool active_window);

  const std::string& nonce() const noexcept { return nonce_; }
  // The file name of the builder's terminal canary in the barrier directory.
  std::string terminal_canary_name() const { return ".attestation-terminal-" + nonce_; }
  const std::vector<std::filesystem::path>& protected_roots() const noexcept { return protected_roots_; }
  // The state the reader keeps, for the operations that consult it under its lock.
  const std::shared_ptr<SharedAttestation>& shared() const noexcept { return shared_; }

 private:
  BuildMainAttestation() = default;
  Status wait_for_state(GenerationWindowPurpose purpose);
  void shut_down_and_join();
  bool pids_match(const AttestationState& state) const;
  bool finished_session_is_clean(const AttestationState& state) const;
  Result<PreloadWriterIdentity> identity_for_preload_state(const AttestationState& state) const;
  // Whether the builder's preload has settled, read from a state whose lock the caller holds.
  Result<bool> preload_settled_in(const AttestationState& state) const;

  std::filesystem::path project_root_;
  std::vector<std::filesystem::path> protected_roots_;
  std::string nonce_;
  std::string session_;
  std::string generation_;
  std::filesystem::path device_relative_project_;
  std::shared_ptr<SharedAttestation> shared_;
  std::uint64_t volume_device_ = 0;
  std::uint64_t barrier_device_ = 0;
  std::uint64_t barrier_inode_ = 0;
  std::thread reader_;
  platform::UniqueFd engine_socket_;
  platform::UniqueFd barrier_descriptor_;
  platform::UniqueFd child_socket_;
  platform::UniqueFd native_descriptor_;
  bool armed_ = false;
  bool finalized_ = false;
  std::optional<GenerationWindowPurpose> armed_purpose_;
};

// The broker keeps its builder's channel behind this lock; finalization and the probes take it.
struct GuardedBuildMainAttestation {
  std::mutex lock;
  std::unique_ptr<BuildMainAttestation> attestation;
  // Set, under the lock, when an operation ended abnormally while holding it.
  bool poisoned = false;
};

// The dormant compiler's resident bytes, or none when the channel is busy or refuses.
std::optional<std::uint64_t> dormant_compiler_resident_bytes(GuardedBuildMainAttestation& channel, std::uint32_t pid);
// The active window's probe: bytes, or a reason code ("attestation_busy" when the channel is held).
Result<std::uint64_t> observe_active_compiler_resident(GuardedBuildMainAttestation& channel, std::uint32_t pid);

}  // namespace velmora::headless_jps
