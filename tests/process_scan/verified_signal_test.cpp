/*
 * Covers a signal handle that is bound to one process instance rather than to a pid number. A
 * caller records an instance id, opens the handle with pid and id, and may then signal it or ask
 * whether it has exited. Opening compares the id with the current process and fails with a
 * specific message if the process is missing, different or owned by another user. Once bound, the
 * handle must keep to its own instance through exit, reaping and reuse of the pid.
 */
#include "process_scan/verified_signal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "platform/proc_owner.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/pid_reuse.hpp"
#include "support/scoped_child.hpp"

namespace velmora::process_scan {
namespace {

std::uint32_t upid(pid_t pid) { return static_cast<std::uint32_t>(pid); }

// Folds success into the text "bound", so a single string comparison fails clearly both when the
// handle opens unexpectedly and when the message is wrong.
std::string open_error(std::uint32_t pid, std::string_view expected) {
  auto handle = open_verified_unix_process_signal_handle(pid, expected);
  return handle ? std::string("bound") : handle.error().text();
}

TEST(VerifiedSignalHandle, SignalsTheBoundInstanceAndSeesItExit) {
  testing::ScopedChild child({"sleep", "30"});
  const auto id = current_process_instance_id(child.pid());
  ASSERT_TRUE(id);
  auto handle = open_verified_unix_process_signal_handle(upid(child.pid()), *id);
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_EQ(handle->pid(), upid(child.pid()));
  EXPECT_EQ(handle->process_instance_id(), *id);
  EXPECT_EQ(handle->is_exited(), false);

  // Only SIGTERM and SIGKILL: anything else is refused and sends nothing.
  for (const int refused : {0, SIGINT, SIGHUP, SIGSTOP, -15, 999}) {
    const auto sent = handle->signal(refused);
    ASSERT_FALSE(sent) << refused;
    EXPECT_EQ(sent.error().text(), "exact process handle received an unsupported signal");
  }
  // The exact variant carries the same refusal as a plain string instead of a VelmoraError.
  EXPECT_EQ(handle->signal_exact(SIGINT),
            std::unexpected(std::string("exact process handle received an unsupported signal")));
  EXPECT_EQ(current_process_instance_state(child.pid()).kind, ProcessInstanceStateKind::live);

  ASSERT_TRUE(handle->signal(SIGTERM));
  // Waiting does not reap: the child stays a zombie until reap() below, which gives the handle two
  // separate states to be tested in.
  ASSERT_TRUE(child.wait_exited());
  EXPECT_EQ(handle->is_exited(), true);  // a zombie has exited
  EXPECT_TRUE(handle->signal(SIGKILL));  // no effect, no error

  ASSERT_TRUE(child.reap());
  EXPECT_EQ(handle->is_exited_exact(), true);
  EXPECT_TRUE(handle->signal(SIGTERM));
  EXPECT_TRUE(handle->signal_exact(SIGKILL));
}

TEST(VerifiedSignalHandle, RefusesWhatIsNotTheExpectedInstance) {
  testing::ScopedChild child({"sleep", "30"});
  const auto id = current_process_instance_id(child.pid());
  ASSERT_TRUE(id);
  EXPECT_EQ(open_error(upid(child.pid()), std::string(64, '0')),
            fmt::format("refusing to signal pid {} because its process instance changed before capability binding",
                        child.pid()));
  // An id from another pid's instance is another instance too.
  EXPECT_EQ(open_error(upid(child.pid()) + 1, *id).find("refusing to signal pid"), 0u);

  // 0x7FFFFFFE still fits a signed pid but lies above the highest pid Linux hands out. 0x80000000
  // below does not fit, and must be printed as 2147483648 rather than as a negative number.
  EXPECT_EQ(open_error(0x7FFFFFFEu, *id),
            "refusing to signal pid 2147483646 because its current process identity is unavailable");
  EXPECT_EQ(open_error(0x80000000u, *id),
            "refusing to signal pid 2147483648 because its current process identity is unavailable");

  const pid_t pid = child.pid();
  child.kill_all();
  ASSERT_TRUE(child.wait_exited());
  // A zombie still has its identity and can be bound; it has exited.
  auto zombie = open_verified_unix_process_signal_handle(upid(pid), *id);
  ASSERT_TRUE(zombie) << zombie.error().text();
  EXPECT_EQ(zombie->is_exited(), true);
  ASSERT_TRUE(child.reap());
  EXPECT_EQ(open_error(upid(pid), *id),
            fmt::format("refusing to signal pid {} because its current process identity is unavailable", pid));
}

TEST(VerifiedSignalHandle, RefusesAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  testing::ScopedChild other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"});
  // The child starts as root and changes its user later, so without this wait the handle could be
  // opened while the owner still matches.
  ASSERT_TRUE(testing::eventually([&] {
    const auto uid = platform::read_proc_effective_uid(other.pid());
    return uid && *uid && **uid == 65534;
  }));
  const auto id = current_process_instance_id(other.pid());
  ASSERT_TRUE(id);
  // The id is correct here, so the refusal rests on the owner alone.
  EXPECT_EQ(open_error(upid(other.pid()), *id),
            fmt::format("pid {} task-name port returned a mismatched audit identity", other.pid()));
  EXPECT_EQ(current_process_instance_state(other.pid()).kind, ProcessInstanceStateKind::live);
}

TEST(VerifiedSignalHandle, NeverReachesAProcessThatReusedThePid) {
  if (::geteuid() != 0) GTEST_SKIP() << "forcing pid reuse needs root";
  // Another process can grab the freed pid first, which start reports as EEXIST; the whole setup
  // is then repeated with a fresh child, up to five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    testing::ScopedChild first({"sleep", "30"});
    const auto id = current_process_instance_id(first.pid());
    ASSERT_TRUE(id);
    auto handle = open_verified_unix_process_signal_handle(upid(first.pid()), *id);
    ASSERT_TRUE(handle) << handle.error().text();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // successor starts in a later clock tick
    const pid_t pid = first.pid();
    first.kill_all();
    ASSERT_TRUE(first.reap());

    testing::ChildOnPid successor;
    const int error = successor.start(pid);
    if (error == EEXIST) continue;
    ASSERT_EQ(error, 0);

    // The old handle sees its own instance gone and does not touch the successor.
    EXPECT_EQ(handle->is_exited(), true);
    // The call reports success although nothing is signalled, so its result proves little. The
    // proof is that the successor is still live after the pause, which gives a stray SIGKILL time
    // to take effect.
    EXPECT_TRUE(handle->signal(SIGKILL));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto state = current_process_instance_state(pid);
    ASSERT_EQ(state.kind, ProcessInstanceStateKind::live);
    EXPECT_NE(state.process_instance_id, *id);

    // Binding with the recorded id refuses the successor.
    EXPECT_EQ(
        open_error(upid(pid), *id),
        fmt::format("refusing to signal pid {} because its process instance changed before capability binding", pid));
    // One successful reuse is enough; the skip below is reached when all five attempts lost the
    // pid.
    return;
  }
  GTEST_SKIP() << "the freed pid was taken by another process every time";
}

}  // namespace
}  // namespace velmora::process_scan
