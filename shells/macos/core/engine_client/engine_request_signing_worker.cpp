#include "engine_client/engine_request_signing_worker.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/decoding.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

DeviceProofFailure unavailable() { return AccountClientError(AccountClientError::Kind::deviceProofUnavailable); }

}  // namespace

struct EngineRequestSigningWorker::Pending {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<DeviceProofResult<AccountDeviceRequestProof>> result;
};

// The lines towards the process's standard input, written by the caller's own thread: a line
// offered before the process has started waits (at most 32), and a line the pipe refuses, or
// any line once finished, is refused.
struct EngineRequestSigningWorker::Input {
  std::mutex mutex;
  std::deque<std::string> early;
  std::optional<EngineStandardInput> pipe;
  bool finished = false;

  bool offer(std::string line) {
    std::lock_guard lock(mutex);
    if (finished) return false;
    if (pipe) return pipe->write(line);
    if (early.size() >= maximumQueuedLines) return false;
    early.push_back(std::move(line));
    return true;
  }
  // False when a waiting line could not be written.
  bool opened(EngineStandardInput input) {
    std::lock_guard lock(mutex);
    if (finished) return true;
    pipe.emplace(std::move(input));
    bool written = true;
    for (const auto& line : early) written = written && pipe->write(line);
    early.clear();
    return written;
  }
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    early.clear();
    if (pipe) pipe->close();
  }
};

EngineRequestSigningWorker& EngineRequestSigningWorker::shared() {
  // Lives as long as the app: its process threads may still be ending at exit.
  static EngineRequestSigningWorker* const worker =
      new EngineRequestSigningWorker(std::chrono::seconds(20), std::chrono::seconds(60));
  return *worker;
}

EngineRequestSigningWorker::EngineRequestSigningWorker(std::chrono::nanoseconds timeout, std::chrono::nanoseconds idle)
    : timeout_(timeout), idle_(idle) {}

EngineRequestSigningWorker::~EngineRequestSigningWorker() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    stopLocked();
    threads = std::move(finished_);
    threads.push_back(std::move(process_));
    threads.push_back(std::move(idleTimer_));
  }
  threads.clear();  // joined here, outside the lock
}

bool EngineRequestSigningWorker::isRunning() const {
  std::lock_guard lock(mutex_);
  return session_ != 0;
}

std::uint64_t EngineRequestSigningWorker::generation() const {
  std::lock_guard lock(mutex_);
  return session_;
}

void EngineRequestSigningWorker::fail(Pending& pending, DeviceProofResult<AccountDeviceRequestProof> result) {
  std::lock_guard lock(pending.mutex);
  if (!pending.result) pending.result = std::move(result);
  pending.ready.notify_all();
}

void EngineRequestSigningWorker::stopLocked() {
  session_ = 0;
  if (input_) {
    input_->finish();
    input_.reset();
  }
  processStop_.request_stop();
  buffer_.clear();
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& [id, pending] : waiting) fail(*pending, std::unexpected(unavailable()));
}

void EngineRequestSigningWorker::start(const std::string& executable, const std::string& stateDirectory) {
  const std::uint64_t generation = nextGeneration_++;
  session_ = generation;
  key_ = {executable, stateDirectory};
  input_ = std::make_shared<Input>();
  processStop_ = std::stop_source();
  if (process_.joinable()) finished_.push_back(std::move(process_));
  if (idleTimer_.joinable()) finished_.push_back(std::move(idleTimer_));
  idleSince_ = std::chrono::steady_clock::now();
  idleWatcherWaitsForQuiet_ = false;
  EngineStreamingRunRequest request;
  request.executableURL = executable;
  request.arguments = {"transfer",     "request-signing-worker", "--state-dir",
                       stateDirectory, "--parent-pid",           std::to_string(::getpid())};
  request.standardInputOpened = [this, input = input_, generation](EngineStandardInput opened) {
    if (input->opened(std::move(opened))) return;
    std::lock_guard lock(mutex_);
    if (generation == session_) stopLocked();
  };
  request.timeoutSeconds = 86'400;
  request.stderrCaptureLimit = 0;
  request.terminationGraceSeconds = 0;
  request.stdoutChunk = [this, generation](std::string_view chunk) { receive(chunk, generation); };
  process_ = std::jthread([this, request = std::move(request), stop = processStop_.get_token(), generation] {
    (void)runner_.runStreaming(request, stop);
    ended(generation);
  });
  idleTimer_ = std::jthread([this, generation, stop = processStop_.get_token()] { watchIdleness(generation, stop); });
}

void EngineRequestSigningWorker::receive(std::string_view chunk, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != session_) return;
  for (const char byte : chunk) {
    if (buffer_.size() >= maximumLineBytes) {
      stopLocked();
      return;
    }
    buffer_ += byte;
    if (byte != '\n') continue;
    auto document = decoding::parseDocument(buffer_);
    const json::Value* id = document && document->is_object() ? document->find("id") : nullptr;
    if (id == nullptr || id->kind() != json::Value::Kind::string) {
      stopLocked();
      return;
    }
    const auto found = pending_.find(id->string());
    if (found == pending_.end()) {
      stopLocked();
      return;
    }
    std::optional<AccountDeviceRequestProof> proof;
    if (const json::Value* signedProof = document->find("proof"); signedProof && !signedProof->is_null()) {
      auto decoded = AccountDeviceRequestProof::decode(*signedProof);
      if (!decoded) {
        stopLocked();
        return;
      }
      proof = std::move(*decoded);
    }
    const auto pending = found->second;
    pending_.erase(found);
    buffer_.clear();
    if (proof && proof->isValid()) {
      fail(*pending, std::move(*proof));
    } else {
      fail(*pending, std::unexpected(unavailable()));
    }
  }
  if (pending_.empty()) markIdle();
}

void EngineRequestSigningWorker::markIdle() {
  idleSince_ = std::chrono::steady_clock::now();
  if (idleWatcherWaitsForQuiet_) idleWake_.notify_all();
}

void EngineRequestSigningWorker::watchIdleness(std::uint64_t generation, std::stop_token stop) {
  // One watcher per process: it sleeps to the end of the quiet time and looks again, so a busy
  // process costs it nothing.
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested() && generation == session_) {
    if (!pending_.empty()) {
      idleWatcherWaitsForQuiet_ = true;
      idleWake_.wait(lock, stop, [&] { return pending_.empty() || generation != session_; });
      idleWatcherWaitsForQuiet_ = false;
      continue;
    }
    const auto retireAt = idleSince_ + idle_;
    if (std::chrono::steady_clock::now() >= retireAt) {
      stopLocked();
      return;
    }
    idleWake_.wait_until(lock, stop, retireAt, [] { return false; });
  }
}

void EngineRequestSigningWorker::expire(const std::string& id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation == session_ && pending_.contains(id)) stopLocked();
}

void EngineRequestSigningWorker::cancel(const std::string& id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != session_) return;
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  const auto pending = found->second;
  pending_.erase(found);
  fail(*pending, std::unexpected(EngineCallError{CancellationError{}}));
  // The engine cannot withdraw one request: the process is replaced.
  stopLocked();
}

void EngineRequestSigningWorker::ended(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation == session_) stopLocked();
}

DeviceProofResult<AccountDeviceRequestProof> EngineRequestSigningWorker::proof(
    const std::string& executable, const std::string& stateDirectory, std::string_view kind, std::string_view method,
    std::string_view pathAndQuery, std::string_view bodySHA256, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(EngineCallError{CancellationError{}});
  if (kind != "account" && kind != "telegram") return std::unexpected(unavailable());
  const std::string id = *canonicalLowercaseUUID(makeUUID());
  std::string line;
  try {
    line = nlohmann::ordered_json{{"id", id},
                                  {"kind", kind},
                                  {"method", method},
                                  {"path_and_query", pathAndQuery},
                                  {"body_sha256", bodySHA256}}
               .dump() +
           "\n";
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(unavailable());  // a text that is not UTF-8 cannot be signed
  }
  if (line.size() > maximumLineBytes) return std::unexpected(unavailable());

  auto pending = std::make_shared<Pending>();
  std::uint64_t generation = 0;
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mutex_);
    done = std::move(finished_);
    finished_.clear();
    if (key_ != std::vector<std::string>{executable, stateDirectory}) stopLocked();
    if (session_ == 0) start(executable, stateDirectory);
    generation = session_;
    if (generation == 0 || pending_.size() >= maximumPending) return std::unexpected(unavailable());
    pending_.emplace(id, pending);
    if (!input_ || !input_->offer(std::move(line))) stopLocked();
  }
  done.clear();

  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::unique_lock wait(pending->mutex);
  while (!pending->result) {
    if (stop.stop_requested()) {
      wait.unlock();
      cancel(id, generation);
      wait.lock();
      if (!pending->result) pending->result = std::unexpected(EngineCallError{CancellationError{}});
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      wait.unlock();
      expire(id, generation);
      wait.lock();
      continue;
    }
    pending->ready.wait_for(wait, std::chrono::milliseconds(20));
  }
  return std::move(*pending->result);
}

}  // namespace velmora::mac
