#include "process_scan/scan_observation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "process_scan/bounded_output.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"
#include "text/text.hpp"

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

// Arguments with control characters, as a shell's multi-line `bash -c` or a tab gives them: a
// Java server and a plain process, each with the ps rendering its command line must have.
struct ControlCase {
  std::vector<std::string> args;  // after the program
  std::string shown;              // after the program and a space
};
const std::vector<ControlCase>& control_cases() {
  static const std::vector<ControlCase> cases = {
      {{"-Dgw.port=8080", "-Dtab=a\tb", "-Dline=c\nd", "com.example.Main"},
       "-Dgw.port=8080 -Dtab=a?b -Dline=c d com.example.Main"},
      {{"cr=\r", "esc=\x1b", "del=\x7f", "nel=\u0085", "é\u00a0x", "trailing\n"},
       "cr=? esc=? del=? nel=? é\u00a0x trailing"},
  };
  return cases;
}

// Run by the test below in a PID namespace of its own (so no other test's processes are in the
// table), with a stand-in over /bin/ps that records each run to SCAN_PS_RECORD and then runs the
// real ps, kept at SCAN_REAL_PS.
TEST(ScanObservation, InOwnPidNamespace) {
  const char* record = std::getenv("SCAN_PS_RECORD");
  const char* real_ps = std::getenv("SCAN_REAL_PS");
  if (!record || !real_ps) GTEST_SKIP() << "runs only inside ControlCharactersAreReadWithoutPs";
  testing::TempDir jdk;
  std::filesystem::create_directories(jdk / "bin");
  const auto java = jdk / "bin" / "java";
  std::filesystem::copy_file(helper_path("fake_process"), java);
  const std::vector<std::string> programs = {java.string(), helper_path("fake_process").string()};
  std::vector<std::unique_ptr<ScopedChild>> children;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    std::vector<std::string> argv = {programs[i]};
    argv.insert(argv.end(), control_cases()[i].args.begin(), control_cases()[i].args.end());
    children.push_back(std::make_unique<ScopedChild>(argv));
    const pid_t pid = children.back()->pid();
    ASSERT_TRUE(testing::eventually([&] {
      auto cmd = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
      return cmd.find(control_cases()[i].args.back()) != std::string::npos;
    }));
  }

  auto observed = observe_processes_for_scan();
  ASSERT_TRUE(observed) << observed.error().text();
  EXPECT_FALSE(std::filesystem::exists(record)) << testing::read_file(record);

  for (std::size_t i = 0; i < children.size(); ++i) {
    const ProcessRow* row = row_of(*observed, children[i]->pid());
    ASSERT_NE(row, nullptr) << i;
    EXPECT_EQ(row->command, programs[i] + " " + control_cases()[i].shown);
    EXPECT_EQ(row->executable, programs[i]);
    // What ps itself shows.
    auto shown = run_bounded_process_output(process::CommandSpec(real_ps)
                                                .append_args({"-p", std::to_string(row->pid), "-o", "args="})
                                                .set_env("LANG", "C.UTF-8")
                                                .set_env("LC_ALL", "C.UTF-8"),
                                            std::chrono::milliseconds(30000), 1 << 20, 1 << 20);
    ASSERT_TRUE(shown && shown->success()) << i;
    EXPECT_EQ(row->command, text::trim(shown->stdout_bytes)) << i;
  }

  // The server keeps every proof the scan takes: the kernel's exact start, its identity read
  // twice alike, its parent and its CPU figure.
  const ProcessRow* server = row_of(*observed, children[0]->pid());
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->start_time_ms);
  EXPECT_EQ(observed->start_windows.at(server->pid),
            (StartWindow{*server->start_time_ms - 1000, *server->start_time_ms + 1000}));
  EXPECT_TRUE(observed->verified_identities.contains(server->pid));
  EXPECT_EQ(observed->parents.at(server->pid), static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(observed->usage.contains(server->pid));
  EXPECT_TRUE(observed->usage.at(server->pid).cpu_tenths_percent);

  // The stand-in does record a run of /bin/ps.
  auto ran = run_bounded_process_output(process::CommandSpec("/bin/ps").append_args({"-p", "1", "-o", "pid="}),
                                        std::chrono::milliseconds(30000), 1 << 20, 1 << 20);
  ASSERT_TRUE(ran && ran->success());
  EXPECT_EQ(testing::read_file(record), "-p 1 -o pid=\n");
}

// A process whose arguments hold control characters is read from /proc as ps would show it,
// with no ps run, on a host where any process may have such arguments.
TEST(ScanObservation, ControlCharactersAreReadWithoutPs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace and a mount over /bin/ps";
  testing::TempDir dir;
  const auto real_ps = dir / "real-ps";
  std::filesystem::copy_file(std::filesystem::canonical("/bin/ps"), real_ps);
  const auto record = dir / "ps-runs";
  testing::write_file(
      dir / "ps", "#!/bin/sh\necho \"$*\" >>'" + record.string() + "'\nexec '" + real_ps.string() + "' \"$@\"\n", 0755);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto ran = run_bounded_process_output(
      process::CommandSpec("unshare")
          .append_args({"--pid", "--fork", "--mount-proc", "sh", "-c",
                        "mount --bind \"$1\" /bin/ps && shift && exec \"$@\"", "sh", (dir / "ps").string(), self,
                        "--gtest_filter=ScanObservation.InOwnPidNamespace"})
          .set_env("SCAN_PS_RECORD", record.string())
          .set_env("SCAN_REAL_PS", real_ps.string()),
      std::chrono::milliseconds(60000), 1 << 20, 1 << 20);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 0) << ran->stdout_bytes << ran->stderr_bytes;
  EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_bytes;
}

}  // namespace
}  // namespace velmora::process_scan
