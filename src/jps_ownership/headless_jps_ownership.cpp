/*
 * Proves that no foreign process owns a project's JPS state, by taking one scan and judging its
 * owners one after another. Both entry points meet in prove_ownership:
 * ensure_headless_jps_ownership first binds a given pid to an instance id, while
 * inspect_ready_jps_ownership starts from an identity it is handed. The shared proof answers with
 * an error when it refuses, with a text when it met an ambiguous builder beside the own one, and
 * with an empty optional otherwise. The first entry point turns that text into a refusal, the
 * second passes it on. The factories at the end wrap these proofs as callbacks for stale recovery,
 * the exact stop and read-only checks.
 */
#include "jps_ownership/headless_jps_ownership.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <cerrno>

#include "platform/process_instance_id.hpp"
#include "process_scan/observer_batch.hpp"
#include "process_scan/verified_signal.hpp"

namespace velmora::headless_jps {

using process_scan::ObservationSource;
using process_scan::TargetOwnership;
using process_scan::verified_process_binder;

namespace {

VelmoraError ownership_refusal(std::string text) { return VelmoraError::message(std::move(text)); }

std::string conflict_line(const StandaloneJpsOwner& owner, const std::optional<ExpectedJpsOwner>& own) {
  return fmt::format("{} PID {} {} (reason={}, process_instance={}, expected_builder={})",
                     owner.role == StandaloneJpsOwner::Role::Studio ? "Studio" : "BuildMain", owner.pid,
                     owner.ownership == TargetOwnership::exact_target ? "already owns this project's JPS state"
                                                                      : "has ambiguous project ownership",
                     to_text(owner.ambiguity_reason), owner.instance_id.value_or("unavailable"),
                     own ? std::to_string(own->pid) : std::string("none"));
}

// Steps shared by both proofs: the scan, the owners judged, the own builder read again.
// `own_gone_by_pid`: judge a vanished own builder by its pid (a null signal) rather than by
// its instance alone.
Result<std::optional<std::string>> prove_ownership(const std::filesystem::path& project_root,
                                                   const std::optional<ExpectedJpsOwner>& own,
                                                   const ide::native_studio::Probe& probe,
                                                   const ObservationSource& observe, bool own_gone_by_pid) {
  // A scan compared with a watch pass's shared observation is never complete, and this proof
  // refuses an incomplete one: holding the thread's batch slot makes the scan observe twice
  // itself, and the pass's batch goes back untouched afterwards.
  const auto own_observations = process_scan::observer_batch::SlotLease::take();
  const auto scan = scan_processes_for_standalone_jps_ownership(project_root, own, probe, observe);
  if (!scan) return ownership_refusal("cannot prove standalone JPS process ownership: " + scan.error().text());
  if (!scan->complete)
    return ownership_refusal("standalone JPS ownership scan could not inspect every relevant process");
  // The comparison includes the bound itself: 255 owners are still judged one by one, while 256
  // refuse before an entry is looked at.
  if (scan->owners.size() >= kHeadlessJpsOwnershipScanBound) {
    return ownership_refusal(fmt::format("standalone JPS ownership scan reached its {}-process safety bound",
                                         kHeadlessJpsOwnershipScanBound));
  }
  bool own_seen = false;
  std::optional<std::string> remembered;
  for (const auto& owner : scan->owners) {
    if (own && owner.pid == own->pid) {
      // An entry without an instance id is unequal to the expected one too, so an own builder
      // whose identity the scan could not confirm is refused here and does not count as seen.
      if (owner.instance_id != own->instance_id) {
        return ownership_refusal(
            fmt::format("own BuildMain pid {} changed process identity during the ownership scan", own->pid));
      }
      own_seen = true;
      continue;
    }
    if (owner.ownership == TargetOwnership::proved_sibling) continue;
    std::string line = conflict_line(owner, own);
    if (own && owner.role == StandaloneJpsOwner::Role::BuildMain && owner.ownership == TargetOwnership::ambiguous &&
        owner.instance_id) {
      // Only the first such builder is kept, and the loop goes on because a later owner can still
      // refuse outright. With an ambiguous builder at pid 40 and an exact-target Studio at pid 90,
      // the answer is the error for 90, not the text for 40.
      if (!remembered) remembered = std::move(line);
      continue;
    }
    return ownership_refusal(std::move(line));
  }
  if (own) {
    const std::string missing =
        fmt::format("own BuildMain pid {} was not present in the complete ownership scan", own->pid);
    const auto pid = static_cast<std::int32_t>(own->pid);
    // The scan cannot tell what became of the pid since, so the instance is read once more before
    // the remembered text or the empty result may be returned.
    if (const auto now = platform::current_process_instance_id(pid)) {
      if (*now != own->instance_id) {
        return ownership_refusal(
            fmt::format("own BuildMain pid {} changed process identity after the ownership scan", own->pid));
      }
      if (!own_seen) return ownership_refusal(missing);
    } else {
      // Either value ends in a refusal; the flag only settles how a missing identity is reported.
      // Signal 0 delivers nothing, and ESRCH means that no such process exists. The test for pid
      // >= 0 matters because a pid above 2147483647 turns negative in the cast, and kill would
      // take a negative number as a group of processes.
      const bool gone = !own_gone_by_pid || (pid >= 0 && ::kill(pid, 0) != 0 && errno == ESRCH);
      if (!gone) {
        return ownership_refusal(fmt::format(
            "exact process-instance state for own BuildMain pid {} is unavailable after the ownership scan", own->pid));
      }
      if (!own_seen) return ownership_refusal(missing);
      return ownership_refusal(
          fmt::format("exact process-instance identity for own BuildMain pid {} disappeared", own->pid));
    }
  }
  return remembered;
}

}  // namespace

Status ensure_headless_jps_ownership(const std::filesystem::path& project_root, std::optional<std::uint32_t> own_pid,
                                     const ide::native_studio::Probe& probe, const ObservationSource& observe) {
  std::optional<ExpectedJpsOwner> own;
  if (own_pid) {
    if (*own_pid == 0) return ownership_refusal("own BuildMain PID is invalid");
    const auto pid = static_cast<std::int32_t>(*own_pid);
    const auto first = platform::current_process_instance_id(pid);
    if (!first) {
      return ownership_refusal(
          fmt::format("exact process-instance identity for own BuildMain pid {} is unavailable", *own_pid));
    }
    // The second reading must repeat the first, so that a pid handed to another process between
    // the two is not bound to the wrong instance.
    const auto second = platform::current_process_instance_id(pid);
    if (!second) {
      return ownership_refusal(
          fmt::format("exact process-instance identity for own BuildMain pid {} disappeared", *own_pid));
    }
    if (*second != *first) {
      return ownership_refusal(fmt::format("own BuildMain pid {} changed process identity during binding", *own_pid));
    }
    own = ExpectedJpsOwner{*own_pid, *first};
  }
  const auto remembered = TRY(prove_ownership(project_root, own, probe, observe, false));
  // This entry point has no way to hand an ambiguous builder back, so the remembered text becomes
  // the error.
  if (remembered) return ownership_refusal(*remembered);
  return ok();
}

Result<std::optional<std::string>> inspect_ready_jps_ownership(const std::filesystem::path& project_root,
                                                               const ExpectedJpsOwner& own,
                                                               const ide::native_studio::Probe& probe,
                                                               const ObservationSource& observe) {
  return prove_ownership(project_root, own, probe, observe, true);
}

StaleRecoveryServices exact_stale_recovery_services(const rt::Interrupt& interrupt) {
  return {verified_process_binder(),
          [](const std::filesystem::path& project_root) {
            // Without an own pid, an owner that is not a proved sibling refuses at once, and that
            // includes ambiguous builders with a known instance.
            return ensure_headless_jps_ownership(project_root, std::nullopt);
          },
          interrupt};
}

ExactStopContext exact_stop_context() { return {exact_stale_recovery_services(), std::nullopt}; }

ReadyJpsOwnershipInspection ready_jps_ownership_inspection() {
  return [](const std::filesystem::path& project_root, const OwnBuildMainIdentity& own) {
    return inspect_ready_jps_ownership(project_root, ExpectedJpsOwner{own.pid, own.instance_id});
  };
}

}  // namespace velmora::headless_jps
