#pragma once
// How long the main actor keeps posted work waiting: a thread posts a tick every 2 ms and the
// longest wait between a post and its run is kept (a turn of the actor that blocks shows as one).

#include <atomic>
#include <chrono>
#include <thread>

#include "support/main_actor.hpp"

namespace velmora::mac {

class Ticker {
 public:
  explicit Ticker(MainActor& actor) : actor_(actor), thread_([this] { run(); }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  void reset() { worst_ = 0; }
  double worstMilliseconds() const { return static_cast<double>(worst_.load()) / 1000.0; }

 private:
  using Clock = std::chrono::steady_clock;
  void run() {
    while (!stop_) {
      const auto posted = Clock::now();
      actor_.post([this, posted] {
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - posted).count();
        auto worst = worst_.load();
        while (waited > worst && !worst_.compare_exchange_weak(worst, waited)) {
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  MainActor& actor_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> worst_{0};
  std::thread thread_;
};

}  // namespace velmora::mac
