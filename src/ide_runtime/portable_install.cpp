/*
 * Drives the installation of one portable runtime and answers status and cancel requests for it.
 * An install resolves its artifact and directories, takes the lock, returns early if the runtime
 * is already active, and otherwise downloads, verifies, stages and activates it, writing a status
 * record at each phase. That record and a cancel marker in the state directory are what the three
 * operations share: the install polls the marker, while cancel reads the record to find the
 * staging directory. A dry run takes no lock and goes no further than the check for an existing
 * installation.
 */
#include "ide_runtime/portable_install.hpp"

#include <fmt/format.h>

#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/portable_candidates.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "ide_runtime/portable_staging.hpp"
#include "ide_runtime/records_json.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using Phase = PortableRuntimeInstallPhase;

// One row of the install's status and progress pairs.
struct Row {
  // The phase goes to both the status record and the progress line, so the two cannot disagree;
  // only the wording differs.
  Phase phase;
  const char* status_message;
  const char* progress_message;  // null: no progress line
};

constexpr Row kAlreadyInstalled{Phase::installed, "portable runtime is already installed", "Runtime is ready"};
constexpr Row kDryRun{Phase::planned, "portable runtime install dry-run planned", nullptr};
constexpr Row kDownloadStarted{Phase::downloading, "portable runtime download started", "Downloading runtime"};
constexpr Row kDownloadFailed{Phase::failed, "portable runtime download failed", "Runtime download failed"};
constexpr Row kVerifying{Phase::verifying, "portable runtime checksum is being verified", "Verifying runtime download"};
constexpr Row kVerifyFailed{Phase::failed, "portable runtime checksum verification failed",
                            "Runtime verification failed"};
constexpr Row kCancelled{Phase::cancelled, "portable runtime install cancelled", "Runtime installation cancelled"};
constexpr Row kStaging{Phase::staging, "portable runtime archive is being staged", "Unpacking runtime"};
constexpr Row kActivating{Phase::activating, "portable runtime is being atomically activated",
                          "Finishing runtime installation"};
constexpr Row kInstallFailed{Phase::failed, "portable runtime install failed", "Runtime installation failed"};
constexpr Row kInstalled{Phase::installed, "portable runtime installed", "Runtime is ready"};

// Holds references to the caller's artifact, name and state directory, so it must not outlive
// them. Only the displayed install path is its own copy.
struct Run {
  const PortableRuntimeArtifact& artifact;
  const std::string& runtime_name;
  const fs::path& state_dir;
  std::string install_path_text;

  // Builds the record without touching the disk, which is what lets a dry run report a status.
  PortableRuntimeInstallStatus record(const Row& row, std::optional<std::string> staging,
                                      std::optional<RuntimeCandidate> candidate, bool cancelled,
                                      std::optional<std::string> error) const {
    return portable_runtime_status_value(artifact.id, row.phase, row.status_message, install_path_text,
                                         std::move(staging), std::move(candidate), cancelled, std::move(error));
  }

  // Writes the row's record, then its progress line; a failed write ends the run with its error.
  Result<PortableRuntimeInstallStatus> write(const Row& row, std::optional<std::string> staging = {},
                                             std::optional<RuntimeCandidate> candidate = {}, bool cancelled = false,
                                             std::optional<std::string> error = {},
                                             std::optional<std::uint64_t> current = {}) const {
    auto status = record(row, std::move(staging), std::move(candidate), cancelled, std::move(error));
    // Written before the progress line, so whoever reacts to the line finds a record of at least
    // that phase. Each write carries the complete record: a staging path that is not passed again
    // is gone from it.
    TRY(write_portable_runtime_status(state_dir, artifact.id, status));
    if (row.progress_message != nullptr) {
      emit_portable_runtime_progress(row.phase, row.progress_message, runtime_name, current, std::nullopt);
    }
    return status;
  }

  // A failure record, then the failure itself (or the write's error instead).
  VelmoraError fail(const Row& row, const VelmoraError& failure, bool cancelled) const {
    // The failure's text is kept in the record's error field. If the record cannot be written,
    // that error is returned and the original failure is lost to the caller.
    auto written = write(row, std::nullopt, std::nullopt, cancelled, failure.text());
    if (!written) return written.error();
    return failure;
  }
};

}  // namespace

std::string to_json_text(const PortableRuntimeEnsureReport& report, bool pretty) {
  nlohmann::ordered_json out;
  out["schema_version"] = report.schema_version;
  out["dry_run"] = report.dry_run;
  out["download_plan"] = to_json(report.download_plan);
  out["status"] = to_json(report.status);
  // The key is left out when there is no candidate, rather than written as null, so readers must
  // test for its presence.
  if (report.runtime_candidate) out["runtime_candidate"] = to_json(*report.runtime_candidate);
  return json::dump(out, pretty);
}

Result<PortableRuntimeEnsureReport> ensure_portable_runtime_candidate(const PortableRuntimeEnsureRequest& request) {
  const PortableRuntimeArtifact artifact = TRY(select_allowlisted_portable_artifact(request.artifacts, request.artifact_id));
  const std::string runtime_name = portable_runtime_progress_name(artifact);
  const fs::path install_root = TRY(resolve_portable_install_root(request.install_root));
  const fs::path state_dir = TRY(resolve_portable_state_dir(request.state_dir));
  PortableRuntimeEnsureReport report;
  report.schema_version = std::string(kPortableInstallSchema);
  report.dry_run = request.dry_run;
  report.download_plan = TRY(portable_runtime_download_plan(artifact, install_root, state_dir));
  const fs::path install_path = TRY(portable_runtime_install_path(install_root, artifact.id));
  Run run{artifact, runtime_name, state_dir, paths::display(install_path)};

  // Declared outside the block so that it lives until the function returns and covers every step
  // from the check for an existing install to the final record.
  std::optional<platform::UniqueFd> lock;
  if (!request.dry_run) {
    lock = TRY(acquire_portable_runtime_install_lock(state_dir, artifact.id,
                                                     rt::Deadline::after(kPortableRuntimeLockWait),
                                                     request.download.interrupt));
  }
  // Asked after the lock is held, so a run that waited for another one finds the finished
  // installation and does not download again. A path that exists but is no real directory, lacks
  // its metadata or belongs to another artifact ends the run with an error instead of being
  // overwritten.
  if (auto existing = TRY(active_portable_runtime_candidate(install_path, artifact))) {
    report.status = request.dry_run ? run.record(kAlreadyInstalled, std::nullopt, existing, false, std::nullopt)
                                    : TRY(run.write(kAlreadyInstalled, std::nullopt, existing));
    report.runtime_candidate = std::move(existing);
    return report;
  }
  if (request.dry_run) {
    report.status = run.record(kDryRun, std::nullopt, std::nullopt, false, std::nullopt);
    return report;
  }

  // Must come after the lock, since an earlier removal could take away a marker meant for the run
  // that holds it, and before the download, whose checkpoint would otherwise stop on the old
  // marker at once.
  if (const auto marker = portable_runtime_cancel_path(state_dir, artifact.id)) {
    std::error_code ec;
    fs::remove(*marker, ec);  // an earlier cancel does not stop this run
  }
  TRY(run.write(kDownloadStarted, std::nullopt, std::nullopt, false, std::nullopt, 0));
  RuntimeDownloadOptions download = request.download;
  // A cancel during the download ends it at once rather than after the whole archive arrived.
  download.interrupt.checkpoint = [&, outer = request.download.interrupt.checkpoint] {
    return portable_runtime_cancel_requested(state_dir, artifact.id) || (outer && outer());
  };
  auto archive = download_runtime_artifact(artifact.url, artifact.max_bytes, runtime_name, download);
  if (!archive) {
    // The marker decides how the failure is recorded, not the error text.
    if (portable_runtime_cancel_requested(state_dir, artifact.id)) {
      return run.fail(kCancelled, VelmoraError::message("portable runtime install was cancelled"), true);
    }
    return run.fail(kDownloadFailed, archive.error(), false);
  }
  TRY(run.write(kVerifying));
  if (auto verified = verify_runtime_artifact_checksum(*archive, artifact); !verified) {
    return run.fail(kVerifyFailed, verified.error(), false);
  }
  // The checkpoint is asked only during the download, so a cancel that arrives during the digest
  // check is picked up here, before anything is unpacked.
  if (auto cancelled = fail_if_portable_runtime_cancelled(state_dir, artifact.id); !cancelled) {
    return run.fail(kCancelled, cancelled.error(), true);
  }
  const fs::path staging = TRY(prepare_portable_runtime_staging(install_root, artifact.id));
  const std::string staging_text = paths::display(staging);
  // Records the staging path before unpacking starts, because cancel_portable_toolchain_install
  // takes the directory to remove from this record.
  TRY(run.write(kStaging, staging_text));
  const fs::path extract_dir = staging / "extract";
  {
    std::error_code ec;
    fs::create_directories(extract_dir, ec);
    if (ec) return VelmoraError(IoError::from_errno(ec.value()));
  }
  // Wrapped in a lambda so that an early return from any step lands below, where the archive is
  // released and the staging directory removed on success and failure alike.
  const auto chain = [&]() -> Result<RuntimeCandidate> {
    TRY(extract_portable_runtime_archive_bytes(*archive, artifact.archive_format, extract_dir,
                                               artifact.max_bytes.value_or(kPortableRuntimeArchiveCeiling)));
    const fs::path home = TRY(resolve_staged_java_home(extract_dir, artifact));
    // Last look at the marker before activation; a cancel that arrives later no longer stops the
    // run from completing.
    TRY(fail_if_portable_runtime_cancelled(state_dir, artifact.id));
    TRY(run.write(kActivating, staging_text));
    return activate_staged_portable_runtime(home, install_root, artifact);
  };
  auto candidate = chain();
  archive->clear();
  // clear alone keeps the buffer's capacity; this asks for the archive's memory back before the
  // remaining work.
  archive->shrink_to_fit();
  std::error_code ec;
  // Has to follow the chain, since activation takes its Java home from the extracted tree. A
  // failed removal is ignored and does not spoil a finished install.
  fs::remove_all(staging, ec);
  if (!candidate) {
    // A cancel may have deleted the staging directory during unpacking, which shows up as an
    // ordinary file error. With the marker present the run is recorded as cancelled, though the
    // error kept is the one that occurred.
    const bool cancelled = portable_runtime_cancel_requested(state_dir, artifact.id);
    return run.fail(cancelled ? kCancelled : kInstallFailed, candidate.error(), cancelled);
  }
  report.status = TRY(run.write(kInstalled, std::nullopt, *candidate));
  report.runtime_candidate = std::move(*candidate);
  return report;
}

Result<PortableRuntimeInstallStatus> portable_toolchain_status(const PortableRuntimeStatusRequest& request) {
  const fs::path state_dir = TRY(resolve_portable_state_dir(request.state_dir));
  const std::string id = TRY(validate_portable_runtime_id(request.artifact_id));
  const fs::path path = TRY(portable_runtime_status_path(state_dir, id));
  std::error_code ec;
  // Without a readable entry the answer is a planned status, not an error, so an id that was never
  // installed can be queried.
  if (!fs::exists(fs::symlink_status(path, ec)) || ec) {
    return portable_runtime_status_value(id, Phase::planned, "no portable runtime install state", std::nullopt,
                                         std::nullopt, std::nullopt, false, std::nullopt);
  }
  const std::string text = TRY(platform::read_utf8_file(path));
  auto status = TRY(read_portable_runtime_status(text));
  // An installed record is not taken at its word: the directory is inspected again and the stored
  // candidate replaced by the fresh one. If that yields nothing, or the record has no install
  // path, the answer becomes failed. The change is made in the returned value only; the file keeps
  // its old content.
  if (status.phase == Phase::installed) {
    std::optional<RuntimeCandidate> fresh;
    if (status.install_path) fresh = portable_runtime_candidate_from_installation(*status.install_path);
    if (fresh) {
      status.runtime_candidate = std::move(fresh);
    } else {
      status.phase = Phase::failed;
      status.message = "installed portable runtime no longer passes filesystem revalidation";
      status.runtime_candidate.reset();
      status.error = "installed portable runtime is missing, incomplete, or has invalid install metadata";
      status.updated_at_unix_ms = unix_time_millis();
    }
  }
  return status;
}

Result<PortableRuntimeInstallStatus> cancel_portable_toolchain_install(const PortableRuntimeCancelRequest& request) {
  const fs::path install_root = TRY(resolve_portable_install_root(request.install_root));
  const fs::path state_dir = TRY(resolve_portable_state_dir(request.state_dir));
  const std::string id = TRY(validate_portable_runtime_id(request.artifact_id));
  // Placed before the status is read, so that a running install can notice the cancel at its next
  // checkpoint whatever the record says.
  TRY(write_portable_runtime_cancel_marker(state_dir, id));
  // The marker is for a running install; with none running it would only linger until the next one.
  const auto without_idle_marker = [&](PortableRuntimeInstallStatus status) -> Result<PortableRuntimeInstallStatus> {
    if (!TRY(portable_runtime_install_running(state_dir, id))) {
      const fs::path marker = TRY(portable_runtime_cancel_path(state_dir, id));
      // ENOENT is accepted because the marker being gone is the wanted result, whoever removed it.
      if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return VelmoraError::io_last();
    }
    return status;
  };
  auto current = TRY(portable_toolchain_status({id, state_dir}));
  // A runtime that passes revalidation is left alone, and its status is returned without a
  // cancelled record.
  if (current.phase == Phase::installed) return without_idle_marker(std::move(current));
  // The install root is passed along so the path from the record can be checked for ownership
  // before removal.
  if (current.staging_path) TRY(remove_app_owned_staging_path_if_present(*current.staging_path, install_root));
  // Keeps the install path and candidate of the earlier record but drops the staging path, whose
  // directory has just been dealt with.
  auto cancelled = portable_runtime_status_value(id, Phase::cancelled, "portable runtime install cancellation requested",
                                                 current.install_path, std::nullopt, current.runtime_candidate, true,
                                                 std::nullopt);
  TRY(write_portable_runtime_status(state_dir, id, cancelled));
  return without_idle_marker(std::move(cancelled));
}

}  // namespace velmora::ide_runtime
