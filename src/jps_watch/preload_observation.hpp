#pragma once
// The provenance of a replacement builder's preload: every protected write of its start-up must
// be the builder's own, inside its private scratch ("_temp_" in the pinned compiler data root),
// between the GO the engine sent inside a native window of purpose Preload and the bound the
// builder announced. The scratch is held by a chain of directory descriptors from "/" and
// re-proved at every step; the window's protected events are reconciled with the builder's
// evidence, and the watcher's receipt is admitted into the attestation channel. An observation
// dropped after its window opened but before it was reconciled invalidates the native stream.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jps_launch/validated_launch.hpp"
#include "jps_watch/buildmain_attestation_channel.hpp"
#include "jps_watch/generation_write_window.hpp"
#include "jps_watch/macos_source_watcher.hpp"
#include "jps_watch/preload_capture.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

// One path component held open: its name, the identity of the directory it names, and both the
// parent's and its own descriptor.
struct DirectoryEdge {
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  platform::UniqueFd parent;
  platform::UniqueFd directory;
};

class ScratchBinding {
 public:
  // The scratch must be canonical, strictly below the project root, named "_temp_", at most 256
  // components deep and disjoint from every compiler root; each ancestor is opened without
  // following a link.
  static Result<ScratchBinding> open(const std::filesystem::path& project_root,
                                     const std::vector<std::filesystem::path>& compiler_roots,
                                     const std::filesystem::path& scratch);
  // Every edge's descriptor and its name in the parent still show the recorded directory.
  Status revalidate() const;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  std::vector<DirectoryEdge> edges_;
};

// "replacement-preload provenance was stopped or timed out" once stopped or past the deadline.
Status require_preload_wait(rt::Deadline deadline, const std::atomic<bool>& stop);

Result<NativePreloadReceipt> reconcile_preload_evidence(const std::filesystem::path& project_root,
                                                        const GenerationWindowToken& token,
                                                        const PreloadWriterIdentity& identity,
                                                        CollectedPreloadEvents evidence,
                                                        const std::filesystem::path& scratch,
                                                        const FinalizedGenerationWindow& window,
                                                        std::uint64_t closed_cursor);

class PreloadObservation {
 public:
  // Binds the launch's scratch, configures the channel's preload phase (before the builder is
  // configured) and keeps the guard, whose native watcher must be present.
  static Result<std::unique_ptr<PreloadObservation>> configure(GenerationDeliveryGuard guard,
                                                               const ValidatedBuildMainLaunch& launch,
                                                               BuildMainAttestation& attestation);
  PreloadObservation(const PreloadObservation&) = delete;
  PreloadObservation& operator=(const PreloadObservation&) = delete;
  ~PreloadObservation();

  // Once the builder is bound: the Preload window begun and authorized, PRELOAD_ARM answered,
  // the generation proved stable and PRELOAD_GO sent inside the window's activation.
  Status start(const ValidatedBuildMainLaunch& launch, const std::string& application,
               BuildMainAttestation& attestation, rt::Deadline deadline, const std::atomic<bool>& stop);
  // One step, called until reconciled: the announced bound closed and acknowledged, then the
  // final evidence reconciled with the finalized window and its receipt admitted.
  Status advance(BuildMainAttestation& attestation, rt::Deadline deadline, const std::atomic<bool>& stop);

  bool reconciled() const noexcept { return reconciled_; }
  const std::string& phase() const noexcept { return phase_; }

 private:
  PreloadObservation(GenerationDeliveryGuard guard, ScratchBinding scratch, std::string phase);
  const std::shared_ptr<MacSourceWatcher>& watcher() const noexcept { return guard_.native_watcher(); }

  GenerationDeliveryGuard guard_;
  std::optional<GenerationWindowToken> token_;
  ScratchBinding scratch_;
  std::string phase_;
  std::optional<PreloadWriterIdentity> writer_;
  std::uint64_t closed_cursor_ = 0;
  bool bound_acknowledged_ = false;
  bool reconciled_ = false;
};

}  // namespace velmora::headless_jps
