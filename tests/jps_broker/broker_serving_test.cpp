/*
 * Runs serve_broker to its end against a loop state assembled by hand over a real socket and
 * token. LiveBroker publishes the endpoint, points the state at it, and supplies validation jobs
 * that succeed at once. Each test then adds either a ready compiler pair or a running preload
 * task, calls serve_broker on the test thread, and checks its status and that fence, marker, token
 * and socket are gone. Where requests are needed, a second thread sends them, because serve_broker
 * returns only when the broker has ended.
 */
#include "jps_broker/broker_serving.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "jps_broker/broker_startup.hpp"
#include "jps_client/broker_transport.hpp"
#include "process_scan/verified_signal.hpp"
#include "support/owned_children.hpp"
#include "support/prepared_pair_fence.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
namespace bv = broker_validation;
using namespace std::chrono_literals;

// A broker as its start-up leaves it, on its real endpoint: the fence names this process and
// the published socket, so the engine's own client reaches it.
struct LiveBroker {
  testing::PairFence pair;
  BrokerEndpoint endpoint;
  SourceSnapshot source;
  // Borrows from the endpoint and source above it. Members are destroyed in reverse order, so the
  // state goes before what it points to.
  BrokerLoopState state;
  BrokerSupervisionServices supervision;
  BrokerEndServices end = engine_broker_end_services(process_scan::verified_process_binder());

  LiveBroker() {
    pair.freeze_request();
    endpoint = *publish_broker_endpoint(pair.paths, pair.root);
    // The device and inode exist only once the socket is bound, so the fence can be completed only
    // after publishing.
    pair.fence.broker_socket = {pair.paths.socket_path, endpoint.socket.device, endpoint.socket.inode};
    state.launch = testing::launch_of_fence_generation<LaunchStatusInputs>(pair.fence);
    state.application = pair.fence.application_name;
    state.listener = endpoint.listener.get();
    state.token = endpoint.token;
    state.cleanup = endpoint.cleanup.get();
    state.source = &source;
    state.wake = *BrokerWakeNotifier::create();
    state.ravuz_gate.emplace(*ravuz_guard::Gate::open(pair.paths));
    supervision.generation_job = [](const PreparedJpsBuild&) -> bv::ValidationJob {
      return [](const std::atomic<bool>&) -> bv::ValidationResult { return bv::GenerationReady{}; };
    };
    supervision.ownership_job = [](const PreparedJpsBuild&, ravuz_guard::Permit permit) -> bv::ValidationJob {
      // The closure owns the permit, so it is held for as long as the job object lives.
      return [permit = std::move(permit)](const std::atomic<bool>&) -> bv::ValidationResult {
        return bv::GenerationReady{};
      };
    };
    supervision.activate_compiler_preload = [](const fs::path&) { return ok(); };
    end.restore_compiler_preload = [](const fs::path&) { return ok(); };
  }

  Result<BrokerWireResponse> send(decltype(BrokerWireRequest::body) body) const {
    BrokerWireRequest request;
    request.token = state.token;
    request.body = std::move(body);
    // The deadline is absolute, thirty seconds from this call.
    return send_wire_request(pair.paths, pair.root, request, rt::Clock::now() + 30s);
  }
  void expect_nothing_left() const {
    // symlink_status looks at the name itself, so even a dangling link would count as something
    // left.
    for (const fs::path& gone :
         {pair.paths.fence_path, pair.paths.shutdown_marker_path, pair.paths.token_path, pair.paths.socket_path}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
  }
};

HeadlessJpsStatus status_of(const Result<BrokerWireResponse>& response) {
  if (!response) throw std::runtime_error(response.error().text());
  return std::get<BrokerWireResponse::Status>(response->body).status;
}

TEST(BrokerServingTest, AReadyBrokerAnswersStatusAndEndsAfterAStopWithNothingLeft) {
  LiveBroker b;
  b.pair.make_ready();
  // The second script is the builder. Its three-second sleep outlasts the client's 1.2-second
  // pause, so the periodic check still finds it alive.
  b.state.ready.emplace(b.pair.prepare("exec timeout 5 head -c 7 >&2", "exec sleep 3"));
  b.state.fence = b.state.ready->fence();
  // Copied now because the pid is needed after the broker has ended the builder.
  const pid_t builder = b.state.ready->builder().pid;

  std::optional<HeadlessJpsStatus> ready;
  std::optional<HeadlessJpsStatus> stopped;
  // Starts as a success, so the later EXPECT_FALSE holds only if the probe really ran and failed.
  Result<BrokerWireResponse> probed = BrokerWireResponse{};
  std::thread client([&] {
    ready = status_of(b.send(BrokerWireRequest::Status{}));
    // No Build runs, so no resident-memory owner answers the probe: its connection is closed.
    active_resident_memory::Request probe;
    probe.nonce = "0f0e0d0c-0b0a-4908-8706-050403020109";
    probed = b.send(BrokerWireRequest::ObserveResidentMemory{active_resident_memory::encode_request(probe)});
    // Long enough for the periodic check to run its validation once.
    std::this_thread::sleep_for(1200ms);
    stopped = status_of(b.send(BrokerWireRequest::Stop{RestartCheckpointDisposition::Invalidate}));
  });
  const Status served = serve_broker(b.state, b.supervision, b.end);
  // The join must come before the results are read, since the client thread writes them without a
  // lock.
  client.join();

  EXPECT_TRUE(served) << served.error().text();
  ASSERT_TRUE(ready && stopped);
  EXPECT_FALSE(probed);
  EXPECT_EQ(ready->phase, HeadlessJpsPhase::Ready);
  EXPECT_TRUE(ready->ready && ready->healthy);
  EXPECT_EQ(stopped->phase, HeadlessJpsPhase::Cold);
  EXPECT_TRUE(stopped->warnings.empty());
  EXPECT_FALSE(testing::process_alive(builder));
  b.expect_nothing_left();
}

TEST(BrokerServingTest, APreloadThatFailedBeforeAnyStopEndsTheBrokerWithItsText) {
  LiveBroker b;
  b.pair.make_ready();
  // make_ready is partly undone before the fence is written, so the file on disk describes a
  // broker still preloading.
  b.pair.fence.phase = DurableBrokerPhase::Preloading;
  auto fence = DurableBrokerFenceHandle::create(b.pair.paths.fence_path, b.pair.fence);
  ASSERT_TRUE(fence) << fence.error().text();
  b.state.fence = *fence;
  auto [sender, receiver] = rt::OneShot<PreloadResult<PreparedJpsBuild>>::make();
  auto task = rt::Task::spawn("preload-test", [done = b.state.preload_done, wake = b.state.wake,
                                               sender = std::move(sender)](std::stop_token) mutable {
    std::this_thread::sleep_for(100ms);
    // The flag and the wake come before the send, so the loop may be woken before the result is in
    // the channel.
    done->store(true);
    wake->notify_one();
    (void)std::move(sender).send(PreloadFailed{"no JDK 11 was found"});
  });
  ASSERT_TRUE(task);
  b.state.preload.emplace(PreloadTask<PreparedJpsBuild>{std::move(*task), std::move(receiver)});

  const Status served = serve_broker(b.state, b.supervision, b.end);
  ASSERT_FALSE(served);
  // With no Stop accepted, the preload's text comes back as it was sent, without a prefix.
  EXPECT_EQ(served.error().text(), "no JDK 11 was found");
  b.expect_nothing_left();
}

}  // namespace
}  // namespace velmora::headless_jps
