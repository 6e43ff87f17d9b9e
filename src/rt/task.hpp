#pragma once
// Work that runs beside its creator on a named thread of its own, owned and joined by the
// creator (a Task), and a set of such tasks joined in the order they finish (a TaskGroup).
//
// The body gets a stop token; request_stop() asks it to end (every rt wait it passes the
// token to wakes at once). An exception escaping the body ends the task as "panicked"; it
// never reaches the creator. Dropping a Task requests stop and then waits for the body to
// end, without a bound: bodies must honour stop promptly.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "rt/wait.hpp"

namespace velmora::rt {

enum class Joined { completed, panicked, timed_out };

using TaskBody = std::move_only_function<void(std::stop_token)>;

class Task {
 public:
  // Starts the body on a new thread named `name` (cut to 15 bytes). Fails only when the
  // system refuses a new thread.
  static Result<Task> spawn(std::string_view name, TaskBody body);

  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;
  ~Task();

  void request_stop() noexcept;
  std::stop_token stop_token() const noexcept;
  // True once the body has returned or thrown.
  bool finished() const noexcept;
  // Waits until the body has ended or the deadline passes. After completed or panicked the
  // thread is joined and later calls give the same answer; after timed_out it runs on.
  Joined join(Deadline deadline = Deadline::never());

  struct State;

 private:
  explicit Task(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Requests stop of every task still in the group and joins them all.
  ~TaskGroup();

  // Starts a task in the group; its id counts up from 0 in spawn order.
  Result<std::size_t> spawn(std::string_view name, TaskBody body);

  // Joins the task that finished first among those not yet joined and gives its id and
  // outcome. Nothing when the group is empty, or when the deadline, a stop request or the
  // checkpoint came before any task finished.
  std::optional<std::pair<std::size_t, Joined>> join_next(Deadline deadline, const Interrupt& interrupt);

  void request_stop_all() noexcept;
  // Tasks spawned and not yet joined.
  std::size_t size() const noexcept;

  struct Finished;

 private:
  std::shared_ptr<Finished> finished_;
  std::vector<std::pair<std::size_t, Task>> running_;
  std::size_t next_id_ = 0;
};

}  // namespace velmora::rt
