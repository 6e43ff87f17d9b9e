#pragma once
// Account and Telegram request proofs from one long-lived engine process ("transfer
// request-signing-worker"), one JSON line per request and one per answer, matched by id. The
// channel is strict: an undecodable or overlong line, an answer nobody waits for, the process
// ending, a request without an answer for 20 s or a cancelled request takes the whole process
// down and fails every waiting request with deviceProofUnavailable; the next request starts a
// fresh process. At most 32 requests wait at once and 32 lines queue towards the process; a
// process with nothing to do for 60 s is retired.
//
// Threads: `proof` writes its line into the process's input itself and blocks its calling thread
// until the answer (or the time-out, or the caller's stop token); the process runs on a thread of
// its own, its output handed over chunk by chunk in order; every event carries the generation of
// the process it belongs to and is dropped once a newer process (or none) is current.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account_client/device_proof_providing.hpp"
#include "runner/engine_command_runner.hpp"

namespace velmora::mac {

class EngineRequestSigningWorker {
 public:
  static constexpr std::size_t maximumLineBytes = 8192;
  static constexpr std::size_t maximumPending = 32;
  static constexpr std::size_t maximumQueuedLines = 32;

  // The app's one worker: 20 s per request, retired after 60 s of idleness.
  static EngineRequestSigningWorker& shared();

  EngineRequestSigningWorker(std::chrono::nanoseconds timeout, std::chrono::nanoseconds idle);
  ~EngineRequestSigningWorker();
  EngineRequestSigningWorker(const EngineRequestSigningWorker&) = delete;
  EngineRequestSigningWorker& operator=(const EngineRequestSigningWorker&) = delete;

  // The proof of one request of `kind` ("account" or "telegram"), signed by the engine at
  // `executable` with the device state of `stateDirectory`.
  DeviceProofResult<AccountDeviceRequestProof> proof(const std::string& executable, const std::string& stateDirectory,
                                                     std::string_view kind, std::string_view method,
                                                     std::string_view pathAndQuery, std::string_view bodySHA256,
                                                     std::stop_token stop = {});

  // Whether a process is running now (for tests and the benchmark).
  bool isRunning() const;
  // The generation of the running process, or 0.
  std::uint64_t generation() const;

 private:
  struct Pending;
  struct Input;

  void start(const std::string& executable, const std::string& stateDirectory);
  void receive(std::string_view chunk, std::uint64_t generation);
  void ended(std::uint64_t generation);
  void expire(const std::string& id, std::uint64_t generation);
  void cancel(const std::string& id, std::uint64_t generation);
  void watchIdleness(std::uint64_t generation, std::stop_token stop);
  // Everything below runs with `mutex_` held.
  void stopLocked();
  void markIdle();
  void fail(Pending& pending, DeviceProofResult<AccountDeviceRequestProof> result);

  const std::chrono::nanoseconds timeout_;
  const std::chrono::nanoseconds idle_;
  EngineCommandRunner runner_;

  mutable std::mutex mutex_;
  std::uint64_t session_ = 0;  // 0: no process
  std::uint64_t nextGeneration_ = 1;
  std::vector<std::string> key_;
  std::shared_ptr<Input> input_;
  std::stop_source processStop_;
  std::string buffer_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::chrono::steady_clock::time_point idleSince_;
  bool idleWatcherWaitsForQuiet_ = false;
  std::condition_variable_any idleWake_;
  // Threads that ended their part, joined outside the lock.
  std::vector<std::jthread> finished_;
  std::jthread process_;
  std::jthread idleTimer_;
};

}  // namespace velmora::mac
