/*
 * Runs each task body on its own jthread and tells the owner how it ended. The thread records the
 * outcome in a state it shares with the owner and notifies; join() waits on that state first,
 * since a plain thread join has no time limit, and only then joins the thread. A group wraps each
 * body so that its id enters a queue as the body ends, and join_next() takes ids from that queue
 * and joins the matching task.
 */
#include "rt/task.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"
#include "rt/condition_wait.hpp"

namespace velmora::rt {

struct Task::State {
  std::jthread thread;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool ended = false;  // guarded by mutex
  std::atomic<bool> finished{false};
  std::atomic<bool> panicked{false};
};

namespace {

// Runs the body and records how it ended; nothing escapes the thread.
void run_body(Task::State& state, TaskBody& body, std::stop_token token) {
  try {
    body(std::move(token));
  } catch (...) {
    // Stored before ended is set, so a joiner that sees ended also sees the panic.
    state.panicked.store(true, std::memory_order_release);
  }
  {
    // Set under the mutex so that the change cannot fall between a joiner's check of ended and its
    // sleep, which would lose the wakeup.
    std::lock_guard lock(state.mutex);
    state.ended = true;
    state.finished.store(true, std::memory_order_release);
  }
  state.cv.notify_all();
}

}  // namespace

Result<Task> Task::spawn(std::string_view name, TaskBody body) {
  auto state = std::make_shared<State>();
  try {
    // The thread holds only a raw pointer: the owner outlives it (its destructor joins).
    state->thread = std::jthread(
        [raw = state.get(), thread_name = std::string(name), body = std::move(body)](std::stop_token token) mutable {
          platform::set_current_thread_name(thread_name);
          run_body(*raw, body, std::move(token));
        });
  } catch (const std::system_error& e) {
    return IoError::from_errno(e.code().value());
  }
  return Task(std::move(state));
}

Task::Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Leaves the source without state: its finished() is then true and its join() gives completed at
// once.
Task::Task(Task&&) noexcept = default;

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    if (state_) {
      request_stop();
      (void)join();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Task::~Task() {
  if (!state_) return;
  request_stop();
  (void)join();
}

void Task::request_stop() noexcept {
  if (state_) state_->thread.request_stop();
}

std::stop_token Task::stop_token() const noexcept {
  return state_ ? state_->thread.get_stop_token() : std::stop_token{};
}

bool Task::finished() const noexcept { return !state_ || state_->finished.load(std::memory_order_acquire); }

Joined Task::join(Deadline deadline) {
  if (!state_) return Joined::completed;
  {
    std::unique_lock lock(state_->mutex);
    // Without an interrupt only the deadline can cut this wait short, so an early wake means
    // timed_out.
    if (detail::wait_until_ready(state_->cv, lock, deadline, Interrupt::none(), [&] { return state_->ended; })) {
      return Joined::timed_out;
    }
  }
  // The thread may still be notifying on the state's cv after ended is set, so it is joined before
  // the state can go. A later call finds it no longer joinable and skips this.
  if (state_->thread.joinable()) state_->thread.join();
  return state_->panicked.load(std::memory_order_acquire) ? Joined::panicked : Joined::completed;
}

struct TaskGroup::Finished {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::deque<std::size_t> ids;  // in the order the bodies ended
};

TaskGroup::TaskGroup() : finished_(std::make_shared<Finished>()) {}

TaskGroup::~TaskGroup() {
  // Asks all of them before the first join, so the bodies wind down side by side and not one after
  // another.
  request_stop_all();
  running_.clear();  // each Task joins in its destructor
}

Result<std::size_t> TaskGroup::spawn(std::string_view name, TaskBody body) {
  const std::size_t id = next_id_;
  // The id is queued while the wrapper is still unwinding, before run_body() records the outcome,
  // so join_next() has to call join() before it can report one.
  auto task = TRY(Task::spawn(name, [finished = finished_, id, body = std::move(body)](std::stop_token token) mutable {
    // Reports the end even when the body throws (the Task records the panic).
    struct Report {
      Finished& finished;
      std::size_t id;
      ~Report() {
        {
          std::lock_guard lock(finished.mutex);
          finished.ids.push_back(id);
        }
        finished.cv.notify_all();
      }
    } report{*finished, id};
    body(std::move(token));
  }));
  // Reached only when the thread started, so a failed spawn uses up no id.
  ++next_id_;
  running_.emplace_back(id, std::move(task));
  return id;
}

std::optional<std::pair<std::size_t, Joined>> TaskGroup::join_next(Deadline deadline, const Interrupt& interrupt) {
  if (running_.empty()) return std::nullopt;
  std::size_t id = 0;
  {
    std::unique_lock lock(finished_->mutex);
    if (detail::wait_until_ready(finished_->cv, lock, deadline, interrupt, [&] { return !finished_->ids.empty(); })) {
      return std::nullopt;
    }
    id = finished_->ids.front();
    finished_->ids.pop_front();
  }
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->first != id) continue;
    // The body has ended; this join only waits for the thread's last instructions.
    const Joined outcome = it->second.join();
    running_.erase(it);
    return std::pair{id, outcome};
  }
  return std::nullopt;  // unreachable: every reported id is still running
}

void TaskGroup::request_stop_all() noexcept {
  for (auto& [id, task] : running_) task.request_stop();
}

std::size_t TaskGroup::size() const noexcept { return running_.size(); }

}  // namespace velmora::rt
