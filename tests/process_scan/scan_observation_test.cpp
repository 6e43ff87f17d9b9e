#include "process_scan/scan_observation.hpp"

#include <gtest/gtest.h>

#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {
using testing::helper_path;
using testing::ScopedChild;

const ProcessRow* row_of(const ScanObservation& o, pid_t pid) {
  for (const auto& row : o.rows)
    if (row.pid == static_cast<std::uint32_t>(pid)) return &row;
  return nullptr;
}

TEST(ScanObservation, CandidatesGetIdentityCpuAndWindows) {
  testing::TempDir jdk;
  std::filesystem::create_directories(jdk / "bin");
  const auto java = jdk / "bin" / "java";
  std::filesystem::copy_file(helper_path("fake_process"), java);
  ScopedChild server({java.string(), "-Dgw.port=8080", "-Dgw.devroot.dir=/p", "com.example.Main"});
  ScopedChild plain({helper_path("fake_process").string(), "plain"});
  ASSERT_TRUE(testing::eventually([&] {
    auto cmd = testing::read_file("/proc/" + std::to_string(server.pid()) + "/cmdline");
    return cmd.find("com.example.Main") != std::string::npos;
  }));

  auto observed = observe_processes_for_scan();
  ASSERT_TRUE(observed) << observed.error().text();
  const auto server_pid = static_cast<std::uint32_t>(server.pid());
  const auto plain_pid = static_cast<std::uint32_t>(plain.pid());
  ASSERT_NE(row_of(*observed, server.pid()), nullptr);
  ASSERT_NE(row_of(*observed, plain.pid()), nullptr);

  ASSERT_TRUE(observed->verified_identities.contains(server_pid));
  EXPECT_EQ(observed->verified_identities.at(server_pid).rfind("linux:", 0), 0u);
  EXPECT_FALSE(observed->verified_identities.contains(plain_pid));
  ASSERT_TRUE(observed->usage.contains(server_pid));
  EXPECT_TRUE(observed->usage.at(server_pid).cpu_tenths_percent);
  EXPECT_FALSE(observed->usage.contains(plain_pid));  // CPU is sampled for candidates only
  EXPECT_TRUE(observed->start_windows.contains(server_pid));
  EXPECT_EQ(observed->parents.at(server_pid), static_cast<std::uint32_t>(::getpid()));
  for (std::size_t i = 1; i < observed->rows.size(); ++i) EXPECT_LT(observed->rows[i - 1].pid, observed->rows[i].pid);
}

}  // namespace
}  // namespace velmora::process_scan
