/*
 * Compares two process observations, or one new observation with the facts an earlier call left in
 * the thread's batch, and keeps the start identities on which both sides agree. Each observation
 * is reduced to its relevant pids, parent links and raw start identities, and it is this reduction
 * that is compared and stored. The rows handed back come from the newest observation; the older
 * side serves as a witness. The slot lease is taken before the first observation and held until
 * the result is built.
 */
#include "process_scan/standalone_jps_observation.hpp"

#include <algorithm>
#include <limits>

#include "process_scan/instance_id.hpp"
#include "process_scan/observer_batch.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/row_filters.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

using observer_batch::Clock;
constexpr std::size_t kMaxAncestors = 16;

// Finds Java behind a wrapper: in "nice java -jar x" the executable is not Java but the second
// token is.
bool any_token_is_java(std::string_view command) {
  const auto tokens = text::split_white_space(command);
  return std::any_of(tokens.begin(), tokens.end(), is_java_executable_ignoring_ascii_case);
}

bool relevant_row(const ProcessRow& row) {
  // Helpers are dropped first, because a helper whose command mentions Java could pass one of the
  // tests below.
  if (is_collection_helper(row)) return false;
  return could_be_ide_row(row) || is_java_executable_ignoring_ascii_case(row.executable) ||
         any_token_is_java(row.command) || command_line_contains_java_launcher_path(row.command);
}

// The facts one observation contributes to a batch.
struct Facts {
  ProcessObservation observation;
  observer_batch::Opening opening;
  Clock::time_point started;
  Clock::duration took{};
};

Result<Facts> observe_facts(const ObservationSource& observe) {
  Facts facts;
  // The clock starts before the observation, so the batch's age counts from the oldest fact in it
  // and the duration includes the identity reads.
  facts.started = Clock::now();
  facts.observation = TRY(observe ? observe() : collect_process_observation());
  facts.opening.parents = facts.observation.parents;
  facts.opening.relevant_pids = standalone_jps_observation_relevant_pids(facts.observation);
  for (const ProcessRow& row : facts.observation.rows) {
    if (!facts.opening.relevant_pids.contains(row.pid)) continue;
    // A larger pid would turn negative in the cast below. The row stays relevant but gets no
    // identity, so it can never be confirmed.
    if (row.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) continue;
    if (auto identity = current_raw_process_identity(static_cast<std::int32_t>(row.pid))) {
      facts.opening.start_identities.emplace(row.pid, std::move(*identity));
    }
  }
  facts.took = Clock::now() - facts.started;
  return facts;
}

template <class Map>
bool same_entry(const Map& a, const Map& b, std::uint32_t pid) {
  const auto x = a.find(pid);
  const auto y = b.find(pid);
  // Missing on both sides counts as agreement, missing on one side as a difference: a pid with
  // parent 7 before and no known parent now disagrees.
  if (x == a.end() || y == b.end()) return x == a.end() && y == b.end();
  return x->second == y->second;
}

// Every pid relevant to both agrees on its parent and start identity.
bool agrees(const observer_batch::Opening& previous, const observer_batch::Opening& fresh) {
  for (const std::uint32_t pid : fresh.relevant_pids) {
    // A newly relevant pid does not invalidate the batch. It has no earlier identity either, so
    // agreeing_identities leaves it out of the confirmed ones.
    if (!previous.relevant_pids.contains(pid)) continue;
    if (!same_entry(previous.parents, fresh.parents, pid)) return false;
    if (!same_entry(previous.start_identities, fresh.start_identities, pid)) return false;
  }
  return true;
}

// Intersects by pid and value: with 10:a and 11:b before and 10:a, 11:c and 12:d now, just 10:a is
// kept. A pid reused by another process drops out this way.
std::map<std::uint32_t, std::string> agreeing_identities(const observer_batch::Opening& previous,
                                                         const observer_batch::Opening& fresh) {
  std::map<std::uint32_t, std::string> kept;
  for (const auto& [pid, identity] : fresh.start_identities) {
    const auto earlier = previous.start_identities.find(pid);
    if (earlier != previous.start_identities.end() && earlier->second == identity) kept.emplace(pid, identity);
  }
  return kept;
}

observer_batch::Opening opening_of(const observer_batch::Batch& batch) {
  return {batch.parents, batch.start_identities, batch.relevant_pids};
}

}  // namespace

std::set<std::uint32_t> standalone_jps_observation_relevant_pids(const ProcessObservation& observation) {
  std::set<std::uint32_t> relevant;
  for (const ProcessRow& row : observation.rows) {
    if (!relevant_row(row)) continue;
    relevant.insert(row.pid);
    // Seeding the set with the row itself ends a parent loop: for 5 -> 6 -> 5 the walk adds 6 and
    // stops.
    std::set<std::uint32_t> visited{row.pid};
    std::uint32_t current = row.pid;
    for (std::size_t step = 0; step < kMaxAncestors; ++step) {
      const auto parent = observation.parents.find(current);
      if (parent == observation.parents.end() || parent->second == 0 || !visited.insert(parent->second).second) break;
      current = parent->second;
      relevant.insert(current);
    }
  }
  return relevant;
}

Result<StableStandaloneJpsObservation> collect_stable_standalone_jps_observation(const ObservationSource& observe) {
  observer_batch::SlotLease lease = observer_batch::SlotLease::take();
  if (!lease.in_scope()) {
    Facts first = TRY(observe_facts(observe));
    Facts second = TRY(observe_facts(observe));
    // The initialisers run left to right, so the relevant pids are already moved out when
    // agreeing_identities runs; it must keep to the start identities.
    return StableStandaloneJpsObservation{std::move(second.observation), std::move(second.opening.relevant_pids),
                                          agreeing_identities(first.opening, second.opening), true};
  }

  observer_batch::Opening previous;
  bool taken_in_call = false;
  if (const auto& batch = lease.batch()) {
    previous = opening_of(*batch);
  } else {
    Facts first = TRY(observe_facts(observe));
    previous = std::move(first.opening);
    taken_in_call = true;
  }
  Facts fresh = TRY(observe_facts(observe));
  // Expiry is checked after the fresh observation, so the time that took counts too. When the
  // batch is too old or disagrees, the fresh facts become the earlier side and one more
  // observation is taken.
  if (!taken_in_call && (lease.batch()->expired(Clock::now()) || !agrees(previous, fresh.opening))) {
    previous = std::move(fresh.opening);
    taken_in_call = true;
    fresh = TRY(observe_facts(observe));
  }

  // The relevant pids are copied here because the opening they belong to may still be moved into
  // the batch below.
  StableStandaloneJpsObservation result{std::move(fresh.observation), fresh.opening.relevant_pids,
                                        agreeing_identities(previous, fresh.opening), taken_in_call};
  // A result that leaned on the batch does not renew it, so reuse cannot stretch its lifetime. An
  // observation slower than that lifetime is not stored, as it would be outdated on arrival.
  if (taken_in_call && fresh.took <= observer_batch::kBatchLifetime) {
    lease.store(observer_batch::Batch::stamp(std::move(fresh.opening), fresh.started));
  }
  return result;
}

}  // namespace velmora::process_scan
