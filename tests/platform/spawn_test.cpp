#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.hpp"
#include "support/pipes.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

std::string read_all(int fd) { return testing::read_fd_to_end(fd); }

int reap(const SpawnedChild& child) {
  siginfo_t info{};
  waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
  return info.si_status;
}

TEST(Spawn, RunsWithExactlyTheGivenEnvironmentAndDirectory) {
  testing::TempDir dir;
  SpawnRequest req;
  req.program = "sh";
  req.argv = {"sh", "-c", "pwd; env | sort"};
  req.env = {"PATH=/usr/bin:/bin", "ONLY=1"};
  req.cwd = dir.path();
  auto child = spawn(req);
  ASSERT_TRUE(child) << child.error().text();
  const std::string out = read_all(child->stdout_pipe.get());
  EXPECT_EQ(reap(*child), 0);
  EXPECT_NE(out.find(dir.path().string() + "\n"), std::string::npos);
  EXPECT_NE(out.find("ONLY=1\n"), std::string::npos);
  EXPECT_EQ(out.find("HOME="), std::string::npos);
}

TEST(Spawn, MissingProgramIsAnIoErrorAndLeavesNoChild) {
  SpawnRequest req;
  req.program = "/nonexistent/velmora-no-such-program";
  req.argv = {req.program};
  auto child = spawn(req);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().as<VelmoraError::Io>()->error.kind, IoKind::not_found);

  testing::TempDir dir;
  req.program = "true";
  req.argv = {"true"};
  req.env = {"PATH=/usr/bin:/bin"};
  req.cwd = dir / "missing";
  auto in_missing_dir = spawn(req);
  ASSERT_FALSE(in_missing_dir);
  EXPECT_EQ(in_missing_dir.error().as<VelmoraError::Io>()->error.kind, IoKind::not_found);
  // Both children that never reached their program were reaped already.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Spawn, StartsWithNoSignalBlockedAndSigpipeAtItsDefault) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked, mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);
  SpawnRequest req;
  req.program = "/bin/cat";
  req.argv = {"cat", "/proc/self/status"};
  auto child = spawn(req);
  // The caller's own mask is as it was: the start blocks every signal only while it runs.
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, &mask, &after);
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&mask, SIGINT));
  ASSERT_TRUE(child) << child.error().text();
  const std::string out = read_all(child->stdout_pipe.get());
  EXPECT_EQ(reap(*child), 0);
  const auto field = [&](const std::string& name) {
    const auto at = out.find("\n" + name + ":\t");
    return at == std::string::npos ? std::string() : out.substr(at + name.size() + 3, 16);
  };
  EXPECT_EQ(field("SigBlk"), "0000000000000000");
  const unsigned long ignored = std::stoul(field("SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0UL);
}

// Children started from many threads at once, each with its own output, all run their own
// command: a start shares the parent's memory until exec.
TEST(Spawn, StartsFromManyThreadsAtOnceStayApart) {
  constexpr int threads = 8, each = 25;
  std::vector<std::thread> workers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t, &wrong] {
      for (int i = 0; i < each; ++i) {
        const std::string word = "w" + std::to_string(t) + "-" + std::to_string(i);
        SpawnRequest req;
        req.program = "/bin/echo";
        req.argv = {"echo", word};
        auto child = spawn(req);
        if (!child || read_all(child->stdout_pipe.get()) != word + "\n" || reap(*child) != 0) ++wrong;
      }
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Spawn, HandsOnOnlyTheKeptDescriptorsAndLeadsANewSession) {
  // Open many descriptors so the kept one starts above 10 in the parent.
  std::vector<int> extra;
  for (int i = 0; i < 12; ++i) extra.push_back(open("/dev/null", O_RDONLY));  // not close-on-exec on purpose
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  SpawnRequest req;
  req.program = "/bin/sh";
  req.argv = {"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; cut -d' ' -f1,5,6 /proc/$$/stat"};
  req.env = {"PATH=/usr/bin:/bin"};
  req.new_session = true;
  req.keep = {{p[0], 4}};
  auto child = spawn(req);
  ASSERT_TRUE(child) << child.error().text();
  close(p[0]);
  close(p[1]);
  for (int fd : extra) close(fd);
  const std::string out = read_all(child->stdout_pipe.get());
  EXPECT_EQ(reap(*child), 0);
  // 0, 1, 2, the kept 4 and the descriptor ls itself opens for /proc/self/fd.
  EXPECT_EQ(out.substr(0, out.find('\n')), "0 1 2 3 4 ");
  const std::string stat = out.substr(out.find('\n') + 1);
  // pid, process group and session are all the child's pid.
  std::istringstream ss(stat);
  long pid = 0, pgrp = 0, session = 0;
  ss >> pid >> pgrp >> session;
  EXPECT_EQ(pid, child->pid);
  EXPECT_EQ(pgrp, child->pid);
  EXPECT_EQ(session, child->pid);
}

}  // namespace
}  // namespace velmora::platform

namespace velmora::platform {
namespace {

// The exec that ends the spawn can finish before the kernel has put the new arguments in place,
// so a spawn asked to await the command line must return only once it reads as spawned.
TEST(Spawn, AnAwaitedCommandLineReadsAsSpawnedOnceSpawnReturns) {
  for (int i = 0; i < 300; ++i) {
    SpawnRequest req;
    req.program = "/bin/sleep";
    req.argv = {"sleep", "30"};
    req.out = Stdio::null();
    req.err = Stdio::null();
    req.await_command_line = std::chrono::milliseconds(5000);
    auto child = spawn(req);
    ASSERT_TRUE(child) << child.error().text();
    char cmdline[32] = {};
    ssize_t got = 0;
    {
      UniqueFd file(::open(("/proc/" + std::to_string(child->pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(file);
      got = ::read(file.get(), cmdline, sizeof cmdline);
    }
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
    ASSERT_EQ(std::string(cmdline, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), std::string("sleep\0"
                                                                                                     "30\0",
                                                                                                     9))
        << "spawn " << i;
  }
}

TEST(Spawn, ACommandLineThatNeverReadsAsSpawnedFailsAndTheChildIsReaped) {
  // A script shows its interpreter first, never the argv it was spawned with.
  testing::TempDir dir;
  const auto script = dir / "script";
  testing::write_file(script, "#!/bin/sh\nexec sleep 30\n", 0700);
  SpawnRequest req;
  req.program = script.string();
  req.argv = {"script"};
  req.out = Stdio::null();
  req.err = Stdio::null();
  req.await_command_line = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  auto child = spawn(req);
  ASSERT_FALSE(child);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  const auto* io = child.error().as<VelmoraError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoKind::timed_out);
  const std::string& text = io->error.message;
  ASSERT_TRUE(text.starts_with("spawned child ")) << text;
  EXPECT_TRUE(text.ends_with(" did not show its command line within 200 ms")) << text;
  // That child was reaped: it is no child of ours any more.
  const pid_t pid = std::stoi(text.substr(std::string("spawned child ").size()));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A child that ends before it is looked at is no failure: its owner observes the exit.
  SpawnRequest quick;
  quick.program = "/bin/sh";
  quick.argv = {"sh", "-c", "exit 3"};
  quick.out = Stdio::null();
  quick.err = Stdio::null();
  quick.await_command_line = std::chrono::milliseconds(5000);
  auto ended = spawn(quick);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(reap(*ended), 3);
}

}  // namespace
}  // namespace velmora::platform
