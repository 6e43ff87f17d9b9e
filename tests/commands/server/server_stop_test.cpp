// How a configured server seen after a restart's source exited is judged against that source.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include "commands/server/server_stop.hpp"
#include "process_scan/instance_id.hpp"

namespace velmora::commands {
namespace {

process_scan::ProcessScanEntry entry_of(std::uint32_t pid) {
  process_scan::ProcessScanEntry entry;
  entry.pid = pid;
  return entry;
}

TEST(ExactRestartTargetState, NoneTheSourceOrAnotherProcess) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string instance = process_scan::current_process_instance_id(::getpid()).value_or("");
  ASSERT_FALSE(instance.empty());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const ConfiguredServerProcess source{self, instance};
  EXPECT_EQ(exact_restart_target_state(std::nullopt, source).value(), 0);
  EXPECT_EQ(exact_restart_target_state(entry_of(self), source).value(), 1);
  // The same pid with another instance is a reused pid: another process.
  EXPECT_EQ(exact_restart_target_state(entry_of(self), {self, std::string(64, 'a')}).value(), 2);
  EXPECT_EQ(exact_restart_target_state(entry_of(static_cast<std::uint32_t>(child)), source).value(), 2);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // A gone process has no readable instance.
  const auto gone = exact_restart_target_state(entry_of(static_cast<std::uint32_t>(child)), source);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "refusing to terminate configured server pid " + std::to_string(child) +
                                     " because its process instance identity is unavailable, invalid, or ambiguous");
}

}  // namespace
}  // namespace velmora::commands
