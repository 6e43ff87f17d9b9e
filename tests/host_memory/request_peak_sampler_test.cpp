#include "host_memory/request_peak_sampler.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/process_instance_id.hpp"
#include "platform/spawn.hpp"

namespace velmora::host_memory {
namespace {

TEST(HostRequestPeakSampler, SamplesTheExactLeaderAndItsGroupUntilItIsGone) {
  platform::SpawnRequest request;
  // The program itself, not a shell that execs it later: an exec between the two readings below
  // would change the leader's resident memory under them.
  request.program = "/bin/sleep";
  request.argv = {"sleep", "30"};
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::null();
  request.new_session = true;  // a leader of its own session and group, as the broker is
  auto leader = platform::spawn(request);
  ASSERT_TRUE(leader) << leader.error().text();
  const headless_jps::DurableProcessIdentity identity{static_cast<std::uint32_t>(leader->pid),
                                                      platform::current_process_instance_id(leader->pid).value_or("")};
  HostRequestPeakSampler sampler;
  const auto exact = sampler.exact_process(identity);
  ASSERT_TRUE(exact);
  EXPECT_GT(exact->current_bytes, 0U);
  const auto group = sampler.process_group(identity);
  ASSERT_TRUE(group);
  EXPECT_GE(group->current_bytes, exact->current_bytes);

  EXPECT_FALSE(sampler.exact_process({identity.pid, "another-instance"}));
  EXPECT_FALSE(sampler.process_group({identity.pid, "another-instance"}));
  ::kill(leader->pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(leader->pid, &status, 0), leader->pid);
  EXPECT_FALSE(sampler.exact_process(identity));
}

}  // namespace
}  // namespace velmora::host_memory
