/*
 * Runs one step on a spawned task and the other on the caller, or both in turn without a task.
 */
#include "database_restore/side_by_side.hpp"

#include "rt/task.hpp"

namespace velmora::database_restore {

Status side_by_side(std::string_view name, const std::function<Status()>& first, const std::function<Status()>& second) {
  std::optional<Status> other;
  auto task = rt::Task::spawn(name, [&](std::stop_token) { other = second(); });
  if (!task) {
    TRY(first());
    return second();
  }
  const Status done = first();
  // Joined before `done` is examined, because the task writes the local `other`.
  task->join();
  TRY(done);
  if (!other) return VelmoraError::message(std::string(name) + " ended without an answer");
  return *other;
}

}  // namespace velmora::database_restore
