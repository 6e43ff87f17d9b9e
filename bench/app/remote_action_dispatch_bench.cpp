// A Start queued for this Mac by another device, from the account service's queue to the engine's
// `dispatch start-server` run, and then to the terminal progress event the service receives. The
// store runs on its real actor thread, signed in to the fake account service with a bound Telegram
// chat (so the finished action owes both post-terminal publications: the device snapshot and the
// Telegram session), over the real engine and the tests' launchable project, whose fake JDK's
// server is ready at once. The real engine, not the fake one, because the dispatch it runs must
// start a server the next fresh observation finds, as the user's would. Each round:
//  1. after the poll is back at its idle cadence (at least 1.5 s after the last action, then a
//     random part of one 0.75 s interval, so the queue lands anywhere in a poll's wait), the service
//     queues an "ide.start"; the time to the engine's `dispatch start-server` run (its wrapper's
//     log line, seen through inotify) is one sample (target: under 1 s);
//  2. from the end of the store's server action to the terminal event the service received, against
//     the fresh observation and the two publications the reconciliation makes, timed on the same
//     store through the same calls while the server runs (target: within 1.25 times); the whole
//     reconciliation (its barrier closed) is printed beside them;
//  3. an "ide.stop" ends the server before the next round.
// Run: remote_action_dispatch_bench [rounds [-v]] (100 by default). Median, p95 and worst are
// printed; -v also prints each round's scans and publications after the server action's end.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../scratch_dir.hpp"
#include "support/remote_lifecycle_fixture.hpp"

namespace {

using namespace velmora::mac;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
namespace T = velmora::mac::testing;
using nlohmann::json;

// A failed round ends the bench by unwinding, so every folder and child is cleaned up.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double unixMs(Clock::time_point at) { return ms(at.time_since_epoch()); }

struct Figures {
  double median, p95, worst;
};
Figures figures(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 95 / 100)], values.back()};
}

// When each line holding `needle` reached a log another process appends to (the engine wrapper's
// calls, the service's requests).
class LineWatch {
 public:
  LineWatch(const std::filesystem::path& log, std::string needle)
      : log_(log), needle_(std::move(needle)), fd_(::inotify_init1(IN_CLOEXEC)) {
    std::ofstream(log, std::ios::app).flush();
    ::inotify_add_watch(fd_, log.c_str(), IN_MODIFY);
    thread_ = std::thread([this] { run(); });
  }
  ~LineWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;
  std::vector<Clock::time_point> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    std::ifstream in(log_);
    std::string partial;
    alignas(inotify_event) char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto at = Clock::now();
      if (::read(fd_, buffer, sizeof buffer) <= 0) continue;
      in.clear();
      for (std::string line; std::getline(in, line);) {
        if (in.eof()) {  // a line still being written
          partial += line;
          break;
        }
        line = partial + line;
        partial.clear();
        if (line.find(needle_) != std::string::npos) {
          const std::lock_guard lock(mutex_);
          seen_.push_back(at);
        }
      }
    }
  }
  std::filesystem::path log_;
  std::string needle_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> seen_;
  std::thread thread_;
};

// The store's own server action, timed at its end.
Async<OverviewServerActionDispatchResult> timedAction(std::weak_ptr<AppStore> weak, OverviewServerAction action,
                                                      IdeDiscoveryEntry ide, std::string application,
                                                      std::shared_ptr<std::atomic<double>> endedAtUnixMs) {
  auto running = T::runUnsealed(std::move(weak), action, std::move(ide), std::move(application));
  auto result = co_await running;
  endedAtUnixMs->store(unixMs(Clock::now()));
  co_return result;
}

// A fresh observation and the two publications made from it, as the post-terminal reconciliation
// makes them: under the projection barrier, once no publication begun before it is in flight (the
// reconciliation's settlement step, not timed), then timed from the observation to both answers.
// Sets `took` (milliseconds) or `error`, then `done`.
Async<void> observeAndPublish(AppStore* store, TaskHandle task, double* took, std::string* error,
                              std::atomic<bool>* done) {
  const std::string barrier = store->remoteLifecycle().beginRemoteLifecyclePostTerminalProjectionBarrier();
  while (store->accountDeviceServices().isAccountDeviceSnapshotPublishInFlight() ||
         store->notifications().isTelegramRemoteControlBusy()) {
    auto pause = sleepFor(task, std::chrono::milliseconds(5));
    if (!co_await pause) break;
  }
  const auto started = Clock::now();
  auto refreshing = store->remoteLifecycle().refreshAuthoritativeProcessObservationForRemoteTerminal(task);
  auto capture = co_await refreshing;
  if (capture) {
    auto state = std::make_shared<RemoteLifecyclePostTerminalProjectionConfirmationState>(store->actor());
    auto publishing = store->remoteLifecycle().publishPostTerminalProjectionAdapters(task, *capture, state);
    const auto published = co_await publishing;
    if (!published) *error = published.error();
  } else {
    *error = capture.error();
  }
  *took = ms(Clock::now() - started);
  store->remoteLifecycle().finishRemoteLifecyclePostTerminalProjectionBarrier(barrier);
  *done = true;
}

class Bench {
 public:
  Bench(int rounds, bool verbose) : rounds_(rounds), verbose_(verbose) {}

  void run() {
    setUp();
    std::mt19937 random(84);
    std::uniform_int_distribution<int> phase(0, 749);
    std::vector<double> dispatches, pollWaits, admissions, terminals, settled, baselines;
    for (int round = 0; round < rounds_; ++round) {
      std::this_thread::sleep_for(1500ms + std::chrono::milliseconds(phase(random)));
      const std::string id = "act-bench-start-" + std::to_string(round);
      const auto startsBefore = dispatches_->seen().size();
      ended_->store(0);
      const auto queued = Clock::now();
      queue(f_.action(id, AccountDeviceActionID::ideStart));
      if (!until([&] { return dispatches_->seen().size() > startsBefore; }, 10s))
        throw Failure("round " + std::to_string(round) + ": no dispatch start-server (" + status() + ")");
      const auto dispatched = dispatches_->seen()[startsBefore];
      dispatches.push_back(ms(dispatched - queued));
      // The poll that handed the action out: the last one before the dispatch.
      const auto asked = polls_->seen();
      const auto handing = std::find_if(asked.rbegin(), asked.rend(), [&](auto at) { return at <= dispatched; });
      if (handing == asked.rend() || *handing < queued) throw Failure("the handing poll was not seen");
      pollWaits.push_back(ms(*handing - queued));
      admissions.push_back(ms(dispatched - *handing));
      if (!until([&] { return f_.endedWith(id, "succeeded"); }, 30s))
        throw Failure("round " + std::to_string(round) + ": the start did not succeed (" + status() + ")");
      const double terminalAt = terminalReceivedAt(id);
      const double endedAt = ended_->load();
      if (endedAt == 0) throw Failure("the server action's end was not seen");
      terminals.push_back(terminalAt - endedAt);
      if (!T::waitOnActor(actor_, [&] { return !store_->remoteLifecycle().remoteLifecyclePostTerminalProjectionBarrierID(); }, 30s, 1ms))
        throw Failure("the reconciliation did not settle (" + status() + ")");
      settled.push_back(unixMs(Clock::now()) - endedAt);
      if (verbose_) timeline(round, endedAt, terminalAt);
      if (f_.engineRuns("dispatch start-server") != round + 1) throw Failure("a start ran more than once");
      baselines.push_back(observationAndPublications());
      stop(round);
    }
    const auto d = figures(dispatches);
    const auto t = figures(terminals);
    const auto s = figures(settled);
    const auto b = figures(baselines);
    std::printf("queued -> dispatch start-server: median %.1f ms, p95 %.1f ms, worst %.1f ms over %d "
                "(target < 1000 ms at the idle cadence: one 750 ms poll plus the admission)\n",
                d.median, d.p95, d.worst, rounds_);
    const auto w = figures(pollWaits);
    const auto a = figures(admissions);
    std::printf("  of which queued -> the poll that handed it out: median %.1f ms, p95 %.1f ms, worst %.1f ms; "
                "that poll -> dispatch (request, admission, server action's start): median %.1f ms, p95 %.1f ms, "
                "worst %.1f ms\n",
                w.median, w.p95, w.worst, a.median, a.p95, a.worst);
    std::printf("server action ended -> terminal event at the service: median %.1f ms, p95 %.1f ms, worst %.1f ms; "
                "fresh observation + two publications: median %.1f ms, p95 %.1f ms; ratio of medians %.2f "
                "(target <= 1.25)\n",
                t.median, t.p95, t.worst, b.median, b.p95, t.median / b.median);
    std::printf("server action ended -> reconciliation settled (fresh snapshots published): median %.1f ms, "
                "p95 %.1f ms, worst %.1f ms; ratio of medians to the observation and publications %.2f\n",
                s.median, s.p95, s.worst, s.median / b.median);
    std::printf("dispatch start-server runs: %d (%d expected)\n", f_.engineRuns("dispatch start-server"), rounds_);
  }

  ~Bench() {
    dispatches_.reset();
    polls_.reset();
    scans_.reset();
    devicePublications_.reset();
    telegramPublications_.reset();
    if (store_) {
      // A server a failed round left running is stopped before the store goes.
      if (serverRunning()) {
        queue(f_.action("act-bench-cleanup", AccountDeviceActionID::ideStop));
        until([&] { return f_.progress("act-bench-cleanup").size() > 0 && !serverRunning(); }, 20s);
      }
      T::onActor(actor_, [&] {
        store_->stopProcessPolling();
        store_.reset();
      });
    }
    f_.s.store = nullptr;
  }

 private:
  void setUp() {
    f_.makeFixtureProject();
    f_.prepare();
    f_.customizeMore = [this](AppStoreDependencies& d) {
      d.actor = &actor_;
      d.openURL = [](const std::string&) { return true; };
      d.telegramBindingStore = std::make_shared<TelegramNotificationBindingStore>(
          (f_.home / "Notifications").string(), (f_.home / "Device").string(), [] { return std::string(64, 'f'); });
    };
    base_ = T::DevicesStore::script();
    base_["device_keys"] = f_.s.signer->deviceKeys();
    base_["telegram"] = json::object();
    f_.service->setScript(base_);
    auto dependencies = f_.s.dependencies();
    T::onActor(actor_, [&] {
      store_ = AppStore::make(std::move(dependencies));
      f_.s.store = store_.get();
      std::weak_ptr<AppStore> weak = store_;
      store_->remoteLifecycle().remoteLifecycleActionTerminalExecutor = [weak, ended = ended_](TaskHandle, OverviewServerAction action,
                                                                             IdeDiscoveryEntry ide, std::string app) {
        return timedAction(weak, action, std::move(ide), std::move(app), ended);
      };
      store_->startApplicationServicesIfNeeded();
    });
    if (!T::waitOnActor(actor_, [&] {
          const auto state = store_->accountDeviceServices().accountDeviceConnectionState();
          return state == AccountDeviceConnectionState::ready && !store_->accountDeviceServices().isAccountDevicesBusy();
        }, 30s))
      throw Failure("the store never signed in and registered (" + status() + ")");
    T::onActor(actor_, [&] { store_->notifications().connectTelegramNotifications(); });
    if (!T::waitOnActor(actor_, [&] {
          return !store_->isTelegramBindingBusy() &&
                 store_->telegramBinding().phase == TelegramNotificationBindingPhase::connected;
        }, 30s))
      throw Failure("the Telegram chat was never bound (" + status() + ")");
    dispatches_ = std::make_unique<LineWatch>(f_.engineCalls, "dispatch start-server");
    polls_ = std::make_unique<LineWatch>(f_.service->stateDirectory() / "requests.jsonl",
                                         R"("path":"/v1/account/devices/actions/next")");
    if (verbose_) {
      scans_ = std::make_unique<LineWatch>(f_.engineCalls, "scan-processes");
      devicePublications_ = std::make_unique<LineWatch>(f_.service->stateDirectory() / "requests.jsonl",
                                                        R"("path":"/v1/account/devices/session")");
      telegramPublications_ =
          std::make_unique<LineWatch>(f_.service->stateDirectory() / "telegram-sessions.jsonl", "telegram_control");
    }
    T::onActor(actor_, [&] { store_->startProcessPolling("", ""); });
    if (!T::waitOnActor(actor_, [&] { return f_.discovered(); }, 60s, 250ms))
      throw Failure("the project was never discovered and offered (" + status() + ")");
  }

  void queue(const json& action) {
    json script = base_;
    script["device_actions"] = {action};
    f_.service->setScript(script);
  }

  // Asked from this thread every millisecond (the service's files and logs).
  static bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // What ran between the server action's end and the reconciliation's end, in milliseconds from
  // that end: the scans begun, the device snapshot and the Telegram session received.
  void timeline(int round, double endedAt, double terminalAt) {
    std::string line = "round " + std::to_string(round) + ": terminal +" + std::to_string(int(terminalAt - endedAt));
    const auto after = [&](LineWatch& watch, const char* name) {
      for (const auto at : watch.seen())
        if (unixMs(at) >= endedAt) line += std::string(", ") + name + " +" + std::to_string(int(unixMs(at) - endedAt));
    };
    after(*scans_, "scan");
    after(*devicePublications_, "device snapshot");
    after(*telegramPublications_, "telegram session");
    std::fprintf(stderr, "%s\n", line.c_str());
  }

  // When the service received the action's terminal event (its own clock, in milliseconds).
  double terminalReceivedAt(const std::string& actionID) const {
    std::ifstream in(f_.service->stateDirectory() / "device-action-progress.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto parsed = json::parse(line);
      if (parsed["action_id"] == actionID && parsed["body"].value("phase", "") == "terminal")
        return parsed["received_at_unix_ms"].get<double>();
    }
    throw Failure("no terminal event for " + actionID);
  }

  bool serverRunning() {
    bool running = false;
    T::onActor(actor_, [&] { running = f_.serverRunning(); });
    return running;
  }

  std::string status() {
    std::string text;
    if (store_) T::onActor(actor_, [&] { text = store_->statusText() + " / " + store_->output(); });
    return text;
  }

  double observationAndPublications() {
    std::string error;
    double took = 0;
    std::atomic<bool> done{false};
    TaskHandle task;
    T::onActor(actor_, [&] {
      task = startTask(actor_, [&](TaskHandle running) {
        return observeAndPublish(store_.get(), std::move(running), &took, &error, &done);
      });
    });
    if (!until([&] { return done.load(); }, 30s)) throw Failure("the observation and publications never ended");
    T::onActor(actor_, [&] { task.reset(); });
    if (!error.empty()) throw Failure("the observation and publications failed: " + error);
    return took;
  }

  void stop(int round) {
    const std::string id = "act-bench-stop-" + std::to_string(round);
    queue(f_.action(id, AccountDeviceActionID::ideStop));
    if (!until([&] { return f_.endedWith(id, "succeeded"); }, 30s))
      throw Failure("round " + std::to_string(round) + ": the stop did not succeed (" + status() + ")");
    if (!T::waitOnActor(actor_, [&] {
          return !f_.serverRunning() && !store_->remoteLifecycle().remoteLifecyclePostTerminalProjectionBarrierID();
        }, 30s, 5ms))
      throw Failure("round " + std::to_string(round) + ": the server outlived its stop");
    if (!until([&] { return f_.offers(AccountDeviceActionID::ideStart); }, 30s))
      throw Failure("round " + std::to_string(round) + ": the Start was not offered again");
  }

  int rounds_;
  bool verbose_;
  ThreadMainActor actor_;
  T::RemoteLifecycleFixture f_;
  json base_;
  std::shared_ptr<AppStore> store_;
  std::shared_ptr<std::atomic<double>> ended_ = std::make_shared<std::atomic<double>>(0);
  std::unique_ptr<LineWatch> dispatches_;
  std::unique_ptr<LineWatch> polls_;
  std::unique_ptr<LineWatch> scans_, devicePublications_, telegramPublications_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  // Everything the bench and its children make goes under one scratch folder, removed at the end.
  bench::Scratch scratch("velmora-dispatch-bench");
  std::filesystem::create_directories(scratch.root / "tmp");
  ::setenv("TMPDIR", (scratch.root / "tmp").c_str(), 1);
  std::ifstream load("/proc/loadavg");
  std::stringstream text;
  text << load.rdbuf();
  std::printf("load average: %s", text.str().c_str());
  try {
    Bench(rounds, argc > 2 && std::string(argv[2]) == "-v").run();
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
