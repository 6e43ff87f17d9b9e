#pragma once
// A fence on disk that names a prepared controller/BuildMain pair, with real ownership evidence
// of the project's compile-server and output roots, and the launch of the same generation; and
// a prepared compiler over two real shell children recorded in it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "jps_state/broker_paths.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_launch/generation_fingerprint.hpp"
#include "jps_compiler/prepared_jps_build.hpp"
#include "platform/process_instance_id.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/owned_children.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

// Waits (at most 2 s) until a tail holds exactly `text`: its reader thread drains the pipe on
// its own time.
inline void await_tail_text(const headless_jps::TailCapture& tail, std::string_view text) {
  for (int i = 0; i < 400 && tail.text() != text; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// An fs_state file holding `ordinal`, as BuildMain writes its head.
inline void write_fs_state_ordinal(const std::filesystem::path& path, std::uint64_t ordinal) {
  std::string bytes(4, '\0');
  bytes[3] = 3;
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((ordinal >> (8 * i)) & 0xFF));
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes + "x");
}

struct PairFence {
  TempDir dir;
  std::filesystem::path root;
  headless_jps::BrokerPaths paths;
  headless_jps::ValidatedBuildMainLaunch launch;
  headless_jps::DurableBrokerFence fence;
  std::string session = "0f0e0d0c-0b0a-4908-8706-050403020100";

  // A delivered request's fence: phase `building`, the request recorded as delivered.
  PairFence() {
    // As in the broker process: a CANCEL written to a controller that has just died fails with
    // EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "project");
    root = std::filesystem::canonical(dir / "project");
    paths = *headless_jps::broker_paths(root, dir / "home");
    fence = broker_fence_with_real_ownership(root);
    fence.phase = headless_jps::DurableBrokerPhase::Building;
    record_attempted_request(fence);
    fence.session_id = session;
    fence.request_write_state = headless_jps::JpsRequestWriteState::ConfirmedDelivered;
    launch = launch_of_fence_generation(fence);
  }
  // The fence of a READY pair that has run no request.
  void make_ready() {
    fence.phase = headless_jps::DurableBrokerPhase::Ready;
    fence.request_write_state = headless_jps::JpsRequestWriteState::NotAttempted;
  }
  std::shared_ptr<headless_jps::DurableBrokerFenceHandle> create(const headless_jps::DurableProcessIdentity& controller,
                                                                 const headless_jps::DurableProcessIdentity& builder) {
    fence.controller = controller;
    fence.builder = builder;
    auto handle = headless_jps::DurableBrokerFenceHandle::create(paths.fence_path, fence);
    if (!handle) throw std::runtime_error(handle.error().text());
    return *handle;
  }
  headless_jps::DurableBrokerFence on_disk() const {
    return (*headless_jps::read_durable_broker_fence(paths.fence_path, root))->fence;
  }

  // The scope the fence's request fields describe.
  headless_jps::ResolvedBuildScope scope() const {
    headless_jps::ResolvedBuildScope scope;
    scope.request_kind = fence.request_kind.value_or("");
    scope.scope_parameter_fingerprint = fence.scope_parameter_fingerprint.value_or("");
    scope.request_fingerprint = fence.request_fingerprint.value_or("");
    scope.parameters = request_parameters;
    return scope;
  }

  // The request fields as a real scope freezes them (the fingerprint recomputes), with this test
  // process as the recorded broker, so that checks observing it find it current.
  void freeze_request() {
    fence.request_kind = "project_make";
    fence.scope_parameter_fingerprint = std::string(64, 'b');
    fence.request_fingerprint =
        headless_jps::build_request_fingerprint(*fence.scope_parameter_fingerprint, request_parameters);
    fence.broker = {static_cast<std::uint32_t>(::getpid()),
                    platform::current_process_instance_id(::getpid()).value_or("")};
  }
  std::map<std::string, std::string> request_parameters{{"scope", "project"}};
  // The fs_state ordinal the compiler read when it became READY.
  std::uint64_t fs_state_ordinal = 0;

  // A prepared compiler over two shell children, recorded in a new fence file, with the tails of
  // their output. The controller's standard input is the record's request pipe.
  headless_jps::PreparedJpsBuild prepare(const std::string& controller_script, const std::string& builder_script) {
    headless_jps::PreparedJpsBuild::Parts parts;
    platform::SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", controller_script};
    request.in = platform::Stdio::pipe();
    request.out = platform::Stdio::null();
    auto controller = platform::spawn(request);
    if (!controller) throw std::runtime_error(controller.error().text());
    parts.controller = std::move(*controller);
    parts.controller_stdin = std::move(parts.controller.stdin_pipe);
    parts.builder = spawn_shell_child(builder_script, true, true);
    parts.controller_stderr = headless_jps::spawn_tail_reader(std::move(parts.controller.stderr_pipe));
    parts.builder_stdout = headless_jps::spawn_tail_reader(std::move(parts.builder.stdout_pipe));
    parts.builder_stderr = headless_jps::spawn_tail_reader(std::move(parts.builder.stderr_pipe));
    parts.controller_identity = exact_identity_of(parts.controller);
    parts.builder_identity = exact_identity_of(parts.builder);
    parts.fence = create(parts.controller_identity, parts.builder_identity);
    parts.launch = launch;
    parts.application = fence.application_name;
    parts.scope = scope();
    parts.session_id = session;
    parts.fs_state_ordinal = fs_state_ordinal;
    parts.protocol_lines = headless_jps::make_protocol_channel();
    parts.attestation = std::make_shared<headless_jps::GuardedBuildMainAttestation>();
    return headless_jps::PreparedJpsBuild(std::move(parts));
  }
};

// The record and its fence as the request path leaves them once the STAGE write is attempted.
inline Status record_staged_request(headless_jps::PreparedJpsBuild& build, std::uint64_t fs_event_ordinal = 0,
                                    bool fs_needs_rescan = false) {
  build.set_request_write_state(headless_jps::JpsRequestWriteState::AttemptedUncertain);
  return build.fence()->update([&](headless_jps::DurableBrokerFence& copy) -> Status {
    copy.phase = headless_jps::DurableBrokerPhase::Building;
    copy.request_write_state = headless_jps::JpsRequestWriteState::AttemptedUncertain;
    copy.fs_event_ordinal = fs_event_ordinal;
    copy.fs_needs_rescan = fs_needs_rescan;
    return ok();
  });
}

}  // namespace velmora::testing
