#include "rt/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"

namespace velmora::rt {

struct Runtime::State {
  std::atomic<std::size_t> detached{0};

  std::mutex pool_mutex;
  std::condition_variable pool_cv;
  std::condition_variable idle_cv;                   // a pool thread became idle
  std::deque<std::move_only_function<void()>> jobs;  // guarded by pool_mutex
  std::size_t pool_threads = 0;                      // guarded by pool_mutex
  std::size_t idle_threads = 0;                      // guarded by pool_mutex
  std::atomic<std::size_t> pool_threads_made{0};
};

namespace {

void run_pool_thread(Runtime::State& state) {
  platform::set_current_thread_name("velmora-blocking");
  std::unique_lock lock(state.pool_mutex);
  for (;;) {
    ++state.idle_threads;
    state.idle_cv.notify_all();
    state.pool_cv.wait(lock, [&] { return !state.jobs.empty(); });
    --state.idle_threads;
    auto job = std::move(state.jobs.front());
    state.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // The job's sender was dropped unsent during unwinding: its receiver sees Closed.
    }
    job = nullptr;  // release what the job captured before waiting again
    lock.lock();
  }
}

}  // namespace

Runtime& Runtime::current() {
  // Never destroyed: detached and pool threads may still use it while the process exits.
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() : state_(new State()) {}

void Runtime::submit_blocking(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->pool_mutex);
  state_->jobs.push_back(std::move(job));
  const bool need_thread = state_->idle_threads < state_->jobs.size() && state_->pool_threads < blocking_thread_cap;
  if (need_thread) {
    try {
      std::thread(run_pool_thread, std::ref(*state_)).detach();
      ++state_->pool_threads;
      state_->pool_threads_made.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::system_error&) {
      if (state_->pool_threads == 0) {
        // No thread will ever run it: dropping the job closes its receiver.
        auto dropped = std::move(state_->jobs.back());
        state_->jobs.pop_back();
        lock.unlock();
        return;
      }
    }
  }
  lock.unlock();
  state_->pool_cv.notify_one();
}

Status Runtime::detach(std::string_view name, std::move_only_function<void()> fn) {
  state_->detached.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread([state = state_, thread_name = std::string(name), fn = std::move(fn)]() mutable {
      platform::set_current_thread_name(thread_name);
      try {
        fn();
      } catch (...) {
        // Ends this thread only; a detached thread has nobody to report to.
      }
      fn = nullptr;
      state->detached.fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  } catch (const std::system_error& e) {
    state_->detached.fetch_sub(1, std::memory_order_acq_rel);
    return IoError::from_errno(e.code().value());
  }
  return ok();
}

void Runtime::wait_blocking_idle() {
  std::unique_lock lock(state_->pool_mutex);
  state_->idle_cv.wait(lock, [&] { return state_->jobs.empty() && state_->idle_threads == state_->pool_threads; });
}

std::size_t Runtime::detached_count() const noexcept { return state_->detached.load(std::memory_order_acquire); }

std::size_t Runtime::blocking_thread_count() const noexcept {
  return state_->pool_threads_made.load(std::memory_order_relaxed);
}

}  // namespace velmora::rt
