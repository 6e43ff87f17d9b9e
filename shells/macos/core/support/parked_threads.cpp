#include "support/parked_threads.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::mac::ParkedThreads {

namespace {

constexpr auto kParkedLimit = std::chrono::seconds(60);

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t parked = 0;
};

// Never destroyed: parked threads may still wait on it while the process ends.
Pool& pool() {
  static Pool* const shared = new Pool;
  return *shared;
}

void serve(Pool& p) {
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.jobs.empty()) {
      ++p.parked;
      const bool woken = p.wake.wait_for(lock, kParkedLimit, [&] { return !p.jobs.empty(); });
      --p.parked;
      if (!woken) return;
    }
    auto job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the thread parks
    lock.lock();
  }
}

}  // namespace

void run(std::function<void()> job) {
  auto& p = pool();
  bool start = false;
  {
    std::lock_guard lock(p.mutex);
    p.jobs.push_back(std::move(job));
    start = p.jobs.size() > p.parked;
  }
  if (start) {
    std::thread([&p] { serve(p); }).detach();
  } else {
    p.wake.notify_one();
  }
}

}  // namespace velmora::mac::ParkedThreads
