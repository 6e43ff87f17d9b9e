/*
 * Tests the slot that runs one validation proof in the background and the wait loop that answers
 * control requests on a Unix socket meanwhile. Gate makes jobs that block until released, so a
 * test decides whether a proof ends before or after a stop, a deadline or a retirement. Listener
 * owns the socket, the token and the client helpers, and GatedWait joins the two into one ready
 * wait. The socket tests run validate_with_broker_control on the main thread while a client thread
 * connects, then inspect the outcome and, where the proof was retired, collect its completion from
 * the slot.
 */
#include "jps_broker/broker_validation.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "jps_state/wire_framing.hpp"
#include "platform/unix_socket_address.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps::broker_validation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A gate a job blocks on until the test opens it; counts the jobs that ran.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Atomic because the tests compare it without taking the mutex.
  std::atomic<int> ran{0};
  // Setting the flag under the mutex closes the gap between a job's check of `open` and its sleep,
  // so the notification cannot be missed. The gate stays open afterwards: a job started later
  // passes straight through.
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  // The closure captures this Gate by pointer, so the Gate must outlive the worker that runs the
  // job. The cancel flag is ignored on purpose of the helper: a retired job keeps running until
  // `release`, which lets tests observe a retired but unfinished proof.
  ValidationJob job(BrokerValidationEvidence evidence) {
    return [this, evidence](const std::atomic<bool>&) -> ValidationResult {
      std::unique_lock lock(mutex);
      // Counted before blocking, so `ran == 0` means the job was never entered, not merely that it
      // has not finished.
      ++ran;
      cv.wait(lock, [&] { return open; });
      return evidence;
    };
  }
};

// Two calls with the same argument build equal identities, so a test can compare against a fresh
// one. Passing another session changes that single field, which gives a near miss for `accepts`.
HeadlessJpsIdentity identity(std::string session = "s-1") {
  HeadlessJpsIdentity id;
  id.product_build = "IU-1";
  id.application_name = "Server";
  id.session_id = std::move(session);
  id.controller_pid = 10;
  return id;
}

// Polls every 5 ms and throws after 10 s, so a worker that never ends fails the test instead of
// hanging it. The completion is moved out to the caller.
ValidationCompletion wait_for_completion(BrokerValidationSlot& slot) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto completion = slot.poll()) return std::move(*completion);
    std::this_thread::sleep_for(5ms);
  }
  throw std::runtime_error("validation never completed");
}

TEST(HeadlessJpsBrokerValidation, TheSlotRunsOneProofAtATimeAndRetiresItsResult) {
  auto wake = *BrokerWakeNotifier::create();
  BrokerValidationSlot slot;
  Gate gate;
  const auto first = slot.start(identity(), wake, gate.job(Refused{"not this project"}));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  // The gate is still closed, so the first proof certainly occupies the slot and this refusal does
  // not depend on timing.
  EXPECT_EQ(slot.start(identity(), wake, gate.job(GenerationReady{})).error().text(),
            "broker already owns a read-only validation worker");
  EXPECT_FALSE(slot.poll());
  gate.release();
  pollfd woke{wake->fd(), POLLIN, 0};
  // The timeout is in milliseconds, so 10 s; the result 1 is the number of ready descriptors.
  ASSERT_EQ(::poll(&woke, 1, 10'000), 1);  // the worker wakes the broker
  const ValidationCompletion done = wait_for_completion(slot);
  // A completion is accepted only when both the sequence number and the identity match: 1 with
  // "s-1" passes, 2 with "s-1" and 1 with "s-2" each fail on one half.
  EXPECT_TRUE(done.accepts(1, identity()));
  EXPECT_FALSE(done.accepts(2, identity()));
  EXPECT_FALSE(done.accepts(1, identity("s-2")));
  // Refused is evidence that the proof produced, not an error of the worker, so the result holds a
  // value here.
  ASSERT_TRUE(done.result);
  EXPECT_EQ(std::get<Refused>(*done.result).reason, "not this project");

  // A retired proof's evidence is thrown away, whether it ran or not. Its job is held until the
  // proof is retired: one that had already finished would keep its evidence in the completion,
  // which `accepts` then refuses.
  Gate held;
  const auto second = slot.start(identity(), wake, held.job(GenerationReady{}));
  // The start refused above used up no number: the sequence goes from 1 straight to 2.
  ASSERT_EQ(*second, 2u);
  slot.retire();
  held.release();
  const ValidationCompletion retired = wait_for_completion(slot);
  EXPECT_TRUE(retired.retired);
  // Sequence and identity both match this time, so the retirement alone causes the refusal.
  EXPECT_FALSE(retired.accepts(2, identity()));
  EXPECT_EQ(retired.result.error(), "broker read-only validation was retired");

  // Seeded with the largest 64-bit value, the slot has no next number to give. The start must fail
  // rather than wrap to a number an older completion could carry, and it must leave no worker
  // pending.
  BrokerValidationSlot exhausted(UINT64_MAX);
  EXPECT_EQ(exhausted.start(identity(), wake, gate.job(GenerationReady{})).error().text(),
            "broker read-only validation sequence is exhausted");
  EXPECT_FALSE(exhausted.pending());
}

TEST(HeadlessJpsBrokerValidation, ARetiredMemoryProfileProofReadsNothing) {
  MemoryProfileValidationInputs inputs;
  inputs.project_root = "/nonexistent/project";  // never read
  inputs.claim.compiler_heap_mebibytes = 2048;
  // Set before either call, so the exact retirement text shows that the flag is checked before the
  // missing project root could cause an error of its own.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(inputs.validate(cancel).error().text(), "broker read-only validation was retired");
  auto job = memory_profile_job(inputs);
  EXPECT_EQ(job(cancel).error(), "broker read-only validation was retired");

  ValidatedMemoryProfile validated;
  // Assigning through the base reference copies just the figures shared by both types and leaves
  // the rest of `validated` as constructed.
  static_cast<MemoryProfileFigures&>(validated) = inputs;
  EXPECT_TRUE(validated.matches_with_capacity_enforcement(inputs));
  // Each change starts from a fresh copy of the inputs, so one difference at a time is tested:
  // first the flipped enforcement flag, then a heap claim that is absent instead of 2048.
  MemoryProfileFigures changed = inputs;
  changed.enforce_capacity = !inputs.enforce_capacity;
  EXPECT_FALSE(validated.matches_with_capacity_enforcement(changed));
  changed = inputs;
  changed.claim.compiler_heap_mebibytes.reset();
  EXPECT_FALSE(validated.matches_with_capacity_enforcement(changed));
}

// A broker's listening socket and a client that speaks to it.
struct Listener {
  // Declared first because `path` is built from it; members are destroyed in reverse, so the
  // socket closes before the directory goes.
  testing::TempDir dir;
  fs::path path = dir / "b.sock";
  platform::UniqueFd fd;
  std::string token = std::string(64, 't');
  Listener() {
    // Non-blocking, so accepting with no client queued returns at once instead of stalling the
    // loop that also has to watch the proof and the deadline.
    fd = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto address = *platform::unix_socket_address(path);
    if (::bind(fd.get(), address.get(), address.length) != 0 || ::listen(fd.get(), 64) != 0)
      throw std::runtime_error("cannot listen");
  }
  // The connect succeeds once the connection is queued, even if the broker has not accepted it
  // yet. The caller owns the returned descriptor and must keep it open until the reply is read.
  platform::UniqueFd connect_and_send(BrokerWireRequest request) const {
    platform::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = *platform::unix_socket_address(path);
    if (::connect(client.get(), address.get(), address.length) != 0) throw std::runtime_error("cannot connect");
    const std::string line = *encode_broker_request_line(request);
    if (::write(client.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("cannot write");
    return client;
  }
  // The reply's line, or "" when the broker closed the connection without one.
  static std::string reply(int client) {
    WireLineReader reader(client);
    // A timeout or a read error also becomes the empty string, so a test that expects "" cannot
    // tell those from a plain close.
    auto line = read_bounded_wire_line_before(reader, kResponseLineBound, "reply", 10s);
    return line ? *line : "";
  }
  // The wait receives the raw listening descriptor and works on the caller's slot, so the Listener
  // and the slot must both outlive it.
  BrokerValidationWait wait(rt::Deadline deadline, BrokerValidationSlot& slot, HeadlessJpsIdentity id,
                            ValidationJob job, std::shared_ptr<BrokerWakeNotifier> wake,
                            std::optional<fs::path> marker) const {
    return {deadline,
            slot,
            fd.get(),
            token,
            HeadlessJpsStatus::unavailable(dir.path(), "validating"),
            std::move(id),
            std::move(job),
            std::move(wake),
            std::move(marker)};
  }
  // An empty `with_token` selects the listener's own token, so this helper cannot send an empty
  // one.
  BrokerWireRequest request(decltype(BrokerWireRequest::body) body, std::string with_token = "") const {
    BrokerWireRequest r;
    r.token = with_token.empty() ? token : with_token;
    r.body = std::move(body);
    return r;
  }
};

// Any other reply comes back whole behind a prefix, so a failed comparison prints what the broker
// really sent.
std::string error_reason(const std::string& line) {
  const auto response = decode_broker_wire_response(line);
  if (!response || !std::holds_alternative<BrokerWireResponse::Error>(response->body)) return "(not an error) " + line;
  return std::get<BrokerWireResponse::Error>(response->body).reason;
}

// A wait of 30 s over a proof held at its gate.
struct GatedWait {
  // The initialiser of `wait` uses the four members above it, so they must stay declared first.
  // Tests also unpack the struct by position, which makes the order and number of members part of
  // its interface.
  Listener l;
  std::shared_ptr<BrokerWakeNotifier> wake = *BrokerWakeNotifier::create();
  BrokerValidationSlot slot;
  Gate gate;
  BrokerValidationWait wait =
      l.wait(rt::Deadline::after(30s), slot, identity(), gate.job(GenerationReady{}), wake, std::nullopt);
};

TEST(HeadlessJpsBrokerValidation, TheWaitAnswersControlRequestsUntilAStopIsDeferred) {
  GatedWait gated;
  auto& [l, wake, slot, gate, wait] = gated;

  std::vector<std::string> replies;
  // Each request waits for its reply before the next is sent, so the index in `replies` identifies
  // the request. The main thread reads the vector only after the join.
  std::thread client([&] {
    auto status = l.connect_and_send(l.request(BrokerWireRequest::Status{}));
    replies.push_back(Listener::reply(status.get()));
    auto build = l.connect_and_send(l.request(BrokerWireRequest::YieldMemory{}));
    replies.push_back(Listener::reply(build.get()));
    // This token has the same length as the real one, so the refusal rests on its content.
    auto stranger = l.connect_and_send(l.request(BrokerWireRequest::Status{}, std::string(64, 'x')));
    replies.push_back(Listener::reply(stranger.get()));
    auto probe = l.connect_and_send(l.request(BrokerWireRequest::ObserveResidentMemory{"{}"}));
    replies.push_back(Listener::reply(probe.get()));
    // Built by hand because connect_and_send can only send a properly encoded request.
    platform::UniqueFd garbage(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = *platform::unix_socket_address(l.path);
    (void)::connect(garbage.get(), address.get(), address.length);
    (void)::write(garbage.get(), "{}\n", 3);
    replies.push_back(Listener::reply(garbage.get()));
    auto stop = l.connect_and_send(l.request(BrokerWireRequest::Stop{}));
    replies.push_back(Listener::reply(stop.get()));  // answered by the test below
  });

  BrokerValidationOutcome outcome = validate_with_broker_control(wait);
  // The gate is still closed, so the wait cannot have ended through the proof; the Stop ended it.
  ASSERT_TRUE(std::holds_alternative<Deferred>(outcome));
  Deferred& deferred = std::get<Deferred>(outcome);
  EXPECT_TRUE(std::holds_alternative<BrokerWireRequest::Stop>(deferred.command.request.body));
  BrokerWireResponse final_status;
  final_status.body = BrokerWireResponse::Status{HeadlessJpsStatus::unavailable(l.dir.path(), "stopped")};
  // The deferred command hands over the open connection along with the request, and answering is
  // now the caller's job. This must happen before the join, or the client sits in its read until
  // the 10 s bound.
  ASSERT_TRUE(write_wire_response(deferred.command.connection.get(), final_status));
  deferred.command.connection = platform::UniqueFd();
  client.join();

  // Checked with ASSERT so that the indexing below stays in range.
  ASSERT_EQ(replies.size(), 6u);
  const auto status = decode_broker_wire_response(replies[0]);
  ASSERT_TRUE(status && std::holds_alternative<BrokerWireResponse::Status>(status->body)) << replies[0];
  EXPECT_EQ(error_reason(replies[1]), "broker is validating an exact compiler generation");
  EXPECT_EQ(error_reason(replies[2]), "broker authentication failed");
  EXPECT_EQ(replies[3], "");
  EXPECT_TRUE(error_reason(replies[4]).starts_with("invalid broker request: ")) << replies[4];
  const auto stopped = decode_broker_wire_response(replies[5]);
  EXPECT_TRUE(stopped && std::holds_alternative<BrokerWireResponse::Status>(stopped->body)) << replies[5];

  // The retired proof still runs to its end; its evidence is dropped.
  gate.release();
  const ValidationCompletion late = wait_for_completion(slot);
  EXPECT_TRUE(late.retired);
}

// Silent connections during a validation hold no turn: a Status is answered at once and the
// proof's end is seen as soon as it comes.
TEST(HeadlessJpsBrokerValidation, SilentConnectionsDelayNeitherAStatusNorTheProof) {
  GatedWait gated;
  auto& [l, wake, slot, gate, wait] = gated;
  std::string status;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration answered{};
  std::thread client([&] {
    // Keeps the silent descriptors open until the thread ends, which is after the Status reply and
    // the gate's release.
    std::vector<platform::UniqueFd> silent;
    const auto address = *platform::unix_socket_address(l.path);
    // With the Status client this makes 33 connections, within the listen backlog of 64, so
    // connecting does not depend on how fast the broker accepts.
    for (int i = 0; i < 32; ++i) {
      silent.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(silent.back().get(), address.get(), address.length) != 0) return;
    }
    auto asking = l.connect_and_send(l.request(BrokerWireRequest::Status{}));
    status = Listener::reply(asking.get());
    answered = std::chrono::steady_clock::now() - started;
    // Opened only after the reply has arrived, which proves that the Status was answered while the
    // proof was still running.
    gate.release();
  });
  BrokerValidationOutcome outcome = validate_with_broker_control(wait);
  const auto ended = std::chrono::steady_clock::now() - started;
  client.join();
  EXPECT_TRUE(std::holds_alternative<Completed>(outcome));
  const auto decoded = decode_broker_wire_response(status);
  EXPECT_TRUE(decoded && std::holds_alternative<BrokerWireResponse::Status>(decoded->body)) << status;
  // Both times count from before the first connect. If the silent clients were served in turn, a
  // single 2 s line timeout would already break the 750 ms limit.
  EXPECT_LT(answered, 750ms);
  EXPECT_LT(ended, 750ms);
}

TEST(HeadlessJpsBrokerValidation, ADeadlineRetiresTheProofAndTheNextWaitsForItsEnd) {
  Listener l;
  auto wake = *BrokerWakeNotifier::create();
  BrokerValidationSlot slot;
  Gate blocked;
  BrokerValidationWait first =
      l.wait(rt::Deadline::after(100ms), slot, identity(), blocked.job(GenerationReady{}), wake, std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = validate_with_broker_control(first);
  // The proof is still blocked at its gate, so returning this soon shows that the wait does not
  // stay for the worker it retires.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_EQ(std::get<Failed>(outcome).reason, "broker read-only validation exceeded its bounded deadline");

  Gate next;
  // Opened in advance so the second job can finish as soon as it starts; only the occupied slot
  // can hold it back.
  next.release();
  BrokerValidationWait second = l.wait(rt::Deadline::after(30s), slot, identity("s-2"),
                                       next.job(AdmissionBlocked{"Studio holds the project"}), wake, std::nullopt);
  // The second wait begins with the retired proof still in the slot. For 200 ms its job must not
  // be entered; once `blocked` opens, the slot frees and the job runs exactly once.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(next.ran, 0);  // the retired proof still runs
    blocked.release();
  });
  outcome = validate_with_broker_control(second);
  release.join();
  // A blocked admission is a finished proof with evidence, so it arrives as Completed and not as
  // Failed.
  ASSERT_TRUE(std::holds_alternative<Completed>(outcome));
  EXPECT_EQ(std::get<AdmissionBlocked>(std::get<Completed>(outcome).evidence).reason, "Studio holds the project");
  EXPECT_EQ(next.ran, 1);

  // A cancel marker ends the wait before anything starts.
  testing::write_file(l.dir / "cancel", "");
  // Stays closed. The marker file already exists when the wait begins, so the job must never be
  // entered.
  Gate never;
  BrokerValidationWait cancelled =
      l.wait(rt::Deadline::after(30s), slot, identity(), never.job(GenerationReady{}), wake, l.dir / "cancel");
  EXPECT_TRUE(std::holds_alternative<Cancelled>(validate_with_broker_control(cancelled)));
  EXPECT_EQ(never.ran, 0);
}

TEST(HeadlessJpsBrokerValidation, ASilentControlConnectionGetsNoMoreThanTheDeadlineLeaves) {
  Listener l;
  auto wake = *BrokerWakeNotifier::create();
  BrokerValidationSlot slot;
  Gate blocked;
  BrokerValidationWait wait =
      l.wait(rt::Deadline::after(300ms), slot, identity(), blocked.job(GenerationReady{}), wake, std::nullopt);
  std::string reply = "unset";
  std::thread client([&] {
    platform::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = *platform::unix_socket_address(l.path);
    // ASSERT inside a lambda returns from the lambda only; the main thread carries on and `reply`
    // keeps its initial text.
    ASSERT_EQ(::connect(silent.get(), address.get(), address.length), 0);
    reply = Listener::reply(silent.get());  // sends nothing
  });
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = validate_with_broker_control(wait);
  const auto waited = std::chrono::steady_clock::now() - started;
  client.join();
  // The wait has 300 ms in total. The limit leaves room for a slow machine yet stays under 2 s, so
  // a read that ignored the deadline would be caught.
  EXPECT_LT(waited, 1500ms);  // not the 2 s a control line may otherwise take
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_EQ(std::get<Failed>(outcome).reason, "broker read-only validation exceeded its bounded deadline");
  EXPECT_NE(error_reason(reply), "") << reply;  // the read's own failure was answered
  // The job still waits inside `blocked`, so it has to be let out and its completion collected
  // before these locals are destroyed.
  blocked.release();
  EXPECT_TRUE(wait_for_completion(slot).retired);
}

TEST(HeadlessJpsBrokerValidation, AFailedProofAndAConsumedJobFailTheWait) {
  Listener l;
  auto wake = *BrokerWakeNotifier::create();
  BrokerValidationSlot slot;
  // The job fails without a gate, so the wait ends through the worker's own error string, which
  // must reach Failed unchanged.
  BrokerValidationWait wait{rt::Deadline::after(30s),
                            slot,
                            l.fd.get(),
                            l.token,
                            HeadlessJpsStatus::unavailable(l.dir.path(), "validating"),
                            identity(),
                            ValidationJob([](const std::atomic<bool>&) -> ValidationResult {
                              return std::unexpected(std::string("JPS project/IDE generation changed"));
                            }),
                            wake,
                            std::nullopt};
  auto outcome = validate_with_broker_control(wait);
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_EQ(std::get<Failed>(outcome).reason, "JPS project/IDE generation changed");
  // The same wait again: its job is gone.
  outcome = validate_with_broker_control(wait);
  // A wait is good for one run, because running it consumes the job. The second run reports that
  // instead of starting an empty job.
  EXPECT_EQ(std::get<Failed>(outcome).reason, "broker validation result lost its exact request/generation authority");
}

}  // namespace
}  // namespace velmora::headless_jps::broker_validation
