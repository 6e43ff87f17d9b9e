// One reclamation pass of a foreground build's memory reclaimer over the request-free brokers of
// other projects, and the candidate selection it is made of.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "jps_client/broker_memory_yield.hpp"
#include "jps_state/exclusion_lease.hpp"
#include "jps_client/foreground_reclaimer.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using foreground_preparation_memory::ExcludedProjects;
using foreground_preparation_memory::ForegroundCapacityOutcome;
using foreground_preparation_memory::ForegroundReclamationCandidate;
using Pass = ForegroundReclamationPass;

// The newline is joined on first so that the whole line goes out in one `fwrite`, which keeps
// output of other threads through stderr from landing inside it.
void priority_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Gives the observation as `Ok(...)` or `Err("...")` for a diagnostic. Quotes and backslashes in
// an error get a backslash, so the text a"b becomes Err("a\"b").
std::string debug_observation(const std::expected<PendingBrokerSettlement, std::string>& observed) {
  if (!observed) {
    std::string quoted = "\"";
    for (const char c : observed.error()) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      // A line break is written as a backslash and an n, which keeps the diagnostic on one line.
      if (c == '\n') {
        quoted += "\\n";
        continue;
      }
      quoted.push_back(c);
    }
    return "Err(" + quoted + "\")";
  }
  switch (*observed) {
    case PendingBrokerSettlement::Stopping:
      return "Ok(Stopping)";
    case PendingBrokerSettlement::NotStopping:
      return "Ok(NotStopping)";
    case PendingBrokerSettlement::ReplacedOrGone:
      break;
  }
  return "Ok(ReplacedOrGone)";
}

}  // namespace

// The union of attempted and pending projects, less the exception. With attempted {A, B}, pending
// {C} and exception B the result is {A, C}. The exception is taken out last, so it wins over both
// sets.
ExcludedProjects foreground_reclamation_excluded_projects(
    const std::set<fs::path>& attempted, const std::map<fs::path, ForegroundPendingBrokerSettlement>& pending,
    const std::optional<fs::path>& exception) {
  ExcludedProjects excluded = attempted;
  for (const auto& [root, _] : pending) excluded.insert(root);
  if (exception) excluded.erase(*exception);
  return excluded;
}

// Works on its own copy and keeps the order of what remains, which the rotation by cursor depends
// on.
std::vector<ForegroundReclamationCandidate> selectable_foreground_reclamation_candidates(
    std::vector<ForegroundReclamationCandidate> candidates, const std::set<fs::path>& attempted,
    const std::set<fs::path>& pending) {
  std::erase_if(candidates, [&](const ForegroundReclamationCandidate& c) {
    return attempted.contains(c.project_root) || pending.contains(c.project_root);
  });
  return candidates;
}

// Rotates through the candidates by remembering the last chosen project, not its index, since the
// list may differ from pass to pass. For [A, B, C] a cursor at B chooses C and a cursor at C wraps
// to A. A cursor that is unset or no longer listed starts again at A. An empty list leaves the
// cursor as it was.
std::optional<ForegroundReclamationCandidate> next_foreground_reclamation_candidate(
    std::optional<fs::path>& cursor, std::vector<ForegroundReclamationCandidate> selectable) {
  if (selectable.empty()) return std::nullopt;
  std::size_t chosen = 0;
  if (cursor) {
    for (std::size_t k = 0; k < selectable.size(); ++k) {
      if (selectable[k].project_root == *cursor) {
        chosen = k + 1 == selectable.size() ? 0 : k + 1;
        break;
      }
    }
  }
  cursor = selectable[chosen].project_root;
  return std::move(selectable[chosen]);
}

// One pass probes capacity, goes through the pending settlements, then asks at most one broker to
// yield, under that project's lease and after a second probe. Only a boundary stop or a failed
// probe is returned as an error; trouble with a single candidate becomes a diagnostic, so the
// caller can go on with another one.
std::expected<Pass, std::string> ForegroundBuildMemoryReclaimer::reclaim_one_request_free_broker(
    const std::function<Status()>& pre_write_check) {
  Pass pass;
  const auto boundary = [&](std::string_view stage) -> std::optional<std::string> {
    // Without a deadline the boundary is not asked at all, and so the cancel file is not looked at
    // here either.
    if (!deadline_) return std::nullopt;
    if (auto clear = require_headless_jps_wait_boundary(cancel_file_, *deadline_, stage); !clear) {
      return clear.error().text();
    }
    return std::nullopt;
  };
  // A probe between two boundary checks of its stage.
  const auto probe = [&](const ExcludedProjects& excluded,
                         std::string_view stage) -> std::expected<ForegroundCapacityOutcome, std::string> {
    if (auto stop = boundary(stage)) return std::unexpected(*stop);
    auto outcome = try_capacity_once(excluded);
    // Asked before the outcome is examined, so a stop that came during the probe is reported ahead
    // of the probe's own error.
    if (auto stop = boundary(stage)) return std::unexpected(*stop);
    if (!outcome) return std::unexpected(outcome.error().text());
    return std::move(*outcome);
  };

  if (auto stop = boundary("foreground broker-memory reclamation")) return std::unexpected(*stop);
  auto opening = probe(foreground_reclamation_excluded_projects(attempted_projects, pending_settlements, std::nullopt),
                       "foreground broker-memory opening capacity probe");
  if (!opening) return std::unexpected(opening.error());
  // With no decision on capacity the pass ends here, leaving pending settlements and attempted
  // projects untouched.
  if (opening->kind == ForegroundCapacityOutcome::Kind::Undecided) return pass;
  const bool shortfall = opening->kind == ForegroundCapacityOutcome::Kind::Shortfall;
  if (shortfall) last_capacity_observation = opening->description;

  // The keys are copied because the loop below erases from the map it would otherwise be walking.
  std::vector<fs::path> keys;
  for (const auto& [root, _] : pending_settlements) keys.push_back(root);
  for (const fs::path& key : keys) {
    // A copy, not a reference: the entry may be erased below.
    const ForegroundPendingBrokerSettlement entry = pending_settlements.at(key);
    // Taken before the observation, so time spent observing cannot make an entry overdue within
    // this pass.
    const bool overdue = rt::Clock::now() >= entry.settlement_deadline;
    const auto observed = observe_pending_foreground_broker_settlement(entry, account_home_);
    if (observed && *observed == PendingBrokerSettlement::Stopping) {
      pending_settlements.erase(key);
      // Without a shortfall the settled entry is just dropped. With one the pass ends at the first
      // broker seen stopping, so that capacity is checked again before another broker is asked;
      // entries not reached yet stay pending.
      if (!shortfall) continue;
      pass.capacity_released = true;
      pass.retry_now = true;
      priority_line(fmt::format(
          "Build Accelerator foreground memory priority observed durable Stopping for `{}`; ordinary admission will "
          "recheck capacity before rotating",
          paths::display(key)));
      return pass;
    }
    // An entry that is not stopping, or whose observation failed, stays pending until its
    // deadline. Once lapsed it moves to the attempted projects, so it is not chosen again before
    // that set is cleared.
    const bool lapsed = (observed && *observed == PendingBrokerSettlement::ReplacedOrGone) || overdue;
    if (!lapsed) continue;
    pending_settlements.erase(key);
    attempted_projects.insert(key);
    // Only the first lapsed entry of a pass is reported.
    if (!pass.diagnostic) {
      pass.diagnostic = fmt::format(
          "broker memory yield for `{}` no longer holds the bounded same-broker settlement fence ({}); retaining its "
          "claim and continuing foreground arbitration",
          paths::display(key), debug_observation(observed));
    }
  }
  // No broker needs to yield; the pending entries were still brought up to date above.
  if (!shortfall) {
    pass.retry_now = true;
    return pass;
  }

  std::set<fs::path> pending_keys;
  for (const auto& [root, _] : pending_settlements) pending_keys.insert(root);
  auto selectable = selectable_foreground_reclamation_candidates(opening->candidates, attempted_projects, pending_keys);
  // Nothing was offered, or what was offered is attempted or pending. Clearing the attempted set
  // lets a later pass begin a new round, while pending projects stay excluded.
  if (selectable.empty()) {
    attempted_projects.clear();
    return pass;
  }
  const auto candidate = next_foreground_reclamation_candidate(reclamation_cursor, std::move(selectable));
  if (!candidate) return pass;
  // Marked before the lease is tried, so a project whose lease fails or is not granted does not
  // hold up the next pass, which moves on to another one.
  attempted_projects.insert(candidate->project_root);
  pass.retry_now = true;

  if (auto stop = boundary("foreground broker-memory candidate lease")) return std::unexpected(*stop);
  auto lease = build_accelerator::try_acquire_build_accelerator_operation_lease(candidate->project_root, account_home_);
  if (!lease) {
    pass.diagnostic = fmt::format("cannot inspect foreground memory candidate `{}`: {}",
                                  paths::display(candidate->project_root), lease.error().text());
    return pass;
  }
  // No lease and no error: the candidate is skipped without a diagnostic.
  if (!*lease) return pass;

  // The first probe ran without the lease, so its answer may be out of date. The candidate already
  // counts as attempted and has to be exempted, or this probe would exclude the very project it is
  // asked about.
  auto under =
      probe(foreground_reclamation_excluded_projects(attempted_projects, pending_settlements, candidate->project_root),
            "foreground broker-memory under-lease capacity probe");
  if (!under) return std::unexpected(under.error());
  // The shortfall is gone, so the broker keeps its memory and the round starts afresh.
  if (under->kind == ForegroundCapacityOutcome::Kind::Available) {
    attempted_projects.clear();
    return pass;
  }
  if (under->kind == ForegroundCapacityOutcome::Kind::Undecided) return pass;
  last_capacity_observation = under->description;
  // A shortfall alone is not enough: the candidate must still be among those offered now that the
  // lease is held.
  const bool still_offered = std::ranges::any_of(under->candidates, [&](const ForegroundReclamationCandidate& c) {
    return c.project_root == candidate->project_root;
  });
  if (!still_offered) return pass;

  if (auto stop = boundary("foreground broker-memory YieldMemory dispatch")) return std::unexpected(*stop);
  // Every caller's check ends with the preparation gate.
  const YieldPreWriteCheck checked = [&]() -> Status {
    TRY(pre_write_check());
    if (auto ready = require_preparation_before_yield_write(); !ready) {
      return VelmoraError::message(std::move(ready.error()));
    }
    return ok();
  };
  auto outcome = reclaim_request_free_broker_memory(candidate->project_root, **lease, deadline_, cancel_file_, checked,
                                                    account_home_);
  // Given up before the outcome is reported, so the formatting and writing below do not hold it.
  lease->reset();
  const std::string root = paths::display(candidate->project_root);
  if (!outcome) {
    pass.diagnostic = fmt::format("request-free broker memory reclamation for `{}` failed: {}", root, outcome.error());
    return pass;
  }
  using Kind = RequestFreeBrokerReclamation::Kind;
  switch (outcome->kind) {
    case Kind::NotReclaimable:
      break;
    case Kind::AlreadySettling:
      pass.diagnostic =
          fmt::format("request-free broker for `{}` is already settling; continuing foreground arbitration", root);
      break;
    case Kind::StoppingAcknowledged:
      pass.capacity_released = true;
      priority_line(fmt::format(
          "Build Accelerator foreground memory priority received durable Stopping acknowledgement for `{}`; ordinary "
          "admission will recheck capacity before rotating",
          root));
      break;
    case Kind::Released:
      // A completed release starts a new round. After a mere acknowledgement the attempted set is
      // kept, so this project is not asked again in the same round.
      attempted_projects.clear();
      pass.capacity_released = true;
      priority_line(fmt::format(
          "Build Accelerator foreground memory priority released the request-free broker for `{}` (predicted claim {} "
          "MiB)",
          root, candidate->claim_mebibytes));
      break;
    // Memory is not counted as released yet; later passes observe this entry until it stops, is
    // replaced or runs past its deadline. This kind must carry both an endpoint and a deadline, as
    // they are read unchecked.
    case Kind::SettlementPending:
      pending_settlements[candidate->project_root] = {candidate->project_root, *outcome->endpoint,
                                                      *outcome->settlement_deadline};
      priority_line(fmt::format(
          "Build Accelerator foreground memory priority initiated bounded request-free broker settlement for `{}` "
          "(predicted claim {} MiB)",
          root, candidate->claim_mebibytes));
      break;
  }
  return pass;
}

}  // namespace velmora::headless_jps
