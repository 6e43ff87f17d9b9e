/*
 * Plays a JPS broker inside the test process and runs client code against it: retaining a READY
 * compiler under the exclusive gate, probing status for foreground reclamation, and asking an idle
 * broker to yield its memory. ReadyBroker owns the socket, the durable fence and two child
 * processes, while its thread answers requests through callbacks that tests replace. Retention and
 * YieldCandidate add the inputs their calls need, and Reclaiming adds a second project whose
 * scripted capacity probes decide whether the candidate is approached. Tests alter the fence, the
 * answers or files on disk, then check results, error texts and request counts.
 */
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "jps_client/active_resident_memory.hpp"
#include "jps_client/broker_memory_yield.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_state/fence_generation.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_client/foreground_reclamation_status.hpp"
#include "jps_client/live_status.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/private_files.hpp"
#include "jps_broker/ravuz_guard.hpp"
#include "jps_state/wire_framing.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/unix_socket_address.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/build_project_fixture.hpp"
#include "support/scoped_child.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps::ravuz_guard {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
namespace fs = std::filesystem;

// The deadline counts from the moment of the call, so a value stored early has less time left when
// it is used.
rt::Clock::time_point in(rt::Clock::duration d) { return rt::Clock::now() + d; }

// Needs a process that is still running, as the test process and both children are when the fence
// is written.
DurableProcessIdentity identity_of(pid_t pid) {
  return {static_cast<std::uint32_t>(pid), platform::current_process_instance_id(pid).value()};
}

// A READY broker of one project played by this test process: it binds and listens on the project
// socket itself, writes the token and a READY fence naming itself and two live stand-in children,
// and answers every request with `status()` (or closes without an answer while `silent`).
struct ReadyBroker {
  // Declaration order matters: the paths below are built from dir, and both children are started
  // before the constructor body reads their pids.
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root;
  fs::path ide = dir / "ide";
  fs::path jdk = dir / "jdk";
  testing::ScopedChild controller{{testing::helper_path("fake_process").native()}};
  testing::ScopedChild builder{{testing::helper_path("fake_process").native()}};
  BrokerPaths paths;
  UniqueFd listener;
  std::shared_ptr<DurableBrokerFenceHandle> handle;
  // serve holds this while it runs answer or reply, so set_answer waits for a running answer to
  // finish. An answer must not call set_answer itself, because std::mutex is not recursive.
  std::mutex mutex;
  std::function<HeadlessJpsStatus()> answer;
  // When set, answers a request in place of `answer`: the raw reply, or none to close without one.
  std::function<std::optional<std::string>(const BrokerWireRequest&)> reply;
  // Counts each request line that was read, including those a silent broker leaves unanswered.
  std::atomic<int> requests{0};
  std::atomic<bool> silent{false};
  std::atomic<bool> stopping{false};
  std::thread server;

  std::vector<UniqueFd> held;  // connections a silent broker keeps open
  int last_errno = 0;

  // edit runs after all defaults are filled in and before the fence is created, so the file never
  // exists with the unedited values.
  explicit ReadyBroker(const std::function<void(DurableBrokerFence&)>& edit = {}) {
    testing::write_build_project(dir / "project");
    fs::create_directories(home);
    fs::create_directories(dir / "project/.idea/settings/system/compile-server");
    fs::create_directories(ide);
    fs::create_directories(jdk / "bin");
    std::ofstream(jdk / "bin/java") << "java";
    // Resolved once the directory exists. The fence, the status and the launch all build on this
    // root, so a symlink in the temporary path cannot make them disagree.
    root = fs::canonical(dir / "project");
    paths = *broker_paths(root, home);
    // The socket has to exist before the fence is composed, because the fence records its device
    // and inode.
    const PrivatePathIdentity socket = bind_socket();
    EXPECT_TRUE(write_broker_token(paths));

    DurableBrokerFence fence = testing::stopping_broker_fence(root);
    testing::record_attempted_request(fence);
    // These two assignments follow both fixture helpers on purpose, so that the fence ends up
    // READY with no request written, whatever the helpers set.
    fence.phase = DurableBrokerPhase::Ready;
    fence.request_write_state = JpsRequestWriteState::NotAttempted;
    fence.ide_home = ide;
    fence.java_executable = jdk / "bin/java";
    fence.broker_socket = {paths.socket_path, socket.device, socket.inode};
    // The test process counts as the broker, so that identity stays alive throughout, while
    // controller and builder are distinct processes with pids of their own.
    fence.broker = identity_of(::getpid());
    fence.controller = identity_of(controller.pid());
    fence.builder = identity_of(builder.pid());
    fence.compile_server = *capture_durable_path_ownership(root, root / ".idea/settings/system/compile-server",
                                                           "JPS compile-server root", true);
    fence.output_roots = *capture_durable_output_ownership(root, {root / "out"});
    if (edit) edit(fence);
    auto created = DurableBrokerFenceHandle::create(paths.fence_path, fence);
    EXPECT_TRUE(created) << created.error().text();
    if (created) handle = *created;
    // Set before the thread starts, which is why this assignment needs no lock.
    answer = [this] { return ready_status(); };
    server = std::thread([this] { serve(); });
  }
  ~ReadyBroker() {
    // serve checks the flag between connections and waits at most 20 ms for the next one. The join
    // must finish before the members the thread uses are destroyed, and destroying a joinable
    // std::thread would end the process.
    stopping = true;
    server.join();
  }

  // Binds and listens on the project socket afresh, as a restarted broker would.
  PrivatePathIdentity bind_socket() {
    (void)::unlink(paths.socket_path.c_str());
    // The old name was unlinked first because bind refuses a path that already exists.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = platform::unix_socket_address(paths.socket_path.native());
    // Leaves the socket readable and writable by the owner alone: 0777 without 0177 is 0600. The
    // mask is shared by the whole process, so it is put back straight after bind.
    const mode_t old_mask = ::umask(0177);
    EXPECT_EQ(::bind(fd.get(), address->get(), address->length), 0);
    ::umask(old_mask);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    listener = std::move(fd);
    // Read back from the path after the bind, so the identity is that of the new socket and not of
    // the one just unlinked.
    return broker_socket_identity(paths.socket_path).value();
  }
  // On the serving thread only: a new socket, recorded in the fence.
  void rebind() {
    // serve uses listener without a lock, so replacing it from another thread would race. A
    // connection already accepted has its own descriptor, so the answer that triggered the rebind
    // still reaches its client.
    const PrivatePathIdentity socket = bind_socket();
    EXPECT_TRUE(handle->update([&](DurableBrokerFence& f) {
      f.broker_socket = {paths.socket_path, socket.device, socket.inode};
      return ok();
    }));
  }

  // Build, JDK version, fingerprint and paths repeat what ready_status() reports and the fence
  // holds. Changing one of them here alone makes the broker look like another generation.
  LaunchStatusInputs launch() const {
    return {root,
            "IU-1",
            "17",
            std::string(64, 'a'),
            ide,
            jdk / "bin/java",
            root / ".idea/settings/system/compile-server",
            root / "fs_state"};
  }
  // Built anew for each call, so a test can edit its copy without affecting later answers.
  HeadlessJpsStatus ready_status() const {
    HeadlessJpsStatus status;
    status.project_root = root;
    status.phase = HeadlessJpsPhase::Ready;
    status.ready = true;
    status.healthy = true;
    status.compile_excluded_ravuz_supported = true;
    HeadlessJpsIdentity identity;
    identity.product_build = "IU-1";
    identity.capability_id = std::string(kTerminalCapability);
    identity.jdk_version = "17";
    identity.generation_fingerprint = std::string(64, 'a');
    identity.application_name = "App";
    identity.ide_home = ide;
    identity.java_executable = jdk / "bin/java";
    identity.compile_server_root = root / ".idea/settings/system/compile-server";
    // The same two pids as in the fence; retention compares the two sources and refuses when they
    // differ.
    identity.controller_pid = static_cast<std::uint32_t>(controller.pid());
    identity.builder_pid = static_cast<std::uint32_t>(builder.pid());
    identity.session_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    status.identity = identity;
    return status;
  }
  void set_answer(std::function<HeadlessJpsStatus()> next) {
    const std::lock_guard lock(mutex);
    answer = std::move(next);
  }

  // Handles one connection at a time and one request per connection, so a slow answer delays the
  // clients behind it.
  void serve() {
    while (!stopping) {
      // The short wait is what lets the loop notice stopping when no client connects.
      if (!active_resident_memory::native::wait_socket(listener.get(), POLLIN, in(20ms))) continue;
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      WireLineReader reader(connection.get());
      // Bounded so that a client which connects and sends nothing cannot hold the thread for
      // longer than two seconds.
      auto line = read_bounded_wire_line_before(reader, kRequestLineBound, "broker request", std::chrono::seconds(2));
      if (!line) continue;
      ++requests;
      // Keeping the connection open is the point: if it were closed, the client would see end of
      // file at once instead of running into its time limit.
      if (silent) {
        held.push_back(std::move(connection));
        continue;
      }
      BrokerWireResponse response;
      {
        const std::lock_guard lock(mutex);
        // A set reply takes precedence over answer. A request that does not decode, or a reply of
        // nullopt, writes nothing, and leaving the iteration closes the connection.
        if (reply) {
          const auto request = decode_broker_wire_request(*line);
          const auto raw = request ? reply(*request) : std::nullopt;
          if (raw) (void)write_all_before(connection.get(), *raw, in(2s), last_errno);
          continue;
        }
        // Only composing the answer happens under the lock; the write follows after release, so a
        // slow client does not hold up set_answer.
        response.body = BrokerWireResponse::Status{answer()};
      }
      (void)write_wire_response(connection.get(), response);
    }
  }
};

// The launch model and selection checks of the retained compiler: the broker's own launch, with
// a count of the questions asked.
struct TestLaunchModel final : LaunchModel {
  // Called for each question, so a test can swap it between retaining and revalidating to simulate
  // a changed installation.
  std::function<LaunchStatusInputs()> launch;
  std::atomic<int> asked{0};
  Result<LaunchStatusInputs> discover_build_main_launch(const fs::path&, const std::optional<fs::path>&,
                                                        const std::optional<std::string>&) override {
    // An error rather than a launch, so code that took this route would fail the test instead of
    // passing unnoticed.
    return VelmoraError::message("only the frozen-capability resolution is asked");
  }
  Result<LaunchStatusInputs> discover_build_main_launch_with_frozen_capability(
      const fs::path&, const std::optional<fs::path>&, const std::optional<std::string>& application,
      const std::optional<LaunchStatusInputs>& frozen) override {
    ++asked;
    EXPECT_EQ(application, std::optional<std::string>{"App"});
    // No launch is handed over as frozen, although a method with that word in its name is the one
    // being called.
    EXPECT_FALSE(frozen);
    return launch();
  }
};
// Accepts whatever it is given, so the refusals expected in these tests have to come from the
// other checks.
struct AcceptingSelection final : BrokerSelectionChecks {
  Status validate_fast_ready_broker_selection(const HeadlessJpsStatus&, const fs::path&, std::string_view,
                                              const fs::path&) override {
    return ok();
  }
};

// The launch callback captures this, and seams() hands out pointers to members, so a Retention
// must stay where it was built and outlive what is retained through it.
struct Retention {
  ReadyBroker broker;
  TestLaunchModel model;
  AcceptingSelection selection;
  Retention() {
    model.launch = [this] { return broker.launch(); };
  }
  RetentionSeams seams() { return {&model, &selection, broker.home}; }
  // Five seconds is ample when nothing blocks; tests about the deadline pass a much shorter time.
  Result<std::optional<RetainedRavuzBroker>> retain(rt::Clock::duration within = 5s) {
    return RetainedRavuzBroker::try_retain(broker.root, "App", broker.jdk, in(within), seams());
  }
  // Whether another process of the account could take the gate exclusive now.
  bool gate_free() {
    // Opens a Gate of its own, and the permit it may win is dropped on return, so a true answer
    // leaves the gate free. The open also creates the gate file if there is none.
    auto gate = Gate::open(broker.paths);
    auto permit = gate->try_permit(true);
    return permit && *permit;
  }
};

// The fixed text makes an unexpected success, even one with nothing retained, show up as a
// mismatch where an error was expected.
std::string error_of(const Result<std::optional<RetainedRavuzBroker>>& result) {
  return result ? std::string("(retained)") : result.error().text();
}

TEST(RavuzRetention, RetainsAnEligibleReadyBrokerUnderTheExclusiveGate) {
  Retention retention;
  auto retained = retention.retain();
  ASSERT_TRUE(retained) << retained.error().text();
  ASSERT_TRUE(*retained);
  const RetainedRavuzBroker& broker = **retained;
  EXPECT_EQ(broker.application, "App");
  // The given JDK path is resolved through symlinks before it is kept, which the changed Java case
  // further down depends on.
  EXPECT_EQ(broker.java_executable, fs::canonical(retention.broker.jdk / "bin/java"));
  EXPECT_EQ(broker.endpoint.broker, identity_of(::getpid()));
  EXPECT_EQ(broker.identity, *retention.broker.ready_status().identity);
  EXPECT_FALSE(retention.gate_free());
  // A shared permit (the broker's own) is refused as well.
  EXPECT_FALSE(*Gate::open(retention.broker.paths)->try_compiler());
  EXPECT_TRUE(broker.revalidate());
  // Two questions over one retention and one revalidation: the launch is asked for again rather
  // than remembered.
  EXPECT_EQ(retention.model.asked, 2);
  // The permit lives inside the retained object, so dropping that object is what frees the gate.
  retained->reset();
  EXPECT_TRUE(retention.gate_free());
}

TEST(RavuzRetention, NothingToRetain) {
  {
    // No fence: nothing at once, no status asked and no gate file made.
    Retention retention;
    // The broker still listens after this, so the zero request count below shows that the fence is
    // consulted before the socket.
    ASSERT_TRUE(retention.broker.handle->clear());
    auto retained = retention.retain();
    ASSERT_TRUE(retained) << retained.error().text();
    EXPECT_FALSE(*retained);
    EXPECT_EQ(retention.broker.requests, 0);
    // Looks at the file directly, because gate_free() would create it.
    EXPECT_FALSE(fs::exists(gate_path(retention.broker.paths)));
  }
  struct Case {
    const char* what;
    std::function<void(HeadlessJpsStatus&)> edit;
  };
  const Case cases[] = {
      {"no compile-excluded support", [](HeadlessJpsStatus& s) { s.compile_excluded_ravuz_supported = false; }},
      {"an unhealthy READY without support",
       [](HeadlessJpsStatus& s) {
         // Missing support is judged before health: without it an unhealthy broker is nothing to
         // retain, while with it the same broker is an error in RefusedRetentions.
         s.compile_excluded_ravuz_supported = false;
         s.healthy = false;
       }},
      {"stopping", [](HeadlessJpsStatus& s) { s.phase = HeadlessJpsPhase::Stopping; }},
      {"cold", [](HeadlessJpsStatus& s) { s.phase = HeadlessJpsPhase::Cold; }},
      {"a preloading fallback",
       [](HeadlessJpsStatus& s) {
         // A plain preload is waited for, but a fallback is given up at once, so this case returns
         // well before the five seconds are over.
         s.phase = HeadlessJpsPhase::Preloading;
         s.ready = false;
         s.fallback = true;
       }},
  };
  for (const Case& c : cases) {
    Retention retention;
    // Both captures are references; they stay valid because the broker's thread is joined when
    // retention goes out of scope at the end of the iteration.
    retention.broker.set_answer([&retention, &c] {
      auto status = retention.broker.ready_status();
      c.edit(status);
      return status;
    });
    auto retained = retention.retain();
    ASSERT_TRUE(retained) << c.what << ": " << retained.error().text();
    // Success with an empty optional: the caller learns that there is no compiler to keep, not
    // that something failed.
    EXPECT_FALSE(*retained) << c.what;
    EXPECT_TRUE(retention.gate_free()) << c.what;
  }
}

TEST(RavuzRetention, RefusedRetentions) {
  struct Case {
    const char* what;
    std::function<void(HeadlessJpsStatus&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"building", [](HeadlessJpsStatus& s) { s.phase = HeadlessJpsPhase::Building; },
       "RAvuz cannot retain or stop an active compiler Build"},
      {"building without support",
       [](HeadlessJpsStatus& s) {
         // An active Build is refused even without support, whereas a READY broker without support
         // merely counts as nothing to retain.
         s.phase = HeadlessJpsPhase::Building;
         s.compile_excluded_ravuz_supported = false;
       },
       "RAvuz cannot retain or stop an active compiler Build"},
      {"unhealthy", [](HeadlessJpsStatus& s) { s.healthy = false; }, "RAvuz compiler READY status is incoherent"},
      {"no session", [](HeadlessJpsStatus& s) { s.identity->session_id.reset(); },
       "RAvuz compiler READY status is incoherent"},
      {"another Application", [](HeadlessJpsStatus& s) { s.identity->application_name = "Other"; },
       "retained RAvuz compiler Application/JDK changed"},
      {"another compiler in the status",
       [](HeadlessJpsStatus& s) { s.identity->builder_pid = *s.identity->builder_pid + 1; },
       "retained RAvuz compiler durable READY ownership changed"},
  };
  for (const Case& c : cases) {
    Retention retention;
    retention.broker.set_answer([&retention, &c] {
      auto status = retention.broker.ready_status();
      c.edit(status);
      return status;
    });
    EXPECT_EQ(error_of(retention.retain()), c.error) << c.what;
    // A failed retention must not leave the exclusive lock behind, or the broker could take no
    // shared permit.
    EXPECT_TRUE(retention.gate_free()) << c.what;
  }

  Retention no_java;
  // The nojdk directory is never created, so its Java cannot be resolved. Only the start of the
  // text is compared, since the rest depends on the underlying failure.
  EXPECT_TRUE(error_of(RetainedRavuzBroker::try_retain(no_java.broker.root, "App", no_java.broker.dir / "nojdk", in(5s),
                                                       no_java.seams()))
                  .starts_with("cannot resolve RAvuz Java executable: "));
  EXPECT_TRUE(no_java.gate_free());
}

TEST(RavuzRetention, APreloadingBrokerIsPolledUntilReady) {
  Retention retention;
  std::atomic<int> asked{0};
  retention.broker.set_answer([&] {
    auto status = retention.broker.ready_status();
    // The first answer is a replacement preload, the second and third are plain preloads, and from
    // the fourth on the broker is READY. Both preload phases therefore have to be waited out.
    if (++asked <= 3) {
      status.phase = asked == 1 ? HeadlessJpsPhase::ReplacementPreloading : HeadlessJpsPhase::Preloading;
      status.ready = false;
    }
    return status;
  });
  const auto start = rt::Clock::now();
  auto retained = retention.retain();
  ASSERT_TRUE(retained && *retained) << error_of(retained);
  EXPECT_GE(rt::Clock::now() - start, 300ms);  // three 100 ms pauses
  // A lower bound, because any status request made after the first READY answer counts as well.
  EXPECT_GE(asked, 4);

  // One that never becomes READY ends at the deadline with the boundary's words.
  Retention waiting;
  waiting.broker.set_answer([&] {
    auto status = waiting.broker.ready_status();
    status.phase = HeadlessJpsPhase::Preloading;
    status.ready = false;
    return status;
  });
  // The deadline falls in a pause or in a status request: the boundary's words either way.
  const std::string late = error_of(waiting.retain(400ms));
  EXPECT_TRUE(late == "wait for RAvuz's READY compiler did not settle before the foreground build admission deadline" ||
              late ==
                  "foreground broker-memory status observation: reached the foreground admission deadline "
                  "before dispatch")
      << late;
}

TEST(RavuzRetention, AnEndpointChangedWhilePreloadingFails) {
  Retention retention;
  std::atomic<int> asked{0};
  retention.broker.set_answer([&] {
    auto status = retention.broker.ready_status();
    // Answer 1 lets the client keep an endpoint, answer 2 moves the broker to a new socket while
    // still preloading, and from answer 3 on it is READY but no longer at the endpoint first seen.
    if (++asked <= 2) {
      status.phase = HeadlessJpsPhase::Preloading;
      status.ready = false;
      // After the first endpoint was kept, the broker restarts on a new socket.
      if (asked == 2) retention.broker.rebind();
    }
    return status;
  });
  EXPECT_EQ(error_of(retention.retain()), "compiler endpoint changed while RAvuz waited for preload");
}

TEST(RavuzRetention, ABusyGateIsRetriedUntilTheDeadline) {
  Retention retention;
  auto gate = Gate::open(retention.broker.paths);
  ASSERT_TRUE(gate);
  // A shared permit held by this very process is enough to block the exclusive one that retention
  // wants.
  auto shared = gate->try_compiler();
  ASSERT_TRUE(shared && *shared);
  // Released after a while: retained then.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    shared->reset();
  });
  const auto start = rt::Clock::now();
  auto retained = retention.retain();
  // Joined before the assertion, because a failing ASSERT returns from the test and would destroy
  // a thread that is still joinable.
  release.join();
  ASSERT_TRUE(retained && *retained) << error_of(retained);
  // The clock is read after the releasing thread was started, so slightly less than its 200 ms may
  // be measured.
  EXPECT_GE(rt::Clock::now() - start, 190ms);
  // The exclusive permit has to go first, or the shared one taken next would be refused.
  retained->reset();

  // Never released: the boundary's words for the permit wait.
  auto held = gate->try_compiler();
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(error_of(retention.retain(300ms)),
            "retain READY compiler for RAvuz did not settle before the foreground build admission deadline");
}

TEST(RavuzRetention, RevalidationFailures) {
  struct Case {
    const char* what;
    std::function<void(Retention&)> change;
    std::string error;  // empty: the part's own words
    // False only for the replaced gate file: the permit then locks the renamed file, while
    // gate_free() would probe the new one at the path and find it free.
    bool same_gate = true;
  };
  const Case cases[] = {
      {"a status that is no longer READY",
       [](Retention& r) {
         r.broker.set_answer([&r] {
           auto status = r.broker.ready_status();
           // Still READY and healthy, but a delivered request alone ends the request-free state
           // that revalidation insists on.
           status.request_delivered = true;
           return status;
         });
       },
       "retained RAvuz compiler is no longer the exact request-free READY generation"},
      {"another session in the status",
       [](Retention& r) {
         r.broker.set_answer([&r] {
           auto status = r.broker.ready_status();
           // Differs from the retained session in its last digit only, so the whole identifier has
           // to be compared.
           status.identity->session_id = "0f0e0d0c-0b0a-4908-8706-050403020101";
           return status;
         });
       },
       "retained RAvuz compiler is no longer the exact request-free READY generation"},
      {"a changed Java installation",
       [](Retention& r) {
         // The same path now leads to another Java.
         fs::create_directories(r.broker.dir / "jdk2/bin");
         std::ofstream(r.broker.dir / "jdk2/bin/java") << "java";
         fs::remove(r.broker.jdk / "bin/java");
         // The path text stays the same and only its target changes, so the difference shows only
         // once the path is resolved again.
         fs::create_symlink(r.broker.dir / "jdk2/bin/java", r.broker.jdk / "bin/java");
       },
       "retained RAvuz compiler Application/JDK changed"},
      {"a restarted broker",
       [](Retention& r) {
         // The rebind is placed in an answer to run on the serving thread, and the
         // live_broker_status call afterwards sends the request that sets it off before
         // revalidation starts. Later requests move the socket again.
         r.broker.set_answer([&r] {
           r.broker.rebind();
           return r.broker.ready_status();
         });
         (void)live_broker_status(r.broker.root, r.broker.home);
       },
       "retained RAvuz compiler endpoint changed"},
      {"a launch of another JDK",
       [](Retention& r) {
         // The broker, its fence and its status stay as they were; only the freshly asked launch
         // now names another JDK version.
         r.model.launch = [&r] {
           auto launch = r.broker.launch();
           launch.jdk_version = "21";
           return launch;
         };
       },
       "live JPS broker identity does not match the selected IDE generation"},
      {"a fence that went to building",
       [](Retention& r) {
         EXPECT_TRUE(r.broker.handle->update([](DurableBrokerFence& f) {
           f.phase = DurableBrokerPhase::Building;
           // Changed together with the phase, so the fence describes a Build whose request was
           // delivered.
           f.request_write_state = JpsRequestWriteState::ConfirmedDelivered;
           return ok();
         }));
       },
       "retained RAvuz compiler durable READY ownership changed"},
      {"a fence of another generation",
       [](Retention& r) {
         // The status still reports IU-1, so it is the comparison of fence and launch that has to
         // catch this.
         EXPECT_TRUE(r.broker.handle->update([](DurableBrokerFence& f) {
           f.product_build = "IU-2";
           return ok();
         }));
       },
       "durable broker fence belongs to a different JPS capability generation"},
      {"a lost fence", [](Retention& r) { EXPECT_TRUE(r.broker.handle->clear()); }, ""},
      {"a replaced gate file",
       [](Retention& r) {
         const fs::path gate = gate_path(r.broker.paths);
         // The held lock follows the renamed file, and the open after this creates a new, unlocked
         // file at the old path.
         fs::rename(gate, gate.native() + ".old");
         (void)Gate::open(r.broker.paths);
       },
       "", false},
  };
  for (const Case& c : cases) {
    Retention retention;
    auto retained = retention.retain();
    // Retention has to succeed first, so that the failure below can only come from the change.
    ASSERT_TRUE(retained && *retained) << c.what << ": " << error_of(retained);
    c.change(retention);
    const Status again = (*retained)->revalidate();
    ASSERT_FALSE(again) << c.what;
    // Where no text is given, only the failure itself is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(again.error().text(), c.error) << c.what;
    }
    // A failed revalidation keeps the permit.
    if (c.same_gate) {
      EXPECT_FALSE(retention.gate_free()) << c.what;
    }
  }
}

TEST(RavuzRetention, FenceGenerationCheck) {
  const fs::path root = "/p";
  DurableBrokerFence fence = testing::stopping_broker_fence(root);
  // The trailing slash in the IDE path and the doubled one in the Java path are accepted below, so
  // such spellings do not make another generation.
  const LaunchStatusInputs launch{
      root,   "IU-1", "17", std::string(64, 'a'), "/ide/", "/ide//java", root / ".idea/settings/system/compile-server",
      "/p/fs"};
  EXPECT_TRUE(validate_durable_fence_generation(fence, launch));
  // The Application name is no part of the generation: a fence with another name still validates.
  fence.application_name = "Other";
  EXPECT_TRUE(validate_durable_fence_generation(fence, launch));
  const std::function<void(DurableBrokerFence&)> edits[] = {
      [](DurableBrokerFence& f) { f.project_root = "/q"; },
      [](DurableBrokerFence& f) { f.product_build = "IU-2"; },
      [](DurableBrokerFence& f) { f.capability_id = "other"; },
      [](DurableBrokerFence& f) { f.jdk_version = "21"; },
      [](DurableBrokerFence& f) { f.generation_fingerprint = std::string(64, 'b'); },
      [](DurableBrokerFence& f) { f.ide_home = "/ide2"; },
      [](DurableBrokerFence& f) { f.java_executable = "/ide/java2"; },
      [](DurableBrokerFence& f) { f.compile_server.path = "/p/other"; },
  };
  for (const auto& edit : edits) {
    // Each edit gets a fresh copy, so the refusal is due to that one field.
    DurableBrokerFence changed = fence;
    edit(changed);
    const Status checked = validate_durable_fence_generation(changed, launch);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), "durable broker fence belongs to a different JPS capability generation");
  }
}

TEST(ForegroundReclamationStatus, StatusTimeOutAndBoundary) {
  ReadyBroker broker;
  auto status = live_broker_status_for_foreground_reclamation(in(5s), broker.root, std::nullopt, broker.home);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->phase, HeadlessJpsPhase::Ready);

  // A silent broker is left at 750 ms, even with a later deadline or none.
  broker.silent = true;
  // Neither ten seconds nor the lack of a deadline stretches the probe: its own limit applies in
  // both rounds.
  for (const std::optional<rt::Clock::time_point> deadline :
       {std::optional(in(10s)), std::optional<rt::Clock::time_point>()}) {
    const auto start = rt::Clock::now();
    EXPECT_EQ(live_broker_status_for_foreground_reclamation(deadline, broker.root, std::nullopt, broker.home).error(),
              "timed out probing a foreground broker-reclamation candidate");
    const auto took = rt::Clock::now() - start;
    // The bounds leave room on both sides of 750 ms, a little for the clock and more for a loaded
    // machine.
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 1500ms);
  }
  // An earlier deadline ends it with the boundary's words, and so does a cancel marker that
  // appears while the request runs.
  EXPECT_EQ(live_broker_status_for_foreground_reclamation(in(200ms), broker.root, std::nullopt, broker.home).error(),
            "foreground broker-memory status observation: reached the foreground admission deadline before dispatch");
  const fs::path marker = broker.dir / "cancel";
  // The marker has to appear from another thread, because the call under test is blocking this
  // one.
  std::thread cancel([&] {
    std::this_thread::sleep_for(150ms);
    std::ofstream(marker) << "";
  });
  const auto start = rt::Clock::now();
  EXPECT_EQ(live_broker_status_for_foreground_reclamation(std::nullopt, broker.root, marker, broker.home).error(),
            "foreground broker-memory status observation was cancelled before dispatch");
  cancel.join();
  // The marker appears after 150 ms; a return within 600 ms also rules out that the 750 ms limit
  // ended the call.
  EXPECT_LT(rt::Clock::now() - start, 600ms);
}

// A request-free preloading broker of another project, asked to yield its memory.
struct YieldCandidate {
  // Without controller and builder the fence names the broker alone, although the two child
  // processes still run.
  ReadyBroker broker{[](DurableBrokerFence& f) {
    f.phase = DurableBrokerPhase::Preloading;
    f.request_kind.reset();
    f.scope_parameter_fingerprint.reset();
    f.request_fingerprint.reset();
    f.session_id.reset();
    f.controller.reset();
    f.builder.reset();
  }};
  // Optional so that a test can give the lease up and let the code under test acquire it.
  std::optional<build_accelerator::BuildAcceleratorOperationLease> lease;
  // Runs on the serving thread. Returning nullopt closes the connection without an answer, as a
  // broker that died after reading the request would.
  std::function<std::optional<std::string>()> yield_answer;
  std::atomic<int> yields{0};
  // Needs no atomic, unlike yields: the check runs within reclaim() on the caller's side, not on
  // the serving thread.
  int checks = 0;

  YieldCandidate() {
    // Two layers are unwrapped: the result of the attempt, and the optional that would be empty if
    // the lease were held elsewhere.
    lease =
        std::move(*build_accelerator::try_acquire_build_accelerator_operation_lease(broker.root, broker.home).value());
    // Only a yield request is counted and given the scripted answer; other requests are told that
    // the broker is idle and preloading.
    broker.reply = [this](const BrokerWireRequest& request) -> std::optional<std::string> {
      if (std::holds_alternative<BrokerWireRequest::YieldMemory>(request.body)) {
        ++yields;
        return yield_answer();
      }
      return line_of(status_answer(idle_status()));
    };
    // By default the broker agrees to stop, which leads to StoppingAcknowledged.
    yield_answer = [this] {
      auto status = idle_status();
      status.phase = HeadlessJpsPhase::Stopping;
      return line_of(status_answer(status));
    };
  }
  // Fields not set here keep their defaults, and NoYieldIsSent shows how changing single ones
  // turns the candidate away.
  HeadlessJpsStatus idle_status() const {
    HeadlessJpsStatus status;
    status.project_root = broker.root;
    status.phase = HeadlessJpsPhase::Preloading;
    status.fs_state_path = broker.root / "fs_state";
    status.idle_memory_yield_supported = true;
    return status;
  }
  static BrokerWireResponse status_answer(HeadlessJpsStatus status) {
    BrokerWireResponse response;
    response.body = BrokerWireResponse::Status{std::move(status)};
    return response;
  }
  static std::string line_of(const BrokerWireResponse& response) {
    // The newline ends the message for a reader that works line by line.
    return *encode_broker_wire_response_json(response) + "\n";
  }
  std::expected<RequestFreeBrokerReclamation, std::string> reclaim(
      std::optional<rt::Clock::time_point> deadline = std::nullopt, YieldPreWriteCheck check = {}) {
    // Only the default check counts itself; a test that passes its own leaves checks at zero.
    if (!check)
      check = [this] {
        ++checks;
        return ok();
      };
    return reclaim_request_free_broker_memory(broker.root, *lease, deadline, std::nullopt, check, broker.home);
  }
};

using Kind = RequestFreeBrokerReclamation::Kind;

TEST(BrokerMemoryYield, AnsweredYields) {
  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> answer;
    std::expected<Kind, std::string> expected;
  };
  // The flag decides the outcome: with a delivered request the error means the broker is not
  // reclaimable, without one the whole call fails.
  const auto error = [](bool delivered) {
    BrokerWireResponse response;
    response.body = BrokerWireResponse::Error{"busy compiling", delivered};
    return YieldCandidate::line_of(response);
  };
  const Case cases[] = {
      {"a stop in progress", {}, Kind::StoppingAcknowledged},
      {"an error after delivery", [&] { return std::optional(error(true)); }, Kind::NotReclaimable},
      {"an error before delivery", [&] { return std::optional(error(false)); },
       std::unexpected("broker rejected conditional memory yield (request_delivered=false): busy compiling")},
      {"a Build admission answer",
       [] {
         BrokerWireResponse response;
         response.body = BrokerWireResponse::BuildAdmissionWaiting{"waiting", 2048};
         return std::optional(YieldCandidate::line_of(response));
       },
       std::unexpected("broker returned a Build admission response to memory yield")},
      {"a resident-memory answer",
       [] {
         BrokerWireResponse response;
         response.body = BrokerWireResponse::ResidentMemory{"{}"};
         return std::optional(YieldCandidate::line_of(response));
       },
       std::unexpected("broker returned an unexpected response to memory yield")},
  };
  for (const Case& c : cases) {
    YieldCandidate candidate;
    // An empty function keeps the default Stopping answer.
    if (c.answer) candidate.yield_answer = c.answer;
    const auto result = candidate.reclaim();
    if (c.expected) {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      EXPECT_EQ(result->kind, *c.expected) << c.what;
    } else {
      EXPECT_EQ(result.error(), c.expected.error()) << c.what;
    }
    // One check and one yield in each case, so neither an error nor an answer of the wrong kind
    // leads to a second attempt.
    EXPECT_EQ(candidate.yields, 1) << c.what;
    EXPECT_EQ(candidate.checks, 1) << c.what;
  }
}

TEST(BrokerMemoryYield, ASettledStopIsReleasedOnlyWithoutItsArtifacts) {
  const auto cold = [](YieldCandidate& c) {
    auto status = c.idle_status();
    status.phase = HeadlessJpsPhase::Cold;
    return YieldCandidate::line_of(YieldCandidate::status_answer(status));
  };
  YieldCandidate settled;
  // Socket path, token and fence are all gone before the answer is written, so the client finds
  // none of them when it checks. Unlinking the path does not disturb the connection already
  // accepted.
  settled.yield_answer = [&] {
    (void)::unlink(settled.broker.paths.socket_path.c_str());
    EXPECT_TRUE(remove_private_regular_file_if_present(settled.broker.paths.token_path, "broker token"));
    EXPECT_TRUE(settled.broker.handle->clear());
    return std::optional(cold(settled));
  };
  const auto released = settled.reclaim();
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(released->kind, Kind::Released);

  // The same answer while the fence is still there, and a READY answer.
  YieldCandidate left;
  // The broker claims to be Cold while its fence, token and socket remain, and the claim alone is
  // not believed.
  left.yield_answer = [&] { return std::optional(cold(left)); };
  EXPECT_FALSE(left.reclaim());
  YieldCandidate ready;
  ready.yield_answer = [&] {
    auto status = ready.idle_status();
    // Only the phase changes, which is why the expected text says phase Ready together with
    // ready=false.
    status.phase = HeadlessJpsPhase::Ready;
    return std::optional(YieldCandidate::line_of(YieldCandidate::status_answer(status)));
  };
  EXPECT_EQ(
      ready.reclaim().error(),
      "broker Stop response cannot enter exact settlement proof (phase Ready, ready=false, request_delivered=false)");
}

TEST(BrokerMemoryYield, AWrittenRequestWithoutAUsableAnswerIsPendingSettlement) {
  // The empty string selects a close without an answer, the other a complete line that does not
  // decode. In both cases the yield may have taken effect, so the result is pending and not an
  // error.
  for (const char* garbage : {"", "garbage\n"}) {
    YieldCandidate candidate;
    candidate.yield_answer = [&]() -> std::optional<std::string> {
      if (*garbage == '\0') return std::nullopt;
      return std::string(garbage);
    };
    const auto before = rt::Clock::now();
    const auto result = candidate.reclaim();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->kind, Kind::SettlementPending);
    EXPECT_EQ(result->endpoint->broker, identity_of(::getpid()));
    ASSERT_TRUE(result->settlement_deadline);
    // The deadline is two seconds after some moment within the call, so it must lie between the
    // start plus two seconds and now plus two seconds.
    EXPECT_GE(*result->settlement_deadline, before + 2s);
    EXPECT_LE(*result->settlement_deadline, rt::Clock::now() + 2s);
  }
}

TEST(BrokerMemoryYield, NoYieldIsSent) {
  struct Case {
    const char* what;
    std::function<void(YieldCandidate&)> arrange;
    std::expected<Kind, std::string> expected;
    int statuses;  // status requests the broker received
  };
  const auto status_is = [](std::function<void(HeadlessJpsStatus&)> edit) {
    // edit is captured by value because status_is has returned by the time the stored functions
    // run; c stays a reference, as the candidate outlives its broker's requests.
    return [edit](YieldCandidate& c) {
      c.broker.reply = [&c, edit](const BrokerWireRequest& request) -> std::optional<std::string> {
        if (std::holds_alternative<BrokerWireRequest::YieldMemory>(request.body)) {
          ++c.yields;
          return c.yield_answer();
        }
        auto status = c.idle_status();
        edit(status);
        return YieldCandidate::line_of(YieldCandidate::status_answer(status));
      };
    };
  };
  const Case cases[] = {
      {"no fence", [](YieldCandidate& c) { EXPECT_TRUE(c.broker.handle->clear()); }, Kind::NotReclaimable, 0},
      {"a stopping fence",
       [](YieldCandidate& c) {
         // The fence alone settles this case and the one before it, hence zero status requests.
         EXPECT_TRUE(c.broker.handle->update([](DurableBrokerFence& f) {
           f.phase = DurableBrokerPhase::Stopping;
           return ok();
         }));
       },
       Kind::AlreadySettling, 0},
      {"a stopping status", status_is([](HeadlessJpsStatus& s) { s.phase = HeadlessJpsPhase::Stopping; }),
       Kind::AlreadySettling, 1},
      {"a ready stopping status", status_is([](HeadlessJpsStatus& s) {
         // Stopping with ready set contradicts itself and is not taken as a settlement under way,
         // unlike the case above.
         s.phase = HeadlessJpsPhase::Stopping;
         s.ready = true;
       }),
       Kind::NotReclaimable, 1},
      {"no idle yield support", status_is([](HeadlessJpsStatus& s) { s.idle_memory_yield_supported = false; }),
       Kind::NotReclaimable, 1},
      {"a healthy preloading broker", status_is([](HeadlessJpsStatus& s) { s.healthy = true; }), Kind::NotReclaimable,
       1},
      {"a replacement preload with a delivered request", status_is([](HeadlessJpsStatus& s) {
         // The one case here in which a yield does go out: in this phase neither health nor a
         // delivered request stands in the way, although a healthy plain preload is turned down.
         s.phase = HeadlessJpsPhase::ReplacementPreloading;
         s.healthy = true;
         s.request_delivered = true;
       }),
       Kind::StoppingAcknowledged, 1},
      {"another schema", status_is([](HeadlessJpsStatus& s) { s.schema_version = "headless_jps_status.v1"; }),
       Kind::NotReclaimable, 1},
  };
  for (const Case& c : cases) {
    YieldCandidate candidate;
    c.arrange(candidate);
    const auto result = candidate.reclaim();
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(result->kind, *c.expected) << c.what;
    // The yield is itself a request, so the acknowledged case sees 1 + 1 = 2, and the others see
    // just their status count.
    EXPECT_EQ(candidate.broker.requests, c.statuses + (*c.expected == Kind::StoppingAcknowledged ? 1 : 0)) << c.what;
  }
}

TEST(BrokerMemoryYield, RefusalsBeforeTheWrite) {
  YieldCandidate candidate;
  // The caller's check has the last word before the yield is written: its error comes back
  // unchanged and the broker receives none.
  const auto refused =
      candidate.reclaim(std::nullopt, [] { return Status(VelmoraError::message("workload changed")); });
  EXPECT_EQ(refused.error(), "workload changed");
  EXPECT_EQ(candidate.yields, 0);

  // The deadline has already passed when the call starts.
  EXPECT_EQ(candidate.reclaim(rt::Clock::now()).error(),
            "foreground broker-memory reclamation: reached the foreground admission deadline before dispatch");

  YieldCandidate other;
  // The lease belongs to the first candidate's project and the call names another. The mismatch is
  // found before the broker is asked for so much as its status.
  EXPECT_EQ(reclaim_request_free_broker_memory(
                other.broker.root, *candidate.lease, std::nullopt, std::nullopt, [] { return ok(); }, other.broker.home)
                .error(),
            "Build Accelerator foreground operation lease does not belong to the requested project");
  EXPECT_EQ(other.broker.requests, 0);
}

using foreground_preparation_memory::ForegroundCapacityOutcome;
using foreground_preparation_memory::ForegroundReclamationCandidate;

TEST(RequestFreeReclamation, CandidateSelection) {
  const std::map<fs::path, ForegroundPendingBrokerSettlement> pending{{"/p/c", {"/p/c", {}, {}}}};
  // Attempted and pending projects are merged into one set.
  EXPECT_EQ(foreground_reclamation_excluded_projects({"/p/a", "/p/b"}, pending, std::nullopt),
            (foreground_preparation_memory::ExcludedProjects{"/p/a", "/p/b", "/p/c"}));
  // The project passed last is left out of the exclusions, and it matches although it is spelled
  // with a doubled slash.
  EXPECT_EQ(foreground_reclamation_excluded_projects({"/p/a", "/p/b"}, pending, fs::path("/p//a")),
            (foreground_preparation_memory::ExcludedProjects{"/p/b", "/p/c"}));

  const std::vector<ForegroundReclamationCandidate> listed{{"/p/a", 9}, {"/p/b", 8}, {"/p/c", 7}, {"/p/d", 6}};
  // Each set removes one entry, /p/b through the first and /p/c through the second, and the listed
  // order is kept.
  EXPECT_EQ(selectable_foreground_reclamation_candidates(listed, {"/p/b"}, {"/p/c"}),
            (std::vector<ForegroundReclamationCandidate>{{"/p/a", 9}, {"/p/d", 6}}));

  struct Case {
    std::optional<fs::path> cursor;
    std::optional<fs::path> chosen;
  };
  // The choice is the entry after the cursor, wrapping from /p/d to /p/a. Without a cursor, or
  // with one that is not listed, such as /p/x, it starts at the first.
  const Case cases[] = {{std::nullopt, "/p/a"}, {"/p/a", "/p/b"}, {"/p/d", "/p/a"}, {"/p/x", "/p/a"}, {"/p/c", "/p/d"}};
  for (const Case& c : cases) {
    std::optional<fs::path> cursor = c.cursor;
    const auto chosen = next_foreground_reclamation_candidate(cursor, listed);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->project_root, *c.chosen);
    // The cursor moves to the chosen project, so repeated calls go round the list.
    EXPECT_EQ(cursor, c.chosen);
  }
  std::optional<fs::path> cursor = fs::path("/p/a");
  // With nothing to choose from, the cursor keeps its place.
  EXPECT_FALSE(next_foreground_reclamation_candidate(cursor, {}));
  EXPECT_EQ(cursor, fs::path("/p/a"));
}

// The host admission as a test scripts it: one outcome per probe, the excluded sets recorded.
struct ScriptedCapacity final : ForegroundCapacityAdmission {
  // The members are mutable because the overridden method is const yet has to record its calls and
  // use up the script.
  mutable std::mutex mutex;
  mutable std::vector<ForegroundCapacityOutcome> outcomes;  // the last one repeats
  mutable std::vector<foreground_preparation_memory::ExcludedProjects> excluded;
  Result<foreground_preparation_memory::CapacityAttempt> prepare_capacity_attempt(
      const foreground_preparation_memory::ForegroundCapacityClaim&, const std::string&, const fs::path&,
      const std::optional<fs::path>&, const foreground_preparation_memory::ExcludedProjects& projects) const override {
    const std::lock_guard lock(mutex);
    excluded.push_back(projects);
    // A test must fill outcomes before the first pass, as front() on an empty vector is undefined.
    ForegroundCapacityOutcome next = outcomes.front();
    if (outcomes.size() > 1) outcomes.erase(outcomes.begin());
    return foreground_preparation_memory::CapacityAttempt(
        [next]() -> Result<ForegroundCapacityOutcome> { return next; });
  }
};

// A foreground build of its own project reclaiming from a YieldCandidate.
struct Reclaiming {
  YieldCandidate candidate;
  testing::TempDir own_dir;
  fs::path own = testing::write_build_project(own_dir / "own");
  std::optional<build_accelerator::BuildAcceleratorOperationLease> own_lease;
  std::shared_ptr<ScriptedCapacity> capacity = std::make_shared<ScriptedCapacity>();
  std::optional<ForegroundBuildMemoryReclaimer> reclaimer;

  Reclaiming() {
    candidate.lease.reset();  // the pass takes it itself
    // Taken under the candidate's home but for the other project, so the two leases do not
    // collide.
    own_lease = std::move(
        *build_accelerator::try_acquire_build_accelerator_operation_lease(own, candidate.broker.home).value());
    reclaimer.emplace(std::move(*ForegroundBuildMemoryReclaimer::for_claim_with_admission(
        capacity, own, std::string(64, 'e'), {std::nullopt, std::nullopt, 32768, 2048, 4000}, std::nullopt, *own_lease,
        in(30s), candidate.broker.home)));
  }
  ForegroundCapacityOutcome shortfall(std::string text) const {
    // Names the broker's project as the only candidate; the 6000 comes back as the predicted claim
    // in the settlement message.
    return {ForegroundCapacityOutcome::Kind::Shortfall, std::move(text), {{candidate.broker.root, 6000}}};
  }
  std::expected<ForegroundReclamationPass, std::string> pass() {
    return reclaimer->reclaim_one_request_free_broker([] { return ok(); });
  }
};

TEST(RequestFreeReclamation, AnUndecidedOrAvailableProbeAsksNoBroker) {
  Reclaiming r;
  // A default outcome settles nothing, and the pass comes back in its default state.
  r.capacity->outcomes = {{}};
  EXPECT_EQ(r.pass().value(), ForegroundReclamationPass{});
  r.capacity->outcomes = {{ForegroundCapacityOutcome::Kind::Available, {}, {}}};
  EXPECT_EQ(r.pass().value(), (ForegroundReclamationPass{std::nullopt, false, true}));
  // Not even a status request: without a shortfall the candidate is left alone.
  EXPECT_EQ(r.candidate.broker.requests, 0);
}

TEST(RequestFreeReclamation, AShortfallMakesTheCandidateYield) {
  Reclaiming r;
  // The first outcome answers the opening probe, the second the probe made under the candidate's
  // lease. The texts differ so that the check below can tell which one was kept last.
  r.capacity->outcomes = {r.shortfall("live RAM: short"), r.shortfall("live RAM: still short")};
  testing::StderrCapture captured;
  const auto pass = r.pass();
  // Capture ends before the assertions, so their own messages are not swallowed.
  const std::string lines = captured.finish();
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(*pass, (ForegroundReclamationPass{std::nullopt, true, true}));
  EXPECT_EQ(lines, "Build Accelerator foreground memory priority received durable Stopping acknowledgement for `" +
                       r.candidate.broker.root.string() +
                       "`; ordinary admission will recheck capacity before rotating\n");
  EXPECT_EQ(r.reclaimer->last_capacity_observation, std::optional<std::string>{"live RAM: still short"});
  EXPECT_EQ(r.reclaimer->reclamation_cursor, r.candidate.broker.root);
  EXPECT_EQ(r.reclaimer->attempted_projects, std::set<fs::path>{r.candidate.broker.root});
  // The opening probe excluded nothing; the one under the lease left the candidate in.
  ASSERT_EQ(r.capacity->excluded.size(), 2u);
  EXPECT_TRUE(r.capacity->excluded[0].empty());
  EXPECT_TRUE(r.capacity->excluded[1].empty());
  EXPECT_EQ(r.candidate.yields, 1);

  // Tried once per arbitration: the next pass finds nothing selectable and starts over.
  EXPECT_EQ(r.pass().value(), ForegroundReclamationPass{});
  // Clearing the set makes the candidate selectable again for a later arbitration.
  EXPECT_TRUE(r.reclaimer->attempted_projects.empty());
  EXPECT_EQ(r.candidate.yields, 1);
}

TEST(RequestFreeReclamation, ACandidateLeaseHeldElsewhereIsSkipped) {
  Reclaiming r;
  // Holding the lease here stands for other work on the candidate's project, which must not be
  // disturbed.
  auto held = build_accelerator::try_acquire_build_accelerator_operation_lease(r.candidate.broker.root,
                                                                               r.candidate.broker.home);
  ASSERT_TRUE(held && *held);
  r.capacity->outcomes = {r.shortfall("live RAM: short")};
  EXPECT_EQ(r.pass().value(), (ForegroundReclamationPass{std::nullopt, false, true}));
  EXPECT_EQ(r.candidate.yields, 0);
  // Only the opening probe ran; the second one needs the candidate's lease.
  EXPECT_EQ(r.capacity->excluded.size(), 1u);
}

TEST(RequestFreeReclamation, APendingSettlementIsFollowedByLaterPasses) {
  Reclaiming r;
  r.candidate.yield_answer = [] { return std::optional<std::string>(); };  // closes without an answer
  // A single outcome repeats, so all three passes below see the same shortfall.
  r.capacity->outcomes = {r.shortfall("live RAM: short")};
  testing::StderrCapture captured;
  auto pass = r.pass();
  ASSERT_TRUE(pass) << pass.error();
  // The first flag stays false because no stop has been confirmed; it turns true only in the third
  // pass.
  EXPECT_EQ(*pass, (ForegroundReclamationPass{std::nullopt, false, true}));
  ASSERT_EQ(r.reclaimer->pending_settlements.size(), 1u);
  EXPECT_EQ(r.reclaimer->pending_settlements.begin()->first, r.candidate.broker.root);

  // Still preloading: the entry stays, and its project is excluded from the probes.
  pass = r.pass();
  ASSERT_TRUE(pass);
  EXPECT_EQ(r.reclaimer->pending_settlements.size(), 1u);
  EXPECT_TRUE(r.capacity->excluded.back().contains(r.candidate.broker.root));

  // The broker's fence goes to stopping: the next short pass reports memory on its way.
  ASSERT_TRUE(r.candidate.broker.handle->update([](DurableBrokerFence& f) {
    f.phase = DurableBrokerPhase::Stopping;
    return ok();
  }));
  pass = r.pass();
  const std::string lines = captured.finish();
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, (ForegroundReclamationPass{std::nullopt, true, true}));
  EXPECT_TRUE(r.reclaimer->pending_settlements.empty());
  EXPECT_NE(lines.find("initiated bounded request-free broker settlement for `" + r.candidate.broker.root.string() +
                       "` (predicted claim 6000 MiB)\n"),
            std::string::npos);
  EXPECT_NE(lines.find("observed durable Stopping for `" + r.candidate.broker.root.string() + "`"), std::string::npos);
}

TEST(RequestFreeReclamation, ALapsedSettlementIsRetainedWithADiagnostic) {
  Reclaiming r;
  r.candidate.yield_answer = [] { return std::optional<std::string>(); };
  r.capacity->outcomes = {r.shortfall("live RAM: short")};
  {
    // Swallows the message of the first pass, which this test does not check.
    testing::StderrCapture quiet;
    ASSERT_TRUE(r.pass());
  }
  ASSERT_EQ(r.reclaimer->pending_settlements.size(), 1u);
  ASSERT_TRUE(r.candidate.broker.handle->clear());  // the broker went away without stopping
  const auto pass = r.pass();
  ASSERT_TRUE(pass);
  // The pass itself succeeds and carries the lapse as a diagnostic, so the foreground build can go
  // on arbitrating.
  EXPECT_EQ(pass->diagnostic, "broker memory yield for `" + r.candidate.broker.root.string() +
                                  "` no longer holds the bounded same-broker settlement fence (Ok(ReplacedOrGone)); "
                                  "retaining its claim and continuing foreground arbitration");
  // The entry is dropped all the same, so later passes no longer follow this settlement.
  EXPECT_TRUE(r.reclaimer->pending_settlements.empty());
}
}  // namespace
}  // namespace velmora::headless_jps::ravuz_guard
