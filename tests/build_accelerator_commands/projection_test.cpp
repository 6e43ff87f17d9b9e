/*
 * Checks how a broker status is turned into a user-facing report. A healthy status, a matching
 * selection and a base report form the starting point. The tests spoil one aspect at a time and
 * compare the resulting phase, strategy, warning codes and message. The helper values depend on
 * each other: identity() names the application and IDE home of selection(), and ready() keeps its
 * state file below the identity's compile root. Changing one helper alone can therefore turn the
 * accepted case into a refused one. The last test calls the identity predicates directly, without
 * a report.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "build_accelerator_commands/projection.hpp"

namespace velmora::build_accelerator {
namespace {

namespace fs = std::filesystem;
using headless_jps::HeadlessJpsIdentity;
using headless_jps::HeadlessJpsPhase;
using headless_jps::HeadlessJpsStatus;

const fs::path kRoot = "/work/p";
// Stands in for all three fingerprints. Its length matters: the row that uses substr(1) leaves 63
// characters and is refused.
const std::string kHex(64, 'a');
// Ends with the same guidance sentence that StatusTable keeps in its own string, so a change to
// that wording has to be made in both places.
const std::string kInvalid =
    "Build Accelerator is blocked because the standalone JPS broker returned an invalid or mismatched health status. "
    "The managed AI-agent Build Accelerator rule is missing or stale.";

BuildAcceleratorSelection selection() { return {"Server", "/ide/IDEA.app", "/ide/IDEA.app/Contents"}; }

// Application name and IDE home repeat the values in selection(). The rows that swap either one
// expect a message about a different selection, not the one for an invalid status.
HeadlessJpsIdentity identity() {
  HeadlessJpsIdentity id;
  id.product_build = "IC-233.1";
  id.capability_id = "cap:1";
  id.jdk_version = "17.0.9";
  id.generation_fingerprint = kHex;
  id.request_kind = "application_make";
  id.scope_parameter_fingerprint = kHex;
  id.request_fingerprint = kHex;
  id.application_name = "Server";
  id.ide_home = "/ide/IDEA.app/Contents";
  id.java_executable = "/ide/IDEA.app/Contents/jbr/bin/java";
  id.compile_server_root = kRoot / ".idea/jps";
  // Two processes that exist while the test runs.
  id.controller_pid = static_cast<std::uint32_t>(::getpid());
  // The parent's pid is used because it differs from the test's own. Equal controller and builder
  // pids are incoherent, as the last test shows.
  id.builder_pid = static_cast<std::uint32_t>(::getppid());
  // Groups of 8-4-4-4-12 hexadecimal digits. The upper-case tail shows that letter case does not
  // matter to the check.
  id.session_id = "0123abcd-0123-4567-89ab-0123456789AB";
  return id;
}

HeadlessJpsStatus ready() {
  HeadlessJpsStatus status;
  status.project_root = kRoot;
  status.phase = HeadlessJpsPhase::Ready;
  status.ready = status.healthy = true;
  status.identity = identity();
  // Has to lie strictly below compile_server_root. Both /work/p/fs_state.dat and the directory
  // /work/p/.idea/jps itself are refused.
  status.fs_state_path = kRoot / ".idea/jps/fs_state.dat";
  status.fs_needs_rescan = false;
  status.fs_event_ordinal = 41;
  // The next ordinal is exactly one past the last: 41 is followed by 42, and 43 counts as a gap.
  status.next_fs_event_ordinal = 42;
  return status;
}

// The base report of a healthy applied suppression, inspected.
BuildAcceleratorReport base(std::optional<bool> requested = std::nullopt) {
  BuildAcceleratorReport report;
  report.project_root = kRoot;
  report.requested_enabled = requested;
  report.strategy = "lazy";
  report.compiler_preload_managed = report.managed = true;
  report.compiler_preload_disabled = report.ide_preload_disabled = true;
  // Both codes are leftovers that the projection may have to remove. A ready broker with a
  // verified lease clears both, a cold one keeps both, and a refused status drops only
  // not_started.
  report.warning_codes = {"not_started", "compiler_preload_mismatch"};
  return report;
}

// One table row: an edit applied to a healthy status, and the report expected from it. The fence
// defaults to not owned, so only the ready row has to set it.
struct Case {
  const char* name;
  std::function<void(HeadlessJpsStatus&)> change;
  std::string phase;
  std::string strategy;
  std::vector<std::string> codes;
  std::string message;
  bool fence_owned = false;
};

TEST(BrokerStatusProjection, StatusTable) {
  const std::string guidance = " The managed AI-agent Build Accelerator rule is missing or stale.";
  // The order is part of the expectation, since the code lists are compared as vectors. The
  // guidance code comes last.
  const std::vector<std::string> unhealthy = {"compiler_preload_mismatch", "recovery_pending", "broker_unhealthy",
                                              "guidance_unmanaged"};
  // Builds a row for a status that must not be believed. Such rows share one outcome whatever the
  // defect, so only the name and the edit vary.
  const auto refused = [&](const char* name, std::function<void(HeadlessJpsStatus&)> change) {
    return Case{name, std::move(change), "recovery_pending", "blocked", unhealthy, kInvalid};
  };
  // The refused rows probe limits from just outside: 65 warnings, or one warning of 4097
  // characters. The NUL row passes an explicit length of 3, because a plain C string would end
  // after the "a". The moved-hyphen row keeps the total at 36 characters but groups them
  // 7-5-4-4-12, so a length check alone would not catch it.
  const std::vector<Case> cases = {
      {"ready and owned", [](HeadlessJpsStatus&) {}, "ready", "jps", {"guidance_unmanaged"},
       "The standalone JPS broker is ready and owns the verified compiler-preload lease." + guidance, true},
      refused("another schema", [](HeadlessJpsStatus& s) { s.schema_version = "headless_jps_status.v1"; }),
      refused("another root", [](HeadlessJpsStatus& s) { s.project_root = "/work/q"; }),
      refused("fallback", [](HeadlessJpsStatus& s) { s.fallback = true; }),
      refused("65 warnings", [](HeadlessJpsStatus& s) { s.warnings.assign(65, "w"); }),
      refused("a long warning", [](HeadlessJpsStatus& s) { s.warnings = {std::string(4097, 'w')}; }),
      refused("a NUL in a warning", [](HeadlessJpsStatus& s) { s.warnings = {std::string("a\0b", 3)}; }),
      refused("ordinal gap", [](HeadlessJpsStatus& s) { s.next_fs_event_ordinal = 43; }),
      refused("state outside the compile root", [](HeadlessJpsStatus& s) { s.fs_state_path = kRoot / "fs_state.dat"; }),
      refused("state is the compile root", [](HeadlessJpsStatus& s) { s.fs_state_path = kRoot / ".idea/jps"; }),
      refused("builder gone", [](HeadlessJpsStatus& s) { s.identity->builder_pid = 0x7ffffff0u; }),
      refused("short request fingerprint", [](HeadlessJpsStatus& s) { s.identity->request_fingerprint = kHex.substr(1); }),
      refused("hyphens moved", [](HeadlessJpsStatus& s) { s.identity->session_id = "0123abc-d0123-4567-89ab-0123456789ab"; }),
      refused("cold with a session", [](HeadlessJpsStatus& s) {
        // Clears the file-state fields as a cold broker would but leaves both pids and the session
        // id in place. That contradiction is what gets the status refused; the "cold" row further
        // down clears them too and is accepted.
        s.phase = HeadlessJpsPhase::Cold;
        s.ready = false;
        s.fs_state_path.reset();
        s.fs_event_ordinal.reset();
        s.next_fs_event_ordinal.reset();
        s.fs_needs_rescan = true;
      }),
      {"cold", [](HeadlessJpsStatus& s) {
         // healthy stays true here. A broker that has not started is reported as stopped and lazy,
         // not as blocked.
         s.phase = HeadlessJpsPhase::Cold;
         s.ready = false;
         s.identity->controller_pid.reset();
         s.identity->builder_pid.reset();
         s.identity->session_id.reset();
         s.fs_state_path.reset();
         s.fs_event_ordinal.reset();
         s.next_fs_event_ordinal.reset();
         s.fs_needs_rescan = true;
       },
       "stopped", "lazy", {"not_started", "compiler_preload_mismatch", "guidance_unmanaged"},
       "Build Accelerator is enabled lazily; the compatible standalone JPS broker has not started yet." + guidance},
      {"failed", [](HeadlessJpsStatus& s) {
         // Consistent but unhealthy, so it gets its own message while sharing the phase, strategy
         // and codes of the refused rows.
         s.phase = HeadlessJpsPhase::Failed;
         s.ready = s.healthy = false;
         s.fs_state_path.reset();
         s.fs_event_ordinal.reset();
         s.next_fs_event_ordinal.reset();
         s.fs_needs_rescan = true;
       },
       "recovery_pending", "blocked", unhealthy,
       "Build Accelerator is blocked because the standalone JPS broker is unhealthy." + guidance},
      {"another Application", [](HeadlessJpsStatus& s) { s.identity->application_name = "Other"; },
       "recovery_pending", "blocked",
       {"recovery_pending", "broker_unhealthy", "request_unresolved", "guidance_unmanaged"},
       "Build Accelerator broker belongs to a different selected IntelliJ Application." + guidance},
      {"another IDE", [](HeadlessJpsStatus& s) { s.identity->ide_home = "/ide/Other.app/Contents"; },
       "recovery_pending", "blocked",
       {"recovery_pending", "broker_unhealthy", "unsupported_capability", "guidance_unmanaged"},
       "Build Accelerator broker belongs to a different selected IntelliJ installation." + guidance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh status for each row keeps one row's edit from reaching the next.
    HeadlessJpsStatus status = ready();
    c.change(status);
    const BuildAcceleratorReport out = project_headless_jps_status_for_selection(base(), kRoot, status, selection());
    EXPECT_EQ(phase_text(out.phase), c.phase);
    EXPECT_EQ(out.strategy, c.strategy);
    EXPECT_EQ(out.warning_codes, c.codes);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.broker_fence_owned, c.fence_owned);
    // value_or(true) makes an unset value fail as well: the report has to say explicitly that the
    // guidance is not managed.
    EXPECT_FALSE(out.guidance_managed.value_or(true));
    if (c.phase == "ready") {
      EXPECT_EQ(out.fs_last_ordinal, 41u);
      EXPECT_FALSE(out.fs_needs_rescan);
      EXPECT_TRUE(out.effective_enabled);
      EXPECT_EQ(out.ide_build, "IC-233.1");
    }
  }
}

TEST(BrokerStatusProjection, RequestedOffAndUnmanagedLeases) {
  // The broker is still ready although the request is off, so the message reports that it has not
  // stopped yet instead of simply saying disabled.
  BuildAcceleratorReport disabled = project_headless_jps_status_for_selection(base(false), kRoot, ready(), selection());
  EXPECT_EQ(disabled.message,
            "Build Accelerator is disabled, but the standalone JPS broker has not reached a safely stopped state. The "
            "managed AI-agent Build Accelerator rule is missing or stale.");
  BuildAcceleratorReport unmanaged = base(true);
  // Only the managed flags are withdrawn; the preload-disabled flags stay true. That is enough to
  // keep the mismatch code and to deny effective enablement, even with a ready broker.
  unmanaged.compiler_preload_managed = unmanaged.managed = false;
  unmanaged = project_headless_jps_status_for_selection(unmanaged, kRoot, ready(), selection());
  EXPECT_FALSE(unmanaged.effective_enabled);
  EXPECT_EQ(unmanaged.warning_codes, (std::vector<std::string>{"compiler_preload_mismatch", "guidance_unmanaged"}));
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the message open.
  EXPECT_EQ(unmanaged.message.rfind("The standalone JPS broker is ready, but its compiler-preload lease is not verified.", 0), 0u);
  // A message without final punctuation gains a full stop before the guidance sentence.
  BuildAcceleratorReport bare = base();
  // Called directly, the function stores the text as given: "x" stays "x", with no guidance
  // sentence added.
  mark_broker_projection_unhealthy(bare, "x");
  EXPECT_EQ(bare.message, "x");
  // An unavailable broker keeps both codes of the base report and adds its own after them.
  HeadlessJpsStatus unavailable = HeadlessJpsStatus::unavailable(kRoot, "none");
  const BuildAcceleratorReport lazy = project_headless_jps_status_for_selection(base(), kRoot, unavailable, selection());
  EXPECT_EQ(lazy.warning_codes, (std::vector<std::string>{"not_started", "compiler_preload_mismatch", "broker_unhealthy",
                                                          "unsupported_capability", "request_unresolved",
                                                          "guidance_unmanaged"}));
}

TEST(BrokerStatusProjection, IdentityBoundsAndRuntimeFields) {
  EXPECT_TRUE(headless_jps_identity_is_bounded(identity(), kRoot));
  HeadlessJpsIdentity id = identity();
  // The compile root must be below the project root, not equal to it. Each later check starts
  // again from identity(), so that a single defect explains the refusal.
  id.compile_server_root = kRoot;
  EXPECT_FALSE(headless_jps_identity_is_bounded(id, kRoot));
  id = identity();
  // A parent-directory step makes the path unacceptable even though it is absolute.
  id.ide_home = "/ide/../IDEA.app";
  EXPECT_FALSE(headless_jps_identity_is_bounded(id, kRoot));
  id = identity();
  id.product_build = " IC";
  EXPECT_FALSE(headless_jps_identity_is_bounded(id, kRoot));
  id = identity();
  id.request_kind.reset();
  EXPECT_FALSE(headless_jps_identity_is_bounded(id, kRoot));
  id = identity();
  id.builder_pid = id.controller_pid;
  EXPECT_FALSE(headless_jps_identity_has_coherent_runtime_fields(id));
  // With both pids and the session id absent the fields agree again, so the identity is coherent.
  // It is still not live, because no process is named.
  id.session_id.reset();
  id.builder_pid.reset();
  id.controller_pid.reset();
  EXPECT_TRUE(headless_jps_identity_has_coherent_runtime_fields(id));
  EXPECT_FALSE(headless_jps_identity_is_live(id));
}

}  // namespace
}  // namespace velmora::build_accelerator
