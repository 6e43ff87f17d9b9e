/*
 * Calls the broker's supervision steps one at a time, without the serving loop: judging a finished
 * preload, waiting for its generation proof, and starting and judging the periodic check.
 * Supervised supplies a loop state over a ready fence and a listening socket, and scripts what the
 * two validation jobs and the lease activation answer. Jobs run beside the test thread, so their
 * counters and the hold flag are atomic, while the plain answers must be set before a job starts.
 * Outcomes are read from the shutdown error, the stopping flag, the ready build and the cleanup's
 * pending restore.
 */
#include "jps_broker/broker_supervision.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "jps_state/wire_framing.hpp"
#include "platform/unix_socket_address.hpp"
#include "support/owned_children.hpp"
#include "support/prepared_pair_fence.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
namespace bv = broker_validation;
using namespace std::chrono_literals;

// exec replaces the shell, so the child's pid is that of the sleeping process itself.
constexpr const char* kChild = "exec sleep 30";

// A broker's loop state over a READY fence and a real listening socket, with proofs the test
// scripts: the generation job's answer, the ownership job's evidence and the lease activation.
struct Supervised {
  testing::PairFence pair;
  // It has empty socket and token identities, since these tests only ask it whether a compiler
  // preload restore is pending. The state keeps a raw pointer to it, so it is declared first.
  BrokerCleanup cleanup{pair.paths, pair.root, {}, {}};
  BrokerLoopState state;
  BrokerSupervisionServices services;
  // Read when the job runs, not when it is created, so a test may change it until then.
  bv::ValidationResult generation = bv::GenerationReady{};
  bv::ValidationResult ownership = bv::GenerationReady{};
  Status activation = ok();
  std::atomic<int> generation_runs{0};
  std::atomic<int> generation_done{0};
  std::atomic<int> ownership_runs{0};
  // While set, the generation job does not finish until it is cancelled.
  std::atomic<bool> hold_generation{false};
  // Lists each root passed to the lease activation, so an empty list proves that none was tried.
  std::vector<fs::path> activated;

  Supervised() {
    pair.make_ready();
    pair.freeze_request();
    // The launch record is derived from the fence, so the fence must be ready and its request
    // frozen first.
    state.launch = testing::launch_of_fence_generation<LaunchStatusInputs>(pair.fence);
    state.application = pair.fence.application_name;
    state.token = std::string(64, 't');
    state.cleanup = &cleanup;
    state.wake = *BrokerWakeNotifier::create();
    state.ravuz_gate.emplace(*ravuz_guard::Gate::open(pair.paths));
    // Non-blocking, so an accept with no client waiting returns at once and does not hold up the
    // supervision step.
    listener = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto address = *platform::unix_socket_address(pair.dir / "b.sock");
    if (::bind(listener.get(), address.get(), address.length) != 0 || ::listen(listener.get(), 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    state.listener = listener.get();

    // Both jobs capture this fixture by pointer and write to its counters, so it must outlive
    // them.
    services.generation_job = [this](const PreparedJpsBuild&) -> bv::ValidationJob {
      return [this](const std::atomic<bool>& cancel) -> bv::ValidationResult {
        ++generation_runs;
        while (hold_generation && !cancel) std::this_thread::sleep_for(5ms);
        bv::ValidationResult result = generation;
        // Counted after the last read of the scripted answer. The destructor compares this with
        // the runs started to tell whether a job is still at work.
        ++generation_done;
        return result;
      };
    };
    services.ownership_job = [this](const PreparedJpsBuild&, ravuz_guard::Permit permit) -> bv::ValidationJob {
      return [this, permit = std::move(permit)](const std::atomic<bool>&) -> bv::ValidationResult {
        ++ownership_runs;
        return ownership;
      };
    };
    services.activate_compiler_preload = [this](const fs::path& root) {
      activated.push_back(root);
      return activation;
    };
  }

  // A retired proof runs on after its wait: it must be done with this fixture first.
  ~Supervised() {
    // Waits until as many proofs have finished as have started, for at most 2000 rounds of 5 ms,
    // about ten seconds. A held proof leaves its loop soon after it is cancelled, so this normally
    // ends quickly.
    for (int i = 0; i < 2000 && generation_done < generation_runs; ++i) std::this_thread::sleep_for(5ms);
  }

  PreparedJpsBuild prepare() { return pair.prepare(kChild, kChild); }
  void finish_preload(PreloadTaskResult result) { handle_preload_completion(state, std::move(result), services); }
  std::string error() const { return state.shutdown_error.value_or("<none>"); }

  // Connects, writes one request line and returns the open socket, which the caller must keep
  // until the reply is read. The connect needs only room in the listen backlog, so it can succeed
  // before the broker looks at the listener.
  platform::UniqueFd send(decltype(BrokerWireRequest::body) body) const {
    platform::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = *platform::unix_socket_address(pair.dir / "b.sock");
    if (::connect(client.get(), address.get(), address.length) != 0) throw std::runtime_error("cannot connect");
    BrokerWireRequest request;
    request.token = state.token;
    request.body = std::move(body);
    const std::string line = *encode_broker_request_line(request);
    // The line goes out in a single write, and a partial one counts as a failure.
    if (::write(client.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot write");
    }
    return client;
  }
  // Nothing is returned when the connection closes without a line, when ten seconds pass, or when
  // the line cannot be decoded.
  static std::optional<BrokerWireResponse> reply(int client) {
    WireLineReader reader(client);
    auto line = read_bounded_wire_line_before(reader, kResponseLineBound, "reply", 10s);
    if (!line) return std::nullopt;
    auto response = decode_broker_wire_response(*line);
    if (!response) return std::nullopt;
    return std::move(*response);
  }

  // Runs the periodic check once it is due, then waits for its validation and judges it.
  void run_periodic_validation() {
    // The check runs once a second, so a clock set two seconds back makes it due without a sleep.
    state.periodic_clock = rt::Clock::now() - 2s;
    ASSERT_TRUE(run_periodic_ready_check(state, services));
    ASSERT_TRUE(state.periodic_validation);
    // The marker disappears once the result has been collected and judged. Each pass polls the
    // slot once, for about ten seconds at most.
    for (int i = 0; i < 2000 && state.periodic_validation; ++i) {
      look_after_validation_slot(state);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(state.periodic_validation);
  }

  // Owns the socket; the state holds only its descriptor number.
  platform::UniqueFd listener;
};

TEST(BrokerSupervisionTest, APreloadWithoutACompilerStartsStoppingWithItsText) {
  struct Case {
    const char* name;
    bool stopping;
    bool stop_requested;
    // A function and not a value, because every case moves its result into the handler.
    std::function<PreloadTaskResult()> result;
    std::string expected;
  };
  // A failure keeps its own text before any Stop and gets a prefix during shutdown. Giving up is
  // silent only when a Stop was accepted: the row with stopping set but the request flag clear
  // still reports an error.
  const Case cases[] = {
      {"failed before any Stop", false, false, [] { return PreloadTaskResult(PreloadFailed{"no JDK 11"}); },
       "no JDK 11"},
      {"failed while stopping", true, true, [] { return PreloadTaskResult(PreloadFailed{"no JDK 11"}); },
       "JPS preload failed during shutdown: no JDK 11"},
      {"task failure", false, false, [] { return PreloadTaskResult(std::unexpected(std::string("it panicked"))); },
       "JPS preload worker failed: it panicked"},
      {"gave up without a Stop", false, false, [] { return PreloadTaskResult(PreloadStopped{}); },
       "JPS preload ended without a worker or accepted Stop"},
      {"gave up while stopping without the flag", true, false, [] { return PreloadTaskResult(PreloadStopped{}); },
       "JPS preload ended without a worker or accepted Stop"},
      {"gave up for an accepted Stop", true, true, [] { return PreloadTaskResult(PreloadStopped{}); }, "<none>"},
  };
  for (const Case& c : cases) {
    Supervised s;
    s.state.stopping = c.stopping;
    // Set beforehand, so the check below shows that a preload without a compiler clears it, even
    // for an accepted Stop.
    s.state.clean_maintenance_at_stop = true;
    s.state.stop_requested->store(c.stop_requested);
    s.finish_preload(c.result());
    EXPECT_EQ(s.error(), c.expected) << c.name;
    EXPECT_TRUE(s.state.stopping) << c.name;
    EXPECT_FALSE(s.state.clean_maintenance_at_stop) << c.name;
    EXPECT_FALSE(s.state.ready) << c.name;
  }
}

TEST(BrokerSupervisionTest, APanickedPreloadTaskIsNoticedThroughItsDoneFlag) {
  Supervised s;
  auto [sender, receiver] = rt::OneShot<PreloadResult<PreparedJpsBuild>>::make();
  auto task = rt::Task::spawn("preload-test", [done = s.state.preload_done, wake = s.state.wake,
                                               sender = std::move(sender)](std::stop_token) mutable {
    // Moving the sender into a local destroys it while the exception unwinds, so the channel
    // closes without a result.
    auto dropped = std::move(sender);
    // The flag and the wake must come before the throw, as nothing after it runs.
    done->store(true);
    wake->notify_one();
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(task);
  s.state.preload.emplace(PreloadTask<PreparedJpsBuild>{std::move(*task), std::move(receiver)});
  while (!s.state.preload_done->load()) std::this_thread::sleep_for(1ms);
  // The flag can be seen before the task has thrown, so this single call has to wait for the
  // task's real end before it can report.
  look_after_finished_preload(s.state, s.services);
  EXPECT_FALSE(s.state.preload);
  // The report has a fixed wording, and the exception's own text "boom" does not appear in it.
  EXPECT_EQ(s.error(), "JPS preload worker failed: the preload task panicked");
  EXPECT_TRUE(s.state.stopping);
}

TEST(BrokerSupervisionTest, AValidatedPreloadBecomesReadyAndTakesTheCompilerPreloadLease) {
  Supervised s;
  s.finish_preload(s.prepare());
  EXPECT_EQ(s.error(), "<none>");
  EXPECT_FALSE(s.state.stopping);
  ASSERT_TRUE(s.state.ready);
  // The generation is proved once, then the lease is activated for this root. The cleanup now
  // knows that it has a preload to restore.
  EXPECT_EQ(s.generation_runs, 1);
  EXPECT_EQ(s.activated, std::vector<fs::path>{s.pair.root});
  EXPECT_TRUE(s.cleanup.preload_restore_pending());
}

TEST(BrokerSupervisionTest, AFailedValidationOrLeaseStopsTheBrokerButKeepsTheCompilerToSettle) {
  {
    Supervised s;
    s.generation = std::unexpected(std::string("JPS generation changed: capability inputs"));
    s.finish_preload(s.prepare());
    EXPECT_EQ(s.error(), "JPS generation changed: capability inputs");
    EXPECT_TRUE(s.state.stopping);
    EXPECT_TRUE(s.state.ready);
    // The proof failed, so the lease was never tried and there is nothing to restore.
    EXPECT_TRUE(s.activated.empty());
    EXPECT_FALSE(s.cleanup.preload_restore_pending());
  }
  {
    Supervised s;
    // Here the proof succeeds and the activation fails. The build is kept for shutdown to settle,
    // but no restore becomes pending for a lease that was not obtained.
    s.activation = VelmoraError::message("Studio settings are busy");
    s.finish_preload(s.prepare());
    EXPECT_EQ(s.error(), "cannot activate health-bound compiler preload lease: Studio settings are busy");
    EXPECT_TRUE(s.state.stopping);
    EXPECT_TRUE(s.state.ready);
    EXPECT_FALSE(s.cleanup.preload_restore_pending());
  }
  {
    // The BuildMain died while its generation was being proved.
    Supervised s;
    PreparedJpsBuild build = s.pair.prepare(kChild, "echo gone >&2; exit 4");
    // The exit is awaited without reaping, which leaves the status for the supervision code to
    // collect. Waiting for the stderr tail as well makes the expected message certain.
    testing::await_exit_unreaped(build.builder());
    testing::await_tail_text(build.builder_stderr(), "gone\n");
    s.finish_preload(std::move(build));
    // The generation answer was a success, so it is the builder's exit that stops the broker. The
    // message joins the exit status and the last stderr text, and the lease is not tried.
    EXPECT_EQ(s.error(), "BuildMain exited while marked READY (exit status: 4): gone\n");
    EXPECT_TRUE(s.state.ready);
    EXPECT_TRUE(s.activated.empty());
  }
}

TEST(BrokerSupervisionTest, WhileStoppingWithoutCleanMaintenanceThePreloadIsHeldUnvalidated) {
  Supervised s;
  s.state.stopping = true;
  s.finish_preload(s.prepare());
  // The build is stored without a proof, so that shutdown has the processes to settle.
  EXPECT_TRUE(s.state.ready);
  EXPECT_EQ(s.generation_runs, 0);
  EXPECT_EQ(s.error(), "<none>");

  // With clean maintenance at stop the compiler is still proved first.
  Supervised clean;
  clean.state.stopping = true;
  // Only this flag differs from the case above. With it the proof runs and the lease is taken
  // although the broker is stopping.
  clean.state.clean_maintenance_at_stop = true;
  clean.finish_preload(clean.prepare());
  EXPECT_EQ(clean.generation_runs, 1);
  EXPECT_TRUE(clean.cleanup.preload_restore_pending());
}

TEST(BrokerSupervisionTest, TheValidationWaitServesStatusAndDefersAStop) {
  Supervised s;
  // Keeps the proof unfinished, so the wait lasts until the Stop arrives.
  s.hold_generation = true;
  // Neither value is a plain first preload, so the status below must have taken them from the
  // state.
  s.state.preload_phase = HeadlessJpsPhase::ReplacementPreloading;
  s.state.restart_disposition = HeadlessJpsRestartDisposition::Rescan;
  std::optional<BrokerWireResponse> status;
  std::optional<BrokerWireResponse> build;
  // finish_preload blocks this thread in the validation wait, so the requests come from another.
  // Each reply is read before the next request is sent, which fixes their order.
  std::thread client([&] {
    auto asked = s.send(BrokerWireRequest::Status{});
    status = Supervised::reply(asked.get());
    auto refused = s.send(BrokerWireRequest::YieldMemory{});
    build = Supervised::reply(refused.get());
    auto stop = s.send(BrokerWireRequest::Stop{});
    // The Stop is not answered by the wait: the broker keeps its connection.
    EXPECT_FALSE(Supervised::reply(stop.get()));
  });
  s.finish_preload(s.prepare());
  // The wait ended because of the Stop, which is kept with its connection for later handling and
  // not answered here.
  ASSERT_TRUE(s.state.deferred_command);
  EXPECT_TRUE(std::holds_alternative<BrokerWireRequest::Stop>(s.state.deferred_command->request.body));
  s.state.deferred_command.reset();  // closing the kept connection ends the client's last read
  client.join();

  EXPECT_TRUE(s.state.ready);  // unvalidated, for the Stop's shutdown to settle
  EXPECT_TRUE(s.activated.empty());
  EXPECT_EQ(s.error(), "<none>");
  ASSERT_TRUE(status && std::holds_alternative<BrokerWireResponse::Status>(status->body));
  const HeadlessJpsStatus& shown = std::get<BrokerWireResponse::Status>(status->body).status;
  EXPECT_EQ(shown.phase, HeadlessJpsPhase::ReplacementPreloading);
  // The children are running, but until the proof is in, the broker claims neither readiness nor
  // health.
  EXPECT_FALSE(shown.ready);
  EXPECT_FALSE(shown.healthy);
  EXPECT_EQ(shown.warnings, std::vector<std::string>{"JPS preload is validating its exact compiler generation"});
  EXPECT_EQ(shown.restart_disposition, HeadlessJpsRestartDisposition::Rescan);
  // The session is already known while validating, so the status can name it.
  ASSERT_TRUE(shown.identity);
  EXPECT_EQ(shown.identity->session_id, s.pair.session);
  // Work other than a status or a Stop is turned away with a reason, and the wait goes on.
  ASSERT_TRUE(build && std::holds_alternative<BrokerWireResponse::Error>(build->body));
  EXPECT_EQ(std::get<BrokerWireResponse::Error>(build->body).reason,
            "broker is validating an exact compiler generation");
}

TEST(BrokerSupervisionTest, AValidationThatNeverEndsIsCutAtItsDeadline) {
  Supervised s;
  s.hold_generation = true;
  // The held proof would never end by itself, so only this bound can end the wait.
  s.services.validation_bound = 300ms;
  const auto started = rt::Clock::now();
  s.finish_preload(s.prepare());
  // The lower limit shows that the wait used its whole bound and did not give up early.
  EXPECT_GE(rt::Clock::now() - started, 300ms);
  EXPECT_EQ(s.error(), "broker read-only validation exceeded its bounded deadline");
  // The unproved build is kept, so shutdown can still end its processes.
  EXPECT_TRUE(s.state.ready);
  EXPECT_TRUE(s.state.stopping);
}

TEST(BrokerSupervisionTest, ThePeriodicCheckRunsAtMostOnceASecondAndOnlyWhenIdle) {
  Supervised s;
  s.state.ready.emplace(s.prepare());
  // Checked just now, so the first call finds nothing due and starts no validation.
  s.state.periodic_clock = rt::Clock::now();
  ASSERT_TRUE(run_periodic_ready_check(s.state, s.services));
  EXPECT_FALSE(s.state.periodic_validation);

  // Now the check is due, but a stopping broker starts none either.
  s.state.periodic_clock = rt::Clock::now() - 2s;
  s.state.stopping = true;
  ASSERT_TRUE(run_periodic_ready_check(s.state, s.services));
  EXPECT_FALSE(s.state.periodic_validation);
  s.state.stopping = false;

  // Due and idle at last: exactly one ownership job runs, and its success leaves the broker
  // serving.
  s.run_periodic_validation();
  EXPECT_EQ(s.ownership_runs, 1);
  EXPECT_EQ(s.error(), "<none>");
  EXPECT_FALSE(s.state.stopping);
  EXPECT_GE(rt::Clock::now() - s.state.periodic_clock, 0s);
}

TEST(BrokerSupervisionTest, ARavuzRunHoldingTheGateSkipsTheValidationButNotTheChildrenCheck) {
  Supervised s;
  s.state.ready.emplace(s.pair.prepare(kChild, "exec sleep 30"));
  // A second gate on the same paths acts as another holder. Its exclusive permit keeps the broker
  // from getting one for its own validation.
  const auto other = *ravuz_guard::Gate::open(s.pair.paths);
  auto exclusive = other.try_permit(true);
  ASSERT_TRUE(exclusive && *exclusive);
  s.state.periodic_clock = rt::Clock::now() - 2s;
  // A busy gate is not an error: the check returns success with no validation pending.
  ASSERT_TRUE(run_periodic_ready_check(s.state, s.services));
  EXPECT_FALSE(s.state.periodic_validation);
  EXPECT_FALSE(s.state.validation_slot.pending());

  ::kill(s.state.ready->builder().pid, SIGKILL);
  // The builder must have exited but stay unreaped, so that the next check is the one that finds
  // it.
  testing::await_exit_unreaped(s.state.ready->builder());
  // Set back again, so the second check is due whatever the first one did to the clock.
  s.state.periodic_clock = rt::Clock::now() - 2s;
  ASSERT_TRUE(run_periodic_ready_check(s.state, s.services));
  // The exclusive permit is still held here, so the exit was found without passing the gate.
  EXPECT_TRUE(s.error().starts_with("BuildMain exited while marked READY")) << s.error();
  EXPECT_TRUE(s.state.stopping);
}

TEST(BrokerSupervisionTest, APeriodicValidationIsJudgedByItsEvidence) {
  struct Case {
    const char* name;
    bv::ValidationResult result;
    bool break_boundary;
    std::string expected;
  };
  // A blocked admission is tolerated while the fence still matches the ready build, and fatal once
  // it does not. A failure passes its text on unchanged, and evidence of a kind the periodic check
  // does not expect gets a fixed message.
  const Case cases[] = {
      {"generation ready", bv::GenerationReady{}, false, "<none>"},
      {"blocked with the boundary intact", bv::AdmissionBlocked{"a foreign BuildMain"}, false, "<none>"},
      {"blocked and the fence moved on", bv::AdmissionBlocked{"a foreign BuildMain"}, true,
       "standalone JPS broker lost its exact request-free READY boundary"},
      {"failure", std::unexpected(std::string("selected Application `App` is gone")), false,
       "selected Application `App` is gone"},
      {"other evidence", bv::Refused{"not a build"}, false, "periodic validation returned unexpected evidence"},
  };
  for (const Case& c : cases) {
    Supervised s;
    // Must be set before the validation starts, because the job reads it on its own thread.
    s.ownership = c.result;
    s.state.ready.emplace(s.prepare());
    if (c.break_boundary) {
      // Changes the session in the fence after the build was prepared, so the fence no longer
      // matches the generation that was marked ready.
      ASSERT_TRUE(s.state.ready->fence()->update([](DurableBrokerFence& fence) -> Status {
        fence.session_id = "1f0e0d0c-0b0a-4908-8706-050403020100";
        return ok();
      }));
    }
    s.run_periodic_validation();
    EXPECT_EQ(s.error(), c.expected) << c.name;
    // The broker stops exactly in the cases that carry an error.
    EXPECT_EQ(s.state.stopping, c.expected != "<none>") << c.name;
  }
}

TEST(BrokerSupervisionTest, ACompletionThatIsNotThePeriodicValidationIsDropped) {
  Supervised s;
  // If this result were judged it would stop the broker, so the missing error at the end proves
  // that it was dropped.
  s.ownership = std::unexpected(std::string("would stop the broker"));
  s.state.ready.emplace(s.prepare());
  s.state.periodic_clock = rt::Clock::now() - 2s;
  ASSERT_TRUE(run_periodic_ready_check(s.state, s.services));
  ASSERT_TRUE(s.state.periodic_validation);
  s.state.periodic_validation->id += 1;  // an older validation's marker
  // Polls until the slot has given up its result. If the job had id 5, the marker now names 6, so
  // the completion matches no periodic validation.
  while (s.state.validation_slot.pending()) {
    look_after_validation_slot(s.state);
    std::this_thread::sleep_for(5ms);
  }
  // The marker is cleared along with the dropped result.
  EXPECT_FALSE(s.state.periodic_validation);
  EXPECT_EQ(s.error(), "<none>");
}

}  // namespace
}  // namespace velmora::headless_jps
