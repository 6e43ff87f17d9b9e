/*
 * Lists the Studio and BuildMain processes that may own a project's JPS state, each marked as
 * exact target, proved sibling or ambiguous. One pass takes a stable observation, keeps the
 * identities that still hold, classifies the rows, and then reads the identities again so that no
 * owner rests on a pid that changed hands. Studios are classified before builders, because a
 * builder without a project root inherits the ownership of the Studio above it. When the caller
 * names its own builder, the full scan may repeat passes for a short while to let other ambiguous
 * builders exit or become clear. If that does not work out, the first pass's result stands.
 */
#include "jps_ownership/standalone_jps_ownership.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <thread>

#include "process_scan/instance_id.hpp"
#include "process_scan/jps_inspection.hpp"
#include "process_scan/row_filters.hpp"
#include "process_scan/studio_project_root.hpp"

namespace velmora::headless_jps {

using process_scan::canonical_jps_project_root;
using process_scan::ConfirmedIdentities;
using process_scan::current_process_instance_id;
using process_scan::current_raw_process_identity;
using process_scan::infer_standalone_studio_project_roots;
using process_scan::is_zedorizid_studio_process;
using process_scan::JpsProcessInspection;
using process_scan::JpsProjectRootInference;
using process_scan::native_ide_candidate_for_project;
using process_scan::ObservationSource;
using process_scan::opaque_process_instance_id;
using process_scan::ProcessObservation;
using process_scan::ProcessRow;
using process_scan::StableStandaloneJpsObservation;
using process_scan::target_ownership_from_root_inference;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Owner = StandaloneJpsOwner;
using Role = Owner::Role;
using Ownership = Owner::Ownership;
using Reason = Owner::AmbiguityReason;

// Bounds the walk from a rootless builder towards its Studio: a Studio that is the 16th ancestor
// is still found, the 17th is not looked at.
constexpr std::size_t kMaxAncestorSteps = 16;
constexpr int kIdentityReads = 4;
constexpr auto kIdentityReadPause = 2ms;
constexpr auto kSettleBudget = 2s;
constexpr auto kSettleStep = 25ms;

struct RowInspection {
  JpsProcessInspection inspection;
  bool ide_like = false;
};

// Guards the casts to a signed pid. For kill, 0 would mean the caller's own process group and a
// negative number other groups, so both must be kept out.
bool signed_pid(std::uint32_t pid) {
  return pid > 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

// Empty when the pid has no confirmed identity, which is how an owner comes to be listed without
// an instance id.
std::optional<std::string> instance_of(std::uint32_t pid, const ConfirmedIdentities& confirmed) {
  const auto found = confirmed.find(pid);
  if (found == confirmed.end()) return std::nullopt;
  return opaque_process_instance_id(pid, found->second);
}

// Matches either the executable's file name or the bundle path in the command, so a row whose
// executable is not given by that name can still be recognised.
bool native_studio_row(const ProcessRow& row) {
  return fs::path(row.executable).filename() == "idea" ||
         row.command.find(".app/Contents/MacOS/idea") != std::string::npos;
}

// The order of the tests ranks the causes: an unconfirmed identity is reported first, even if the
// roots are missing as well, because nothing read from such a process can be relied on.
Reason studio_reason(Ownership ownership, bool confirmed, const JpsProjectRootInference& inference) {
  if (ownership != Ownership::ambiguous) return Reason::unspecified;
  if (!confirmed) return Reason::process_identity_unstable;
  if (inference.roots.empty()) return Reason::project_root_or_ancestry_absent;
  return Reason::project_roots_conflicting_or_unresolved;
}

// The current instance id of `pid`, read up to four times while it cannot be read.
std::optional<std::string> read_instance_id_patiently(std::uint32_t pid) {
  if (!signed_pid(pid)) return std::nullopt;
  for (int read = 0; read < kIdentityReads; ++read) {
    // The first reading is immediate, so a readable process costs no pause; one that stays
    // unreadable costs three pauses, 6 ms in all.
    if (read > 0) std::this_thread::sleep_for(kIdentityReadPause);
    if (auto id = current_process_instance_id(static_cast<std::int32_t>(pid))) return id;
  }
  return std::nullopt;
}

// Signal 0 proves the pid names no process at all.
bool proven_gone(std::uint32_t pid) {
  if (!signed_pid(pid)) return false;
  // Only ESRCH counts. A failure with EPERM means that the process exists but may not be
  // signalled, so it is not taken as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void sort_owners(std::vector<Owner>& owners) {
  // One pid can be listed both as Studio and as BuildMain, so the role breaks the tie and keeps
  // the order the same from scan to scan.
  std::stable_sort(owners.begin(), owners.end(), [](const Owner& a, const Owner& b) {
    if (a.pid != b.pid) return a.pid < b.pid;
    return static_cast<int>(a.role) < static_cast<int>(b.role);
  });
}

std::string label_for(std::uint32_t pid, const std::vector<Owner>& owners) {
  for (const Owner& owner : owners) {
    if (owner.pid == pid) return owner_label(owner.role, owner.ownership);
  }
  // Reached for a pid that is not an owner itself but was an ancestor on the way from a rootless
  // builder to its Studio.
  return "rootless BuildMain ancestry proof";
}

// ---- settling --------------------------------------------------------------------------------

struct Waited {
  std::uint32_t pid = 0;
  std::string instance_id;
};

// An owner listed without an instance id is not the expected one, even if pid and role agree.
bool is_expected(const Owner& owner, const ExpectedJpsOwner& expected) {
  return owner.pid == expected.pid && owner.role == Role::BuildMain && owner.instance_id == expected.instance_id;
}

// The ambiguous builders the first pass may wait for, or nothing when it cannot settle.
std::optional<std::vector<Waited>> waitable_builders(const std::vector<Owner>& owners,
                                                     const ExpectedJpsOwner& expected) {
  std::size_t expected_seen = 0;
  std::vector<Waited> waited;
  std::map<std::uint32_t, std::size_t> listed;
  // Counted in advance, because a pid listed twice, as Studio and as BuildMain, must be noticed at
  // its first entry.
  for (const Owner& owner : owners) ++listed[owner.pid];
  for (const Owner& owner : owners) {
    if (owner.pid == expected.pid) {
      // The own pid under another role or instance is no transient state, so waiting could not
      // help and the first pass is returned as it is.
      if (!is_expected(owner, expected)) return std::nullopt;
      ++expected_seen;
      continue;
    }
    if (owner.ownership == Ownership::proved_sibling) continue;
    // An exact target is a conflict already, and an ambiguous Studio is not waited for. Either one
    // makes the whole list unfit for settling.
    if (owner.ownership != Ownership::ambiguous || owner.role != Role::BuildMain) return std::nullopt;
    if (listed[owner.pid] != 1) return std::nullopt;
    std::optional<std::string> id = owner.instance_id;
    if (!id && signed_pid(owner.pid)) {
      const auto first = current_process_instance_id(static_cast<std::int32_t>(owner.pid));
      const auto second = current_process_instance_id(static_cast<std::int32_t>(owner.pid));
      // Two equal live readings stand in for the identity that the pass could not confirm. Later
      // passes need some instance to compare with, or a reused pid could pass for the same
      // builder.
      if (first && first == second) id = first;
    }
    if (!id) return std::nullopt;
    waited.push_back({owner.pid, *id});
  }
  // The own builder must appear exactly once, and there must be something to wait for; otherwise
  // more passes would only repeat the first answer.
  if (expected_seen != 1 || waited.empty()) return std::nullopt;
  return waited;
}

// Settled means that the later pass may replace the first; give_up means that the picture changed
// in a way waiting cannot explain, and the first pass is kept.
enum class SettleStep { keep_waiting, settled, give_up };

// Compares a later pass with the builders being waited for. A waited builder at pid 70 that is now
// a proved sibling has settled; one that is still ambiguous, or unlisted but not proven gone,
// keeps the wait going; one that became an exact target ends it.
SettleStep judge_later_pass(const StandaloneJpsOwnershipObservation& later, const ExpectedJpsOwner& expected,
                            const std::vector<Waited>& waited, const std::set<std::uint32_t>& first_identified) {
  std::size_t expected_seen = 0;
  std::map<std::uint32_t, std::size_t> waited_seen;
  std::set<std::uint32_t> listed_ambiguous;
  for (const Owner& owner : later.owners) {
    if (owner.pid == expected.pid) {
      if (!is_expected(owner, expected)) return SettleStep::give_up;
      ++expected_seen;
      continue;
    }
    const auto w = std::find_if(waited.begin(), waited.end(), [&](const Waited& x) { return x.pid == owner.pid; });
    if (w == waited.end()) {
      if (owner.ownership == Ownership::proved_sibling) continue;
      // A newcomer that is not a proved sibling was not part of the first pass, so the later list
      // cannot be explained as the first one settling.
      return SettleStep::give_up;
    }
    // The pid must still be the same builder instance. An entry without an instance id is unequal
    // to the recorded one and gives up as well.
    if (owner.role != Role::BuildMain || owner.instance_id != w->instance_id) return SettleStep::give_up;
    if (owner.ownership == Ownership::exact_target) return SettleStep::give_up;
    if (++waited_seen[owner.pid] > 1) return SettleStep::give_up;
    if (owner.ownership == Ownership::ambiguous) listed_ambiguous.insert(owner.pid);
  }
  if (expected_seen != 1) return SettleStep::give_up;

  bool pending = false;
  for (const Waited& w : waited) {
    if (listed_ambiguous.contains(w.pid)) {
      // Still listed as ambiguous counts as pending, unless the first pass had identified the
      // process and the pid names nothing by now: it then exited after this pass looked.
      if (!(first_identified.contains(w.pid) && proven_gone(w.pid))) pending = true;
    } else if (!waited_seen.contains(w.pid)) {
      // Absence from the list is not enough. If the first pass never confirmed the process, its
      // disappearance proves nothing; if it did, the pid itself must be gone before the wait ends.
      if (!first_identified.contains(w.pid)) return SettleStep::give_up;
      if (!proven_gone(w.pid)) pending = true;
    }
  }
  return pending ? SettleStep::keep_waiting : SettleStep::settled;
}

}  // namespace

std::string_view to_text(Reason reason) noexcept {
  switch (reason) {
    case Reason::exact_arguments_unavailable:
      return "exact_arguments_unavailable";
    case Reason::entrypoint_unresolved:
      return "entrypoint_unresolved";
    case Reason::process_identity_unstable:
      return "process_identity_unstable";
    case Reason::project_root_or_ancestry_absent:
      return "project_root_or_ancestry_absent";
    case Reason::project_roots_conflicting_or_unresolved:
      return "project_roots_conflicting_or_unresolved";
    case Reason::unspecified:
      break;
  }
  return "unspecified";
}

std::string owner_label(Role role, Ownership ownership) {
  const std::string_view who = role == Role::Studio ? "Studio" : "BuildMain";
  const std::string_view how = ownership == Ownership::exact_target     ? "exact-target"
                               : ownership == Ownership::proved_sibling ? "proved-sibling"
                                                                        : "ambiguous";
  return fmt::format("{} {} owner", how, who);
}

// Works on the observation and the confirmed identities, with live reads left to the probe and the
// inspection helpers. Besides the owners it returns the pids whose identity the verdicts rest on,
// which revalidation must check again, and the pids that may vanish without spoiling the scan.
StandaloneJpsOwnershipClassification classify_standalone_jps_owners(const fs::path& canonical_root,
                                                                    const StableStandaloneJpsObservation& stable,
                                                                    const ConfirmedIdentities& confirmed,
                                                                    const ide::native_studio::Probe& probe) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const ProcessObservation& observation = stable.observation;

  // Each IDE-like or Java-like row is inspected once.
  std::vector<std::pair<const ProcessRow*, RowInspection>> inspected;
  for (const ProcessRow& row : observation.rows) {
    if (row.pid == self || is_collection_helper(row)) continue;
    const bool raw_marker = row_has_raw_jps_marker(row);
    // Kept beside the inspection because it decides later whether a process with unreadable
    // arguments may be dropped once it exits.
    const bool ide_like = raw_marker || could_be_ide_row(row);
    const bool java_like = could_be_java_runtime_row(row);
    if (!ide_like && !java_like) continue;
    inspected.push_back({&row, {inspect_jps_process_with_hints(row, raw_marker, java_like), ide_like}});
  }

  StandaloneJpsOwnershipClassification out;
  std::map<std::uint32_t, Ownership> studio_ownership;
  for (const auto& [row, facts] : inspected) {
    const bool is_confirmed = confirmed.contains(row->pid);
    std::optional<JpsProjectRootInference> inference;
    if (native_studio_row(*row)) {
      const auto proof = probe ? probe(row->pid, row->executable, row->command) : std::nullopt;
      const auto current = instance_of(row->pid, confirmed);
      // The proof counts only if it names the confirmed instance. Otherwise the row falls back to
      // the weaker candidate test, which can make it ambiguous for this project but not an exact
      // owner.
      if (proof && current && proof->instance_id == *current) {
        inference = JpsProjectRootInference::one(proof->project_root);
      } else if (native_ide_candidate_for_project(*row, canonical_root)) {
        inference = JpsProjectRootInference::ambiguous({canonical_root});
      }
    } else if (is_zedorizid_studio_process(*row, facts.inspection, probe)) {
      inference = infer_standalone_studio_project_roots(*row, probe);
    }
    if (!inference) continue;
    // An unconfirmed row is ambiguous however clear its root is, since the arguments may have come
    // from a process that no longer holds the pid.
    Ownership ownership =
        is_confirmed ? target_ownership_from_root_inference(canonical_root, *inference) : Ownership::ambiguous;
    out.owners.push_back({instance_of(row->pid, confirmed), row->pid, Role::Studio, ownership,
                          studio_reason(ownership, is_confirmed, *inference)});
    if (is_confirmed) out.identified_pids.insert(row->pid);
    // Recorded for ambiguous and sibling Studios too, because a rootless builder takes over
    // whatever verdict its Studio got.
    studio_ownership[row->pid] = ownership;
  }

  for (const auto& [row, facts] : inspected) {
    const std::uint32_t pid = row->pid;
    const bool is_confirmed = confirmed.contains(pid);
    Owner owner{instance_of(pid, confirmed), pid, Role::BuildMain, Ownership::ambiguous, Reason::unspecified};
    switch (facts.inspection.kind) {
      case JpsProcessInspection::Kind::not_candidate:
      case JpsProcessInspection::Kind::not_jps:
        // This continue belongs to the for loop, so the row is not listed. The break statements in
        // the other cases only leave the switch and still reach the push_back at the end.
        continue;
      case JpsProcessInspection::Kind::jps_builder: {
        if (!is_confirmed) {
          owner.ambiguity_reason = Reason::process_identity_unstable;
          break;
        }
        out.identified_pids.insert(pid);
        const JpsProjectRootInference& roots = facts.inspection.roots;
        // Roots read from the builder's own arguments settle its ownership, even when they are
        // conflicting; the ancestry is consulted only when there are none.
        if (roots.kind != JpsProjectRootInference::Kind::no_root) {
          owner.ownership = target_ownership_from_root_inference(canonical_root, roots);
          owner.ambiguity_reason = owner.ownership == Ownership::ambiguous
                                       ? Reason::project_roots_conflicting_or_unresolved
                                       : Reason::unspecified;
          break;
        }
        // A rootless builder belongs to the project of the Studio that started it.
        std::vector<std::uint32_t> walked;
        // Starts with the builder itself, so parent data that runs in a circle, such as 50 to 40
        // and back to 50, ends the walk at the repeated pid.
        std::set<std::uint32_t> visited{pid};
        std::optional<Ownership> inherited;
        std::uint32_t current = pid;
        for (std::size_t step = 0; step < kMaxAncestorSteps; ++step) {
          const auto parent = observation.parents.find(current);
          if (parent == observation.parents.end() || parent->second == 0) break;
          current = parent->second;
          // An unconfirmed ancestor breaks the walk, because the link above it could belong to a
          // process that has taken over the pid.
          if (!visited.insert(current).second || !confirmed.contains(current)) break;
          walked.push_back(current);
          if (const auto studio = studio_ownership.find(current); studio != studio_ownership.end()) {
            // The nearest Studio decides, and the walk ends there even if its own ownership is
            // ambiguous.
            inherited = studio->second;
            break;
          }
        }
        if (!inherited) {
          owner.ambiguity_reason = Reason::project_root_or_ancestry_absent;
          break;
        }
        // The inherited verdict depends on each link up to the Studio, so the ancestors must be
        // revalidated along with the builder. When no Studio is found they are left out, as
        // nothing rests on them.
        out.identified_pids.insert(walked.begin(), walked.end());
        owner.ownership = *inherited;
        owner.ambiguity_reason =
            *inherited == Ownership::ambiguous ? Reason::project_root_or_ancestry_absent : Reason::unspecified;
        break;
      }
      case JpsProcessInspection::Kind::arguments_unavailable:
      case JpsProcessInspection::Kind::ambiguous: {
        const bool unavailable = facts.inspection.kind == JpsProcessInspection::Kind::arguments_unavailable;
        // The unstable identity comes first again: without a confirmed process it means little
        // whether its arguments were unreadable or unresolved.
        owner.ambiguity_reason = !is_confirmed ? Reason::process_identity_unstable
                                 : unavailable ? Reason::exact_arguments_unavailable
                                               : Reason::entrypoint_unresolved;
        if (is_confirmed) out.identified_pids.insert(pid);
        // A merely Java-like process with unreadable arguments is probably unrelated and
        // short-lived. One with a JPS marker or IDE traits is not added here, so its exit during
        // the scan is an error.
        if (unavailable && !facts.ide_like) out.transient_pids.insert(pid);
        break;
      }
    }
    out.owners.push_back(std::move(owner));
  }
  sort_owners(out.owners);
  return out;
}

// Reads the instance of each pid the classification relied on once more. It fails on the first pid
// that was replaced or lost, drops transient ones that are gone, and otherwise returns the owners
// in their order.
Result<std::vector<StandaloneJpsOwner>> revalidate_standalone_jps_owners(
    StandaloneJpsOwnershipClassification classification, const ConfirmedIdentities& confirmed,
    const std::optional<ExpectedJpsOwner>& expected) {
  std::set<std::uint32_t> vanished;
  for (const std::uint32_t pid : classification.identified_pids) {
    const auto recorded = instance_of(pid, confirmed);
    const auto current = read_instance_id_patiently(pid);
    const auto lost = [&](std::string_view why) {
      return VelmoraError::message(fmt::format("standalone JPS ownership revalidation lost the {} PID {}: {}",
                                               label_for(pid, classification.owners), pid, why));
    };
    if (current) {
      if (current == recorded) continue;
      return lost("the numeric PID now names a different process instance");
    }
    // The own builder's exit is tolerated here, provided it was listed under the expected
    // instance. It stays in the result, and the caller that knows it as its own can judge the
    // loss. A pid that now names another instance has already failed above.
    if (expected && expected->pid == pid &&
        std::any_of(classification.owners.begin(), classification.owners.end(), [&](const Owner& owner) {
          return owner.pid == pid && owner.role == Role::BuildMain && owner.instance_id == expected->instance_id;
        })) {
      continue;
    }
    // Both conditions are needed: an unreadable identity alone could belong to a process that is
    // still running, and dropping its entry would hide a possible owner.
    if (classification.transient_pids.contains(pid) && proven_gone(pid)) {
      vanished.insert(pid);
      continue;
    }
    return lost("the process exited or its identity became unavailable");
  }
  std::erase_if(classification.owners, [&](const Owner& owner) { return vanished.contains(owner.pid); });
  return std::move(classification.owners);
}

Result<StandaloneJpsOwnershipObservation> scan_processes_for_standalone_jps_ownership_once(
    const fs::path& canonical_root, const std::optional<ExpectedJpsOwner>& expected,
    const ide::native_studio::Probe& probe, const ObservationSource& observe) {
  const StableStandaloneJpsObservation stable = TRY(collect_stable_standalone_jps_observation(observe));
  // Only identities that still hold now count as confirmed.
  ConfirmedIdentities confirmed;
  // The observation's identities are compared with live ones, so a process that exited or was
  // replaced after the observation loses its confirmation. If pid 300 was observed with one start
  // identity and now shows another, its row is classified as ambiguous.
  for (const auto& [pid, identity] : stable.start_identities) {
    if (!signed_pid(pid)) continue;
    if (current_raw_process_identity(static_cast<std::int32_t>(pid)) == identity) confirmed.emplace(pid, identity);
  }
  StandaloneJpsOwnershipClassification classification =
      classify_standalone_jps_owners(canonical_root, stable, confirmed, probe);
  // Copied before the classification is moved from. The copy still contains transient pids that
  // revalidation dropped, which lets the settling code tell that they had once been identified.
  std::set<std::uint32_t> identified = classification.identified_pids;
  auto owners = TRY(revalidate_standalone_jps_owners(std::move(classification), confirmed, expected));
  // An incomplete observation is passed on as a flag and not as an error, so the caller decides
  // whether partial evidence is enough.
  return StandaloneJpsOwnershipObservation{std::move(owners), stable.complete, std::move(identified)};
}

Result<StandaloneJpsOwnershipScan> scan_processes_for_standalone_jps_ownership(
    const fs::path& project_root, const std::optional<ExpectedJpsOwner>& expected,
    const ide::native_studio::Probe& probe, const ObservationSource& observe) {
  const auto root = canonical_jps_project_root(project_root);
  if (!root) {
    return VelmoraError::message("standalone JPS ownership requires an exact existing Zedorizid project root");
  }
  StandaloneJpsOwnershipObservation first =
      TRY(scan_processes_for_standalone_jps_ownership_once(*root, expected, probe, observe));
  const auto result_of = [](StandaloneJpsOwnershipObservation& pass) {
    return StandaloneJpsOwnershipScan{std::move(pass.owners), pass.complete};
  };
  // Settling needs the own builder as a fixed point and a complete first list to compare with.
  // Without either, the first pass is the answer.
  if (!expected || !first.complete) return result_of(first);
  const auto waited = waitable_builders(first.owners, *expected);
  if (!waited) return result_of(first);

  // Ambiguous builders beside our own may be on their way out: give them a short while.
  const auto deadline = std::chrono::steady_clock::now() + kSettleBudget;
  // The deadline is tested only between passes, so one that starts shortly before the 2 s are over
  // still runs to its end and the call can take longer.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSettleStep);
    auto later = scan_processes_for_standalone_jps_ownership_once(*root, expected, probe, observe);
    // A failed or incomplete later pass is not reported as an error. It only ends the wait, and
    // the complete first pass is returned.
    if (!later || !later->complete) break;
    const SettleStep step = judge_later_pass(*later, *expected, *waited, first.identified_pids);
    if (step == SettleStep::give_up) break;
    if (step == SettleStep::settled) return result_of(*later);
  }
  // Reached on timeout, on give_up and after an unusable later pass. The ambiguous builders of the
  // first pass are then still in the list, so the caller sees the doubt rather than a shortened
  // list.
  return result_of(first);
}

}  // namespace velmora::headless_jps
