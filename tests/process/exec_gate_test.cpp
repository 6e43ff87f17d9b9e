#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/spawn.hpp"
#include "process/exec_gate.hpp"
#include "support/pipes.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process {
namespace {

std::string read_all(int fd) { return testing::read_fd_to_end(fd); }

// The output after the first line (which run_gated fills with the spawned pid).
std::string program_output(const std::string& out) {
  const auto at = out.find('\n');
  return at == std::string::npos ? std::string() : out.substr(at + 1);
}

struct GatedRun {
  int status = -1;  // exit code
  std::string out;
};

// Spawns the CommandSpec behind a gate, writes `line` (if any), closes the gate and collects the child.
GatedRun run_gated(const CommandSpec& spec, const char* line) {
  // Twenty descriptors open first: the gate's ends land above 9 in the engine.
  std::vector<platform::UniqueFd> filler;
  for (int i = 0; i < 20; ++i) filler.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto gate = create_supervised_exec_gate();
  EXPECT_TRUE(gate);
  EXPECT_GE(gate->read_end.get(), 10);
  auto command = prepare_supervised_exec_gate_command(spec, gate->read_end.get(), gate->write_end.get());
  EXPECT_TRUE(command);
  auto child = platform::spawn(*command);
  EXPECT_TRUE(child) << child.error().text();
  gate->read_end.reset();
  if (line) {
    EXPECT_EQ(::write(gate->write_end.get(), line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
  }
  gate->write_end.reset();
  GatedRun run;
  run.out = read_all(child->stdout_pipe.get());
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  run.status = info.si_status;
  run.out = std::to_string(child->pid) + "\n" + run.out;
  return run;
}

TEST(ExecGate, AnythingButTheReleaseLineRefusesTheProgram) {
  testing::TempDir dir;
  const auto marker = dir / "ran";
  const auto spec = CommandSpec("/bin/sh").arg("-c").arg("touch \"$1\"").arg("sh").arg(marker.string());
  for (const char* line : {static_cast<const char*>(nullptr), "continue", "stop\n", "continue \n", "\n"}) {
    const auto run = run_gated(spec, line);
    EXPECT_EQ(run.status, 125) << (line ? line : "(closed)");
    EXPECT_FALSE(std::filesystem::exists(marker)) << (line ? line : "(closed)");
  }
  EXPECT_EQ(run_gated(spec, kExecGateReleaseLine).status, 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ExecGate, ReleasedProgramKeepsThePidLeadsItsGroupAndLacksTheGate) {
  // $$ is the released program's own pid; stat fields 5 and 6 are its group and session. Its
  // descriptors are listed by a plain child: while a pipeline is being set up the shell itself
  // holds the pipe's ends.
  const auto spec =
      CommandSpec("/bin/sh").arg("-c").arg("echo $$; cut -d')' -f2 /proc/$$/stat | cut -d' ' -f4,5; ls /proc/$$/fd");
  const auto run = run_gated(spec, kExecGateReleaseLine);
  ASSERT_EQ(run.status, 0);
  std::istringstream lines(run.out);
  std::string spawned_pid, own_pid, group_session, fds;
  std::getline(lines, spawned_pid);
  std::getline(lines, own_pid);
  std::getline(lines, group_session);
  for (std::string fd; std::getline(lines, fd);) fds += fd + " ";
  EXPECT_EQ(own_pid, spawned_pid);
  EXPECT_EQ(group_session, own_pid + " " + own_pid);
  EXPECT_EQ(fds, "0 1 2 ");  // the gate was closed before the exec; nothing else leaked
}

TEST(ExecGate, ArgumentsAndEnvironmentReachTheProgramExactly) {
  auto spec = CommandSpec("printf").arg("[%s]\\n").arg("two words").arg("it's \"quoted\"").arg("$HOME `x`").arg("");
  spec.set_env("VELMORA_GATE_VISIBLE", "no");
  spec.env["GH_TOKEN"] = "secret";
  spec.removed_env.insert("GH_TOKEN");
  spec.env["GATE_PLAIN"] = "yes";
  const auto printed = run_gated(spec, kExecGateReleaseLine).out;
  EXPECT_EQ(program_output(printed), "[two words]\n[it's \"quoted\"]\n[$HOME `x`]\n[]\n");
  const auto env = run_gated(CommandSpec("env"), kExecGateReleaseLine).out;
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("GH_TOKEN")));
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("VELMORA_")));
  auto with_env = CommandSpec("/bin/sh").arg("-c").arg("echo ${GATE_PLAIN}${GH_TOKEN}");
  with_env.env["GATE_PLAIN"] = "yes";
  with_env.env["GH_TOKEN"] = "secret";
  with_env.removed_env.insert("GH_TOKEN");
  const auto out = run_gated(with_env, kExecGateReleaseLine).out;
  EXPECT_EQ(program_output(out), "yes\n");
}

TEST(ExecGate, DescriptorsBelowThreeAreRefused) {
  for (auto [r, w] : {std::pair{2, 10}, std::pair{10, 0}}) {
    auto command = prepare_supervised_exec_gate_command(CommandSpec("true"), r, w);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().text(), "supervised exec gate descriptor shape is invalid");
  }
}

}  // namespace
}  // namespace velmora::process
