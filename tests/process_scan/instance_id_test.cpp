#include "process_scan/instance_id.hpp"
#include "support/scoped_child.hpp"

namespace velmora::process_scan {
namespace {

TEST(OpaqueProcessInstanceId, IsAStableDigestOfPidAndStart) {
  const auto id = opaque_process_instance_id(1234, "linux:boot:5678");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(opaque_process_instance_id(1234, "linux:boot:5678"), id);
  EXPECT_NE(opaque_process_instance_id(1235, "linux:boot:5678"), id);
  EXPECT_NE(opaque_process_instance_id(1234, "linux:boot:5679"), id);
  // Known answer: SHA-256 of "velmora/process-instance/v1\0\0\0\x04\xd2\0macos:42".
  EXPECT_EQ(opaque_process_instance_id(1234, "macos:42"),
            "5706535ab04a33b98a55411f53b48cb6d5124ecb30264c1eb73cb845fa9832ea");
}

TEST(CurrentProcessInstanceId, FollowsOneProcessInstance) {
  testing::ScopedChild first({"sleep", "30"});
  const auto raw = current_raw_process_identity(first.pid());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("linux:", 0), 0u);
  const auto id = current_process_instance_id(first.pid());
  ASSERT_TRUE(id);
  EXPECT_EQ(current_process_instance_id(first.pid()), id);
  EXPECT_EQ(*id, opaque_process_instance_id(static_cast<std::uint32_t>(first.pid()), *raw));

  testing::ScopedChild second({"sleep", "30"});
  const auto other = current_process_instance_id(second.pid());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *id);

  // A zombie keeps its identity until it is reaped; then there is none.
  first.kill_all();
  ASSERT_TRUE(first.wait_exited());
  EXPECT_EQ(current_process_instance_id(first.pid()), id);
  const pid_t reaped = first.pid();
  ASSERT_TRUE(first.reap());
  EXPECT_FALSE(current_process_instance_id(reaped).has_value());
}

TEST(CurrentProcessInstanceId, NoneForNegativeAndUnusedPids) {
  EXPECT_FALSE(current_process_instance_id(-1).has_value());
  EXPECT_FALSE(current_raw_process_identity(-1).has_value());
  EXPECT_FALSE(current_process_instance_id(0x3FFFFFFF).has_value());
}

}  // namespace
}  // namespace velmora::process_scan
