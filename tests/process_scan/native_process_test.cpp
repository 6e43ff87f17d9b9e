/*
 * Exercises the C interface that lists processes, reads one process's memory and processor use,
 * and names the owners of a TCP listening port, mostly against real child processes. Start times
 * taken from the inventory are passed back with the parent pid to the resource call, so both calls
 * must agree to the millisecond. For listeners, the helper binds a free port and reports it on its
 * output, and the test then offers candidate pids for that port. Tests that need another user or a
 * chosen pid require root and are skipped without it.
 */
#include "process_scan/native_process.h"

#include <arpa/inet.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"
#include "platform/spawn.hpp"
#include "rt/wait.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::helper_path;

// The fake_process helper as a real child: started with extra environment entries, its
// report lines read, killed and reaped at the end.
class FakeProcess {
 public:
  // Returns once the helper has written the expected number of lines, so the sockets it reports
  // already exist when a test uses them. A helper with FAKE_FORK=1 needs report_lines 2, since the
  // second line holds the forked child's pid.
  explicit FakeProcess(std::vector<std::string> extra_env, std::size_t report_lines = 1) {
    velmora::platform::SpawnRequest request;
    request.program = helper_path("fake_process").string();
    request.argv = {request.program, "-Dfake=1", "some.Main"};
    request.env = velmora::platform::current_environment();
    for (auto& entry : extra_env) request.env.push_back(std::move(entry));
    // Error output goes to the test's own, where the helper's messages stay visible when it fails
    // to start properly.
    request.err = velmora::platform::Stdio::inherit();
    auto spawned = velmora::platform::spawn(request);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().text();
      return;
    }
    child_ = std::move(*spawned);
    std::string text;
    // Set once before the loop, so 30 seconds bound the whole wait and not each single read.
    const auto deadline = velmora::rt::Deadline::after(30s);
    // Newlines are counted instead of reads, because one read may bring half a line or several. A
    // timeout, an error or the end of the output leaves the loop early, and the line count below
    // then reports the shortage.
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < report_lines) {
      pollfd fd{child_.stdout_pipe.get(), POLLIN, 0};
      auto woke = velmora::rt::wait_fds({&fd, 1}, deadline, velmora::rt::Interrupt::none());
      if (!woke || *woke != velmora::rt::Wake::ready) break;
      char buffer[256];
      const ssize_t n = ::read(child_.stdout_pipe.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) lines_.push_back(line);
    // A constructor cannot use a fatal assertion, which returns from the function, so the failure
    // is recorded and the test goes on.
    EXPECT_EQ(lines_.size(), report_lines) << text;
  }
  ~FakeProcess() {
    // kill with pid 0 would signal the test's whole process group, and with -1 every process it
    // may signal, so without a started child nothing is done.
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGKILL);
    // Waiting through the pidfd reaps exactly this child. Without the reaping it would stay a
    // zombie of the test program and show up in later inventories.
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
  }
  // A copy would kill and reap the same child a second time.
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  pid_t pid() const { return child_.pid; }
  // Parses the first report line as numbers separated by spaces, in the order of the FAKE_LISTEN
  // entries: "4000 4001" gives 4000 and 4001. Without a report the result is empty.
  std::vector<int> ports() const {
    std::vector<int> out;
    std::istringstream words(lines_.empty() ? "" : lines_[0]);
    for (int port = 0; words >> port;) out.push_back(port);
    return out;
  }
  // at() throws when the port was not reported, so a test cannot go on with an invented port
  // number.
  uint16_t port(std::size_t i = 0) const { return static_cast<uint16_t>(ports().at(i)); }
  // Gives -1 when the helper was not asked for, or did not report, a second line.
  pid_t forked_child() const { return lines_.size() > 1 ? std::stoi(lines_[1]) : -1; }

 private:
  velmora::platform::SpawnedChild child_;
  std::vector<std::string> lines_;
};

// Reads the table into 65536 slots. A failed call, including one on a larger table, records a test
// failure and returns an empty vector, so callers still have to check what find gives them.
std::vector<NativeProcessRecord> inventory() {
  std::vector<NativeProcessRecord> records(65536);
  const int64_t count = vl_process_inventory(records.data(), records.size());
  EXPECT_GT(count, 0) << std::strerror(errno);
  records.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return records;
}

// The result points into records, which therefore has to outlive it and stay unchanged; that is
// why the tests keep each inventory in a named variable.
const NativeProcessRecord* find(const std::vector<NativeProcessRecord>& records, pid_t pid) {
  for (const auto& record : records) {
    if (record.pid == pid) return &record;
  }
  return nullptr;
}

// The rest below a millisecond is cut off, not rounded: 12 s and 345,678 µs give 12,345 ms.
// vl_process_resources must be given this same value.
int64_t start_millis(const NativeProcessRecord& record) {
  return record.start_seconds * 1000 + record.start_microseconds / 1000;
}

TEST(NativeInventory, ListsOwnChildrenWithParentUidsAndStart) {
  FakeProcess child({});
  const auto records = inventory();
  const auto* self = find(records, ::getpid());
  const auto* mine = find(records, child.pid());
  ASSERT_NE(self, nullptr);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->ppid, ::getpid());
  EXPECT_EQ(mine->real_uid, ::getuid());
  EXPECT_EQ(mine->effective_uid, ::geteuid());
  EXPECT_EQ(mine->kernel_thread, 0u);
  EXPECT_GE(mine->start_microseconds, 0);
  EXPECT_LT(mine->start_microseconds, 1'000'000);
  // The child started after this test program, and within the last minute.
  EXPECT_GE(start_millis(*mine), start_millis(*self));
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The kernel's start time is derived from clock ticks and not from this clock, so a second of
  // leeway is allowed.
  EXPECT_LE(start_millis(*mine), now_ms + 1000);
  EXPECT_GT(start_millis(*mine), now_ms - 60'000);
  // Two readings of one process agree exactly.
  const auto again = inventory();
  const auto* same = find(again, child.pid());
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->start_seconds, mine->start_seconds);
  EXPECT_EQ(same->start_microseconds, mine->start_microseconds);
}

TEST(NativeInventory, MarksKernelThreads) {
  const auto records = inventory();
  // On a Linux host pid 2 is kthreadd, the parent of the kernel threads. Inside a container's pid
  // namespace the number may be missing.
  const auto* kthreadd = find(records, 2);
  if (kthreadd == nullptr) GTEST_SKIP() << "no kernel threads visible in this pid namespace";
  EXPECT_NE(kthreadd->kernel_thread, 0u);
}

TEST(NativeInventory, GivesTheKernelsNameStartStampAndZombies) {
  FakeProcess live({});
  FakeProcess ended({});
  ::kill(ended.pid(), SIGKILL);
  // Ended and left unreaped until the FakeProcess reaps it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended.pid()), nullptr, WEXITED | WNOWAIT), 0);
  // Taken only after waitid has returned, so the killed child is a zombie by now and no longer on
  // its way to ending.
  const auto records = inventory();
  const auto* alive = find(records, live.pid());
  const auto* zombie = find(records, ended.pid());
  ASSERT_NE(alive, nullptr);
  ASSERT_NE(zombie, nullptr);
  EXPECT_STREQ(alive->name, "fake_process");
  EXPECT_EQ(alive->zombie, 0u);
  EXPECT_STREQ(zombie->name, "fake_process");
  EXPECT_NE(zombie->zombie, 0u);
  const auto stat = velmora::platform::read_proc_stat(live.pid());
  ASSERT_TRUE(stat && *stat);
  // The raw tick count must equal the one in /proc, and the conversion below must lead to the same
  // millisecond as the record's seconds and microseconds.
  EXPECT_EQ(alive->start_ticks, (*stat)->start_ticks);
  const auto start = velmora::platform::start_time_unix_millis(alive->start_ticks);
  ASSERT_TRUE(start);
  EXPECT_EQ(start_millis(*alive), *start);
  const auto* kthreadd = find(records, 2);
  // In a pid namespace of its own, pid 2 may be an ordinary process; the name is compared only
  // when the record is marked as a kernel thread.
  if (kthreadd != nullptr && kthreadd->kernel_thread != 0) {
    EXPECT_STREQ(kthreadd->name, "kthreadd");
  }
}

// The array has four slots but the call is told of three, so a write past the stated capacity
// would change the pid -77 in the last one.
TEST(NativeInventory, TooSmallArrayIsOverflowAndNeverWritesPastIt) {
  std::vector<NativeProcessRecord> records(3);
  NativeProcessRecord sentinel{};
  sentinel.pid = -77;
  records.push_back(sentinel);
  // With this test itself the three children make at least four processes, so three slots are too
  // few even in an otherwise empty pid namespace.
  FakeProcess a({});
  FakeProcess b({});
  FakeProcess c({});
  // Cleared first, so an EOVERFLOW left by an earlier call cannot pass for this one's.
  errno = 0;
  EXPECT_EQ(vl_process_inventory(records.data(), 3), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(records[3].pid, -77);
  errno = 0;
  // A null array with capacity 0 counts as a too small array and gives the same error.
  EXPECT_EQ(vl_process_inventory(nullptr, 0), -1);
  EXPECT_EQ(errno, EOVERFLOW);
}

// A reading returns 1 only if pid, parent pid and start millisecond all match one process. Any
// mismatch returns 0 and leaves the output as it was, so numbers are never attributed to the wrong
// process.
TEST(NativeResources, BoundToTheExactInstance) {
  FakeProcess child({"FAKE_SPIN_MS=300"});
  const auto records = inventory();
  const auto* mine = find(records, child.pid());
  ASSERT_NE(mine, nullptr);
  const int64_t start = start_millis(*mine);

  NativeProcessResources resources{};
  ASSERT_EQ(vl_process_resources(child.pid(), ::getpid(), start, &resources), 1);
  EXPECT_GT(resources.resident_bytes, 0u);
  // Resident memory is counted in whole pages, and page sizes are multiples of 1024 bytes.
  EXPECT_EQ(resources.resident_bytes % 1024, 0u);
  // 300 ms of work on one thread: at most one processor's worth on average.
  EXPECT_LE(resources.cpu_usage, 64'000u);
  // The average counts whole seconds since the start: after the first one it shows the work.
  ::usleep(1'100'000);
  // At least 1.1 s have passed since the start, so one whole second counts and the 300 ms of
  // spinning give an average above zero.
  ASSERT_EQ(vl_process_resources(child.pid(), ::getpid(), start, &resources), 1);
  EXPECT_GT(resources.cpu_usage, 0u);
  EXPECT_LE(resources.cpu_usage, 1000u);

  // Arbitrary values other than zero, so that clearing the output on a mismatch would be noticed
  // as well as filling it.
  const NativeProcessResources untouched{12345, 678};
  struct Case {
    const char* name;
    int32_t pid;
    int32_t ppid;
    int64_t start;
  };
  // Each case changes one argument of the call that succeeded above. The starts one millisecond
  // off show that the comparison has no tolerance. 0x3FFFFFFF is 1,073,741,823, far above the
  // largest pid Linux hands out, 4,194,304.
  const Case cases[] = {
      {"start one millisecond early", child.pid(), ::getpid(), start - 1},
      {"start one millisecond late", child.pid(), ::getpid(), start + 1},
      {"another parent", child.pid(), 1, start},
      {"no such pid", 0x3FFFFFFF, ::getpid(), start},
      {"pid zero", 0, ::getpid(), start},
  };
  for (const auto& c : cases) {
    NativeProcessResources out = untouched;
    EXPECT_EQ(vl_process_resources(c.pid, c.ppid, c.start, &out), 0) << c.name;
    EXPECT_EQ(out.resident_bytes, untouched.resident_bytes) << c.name;
    EXPECT_EQ(out.cpu_usage, untouched.cpu_usage) << c.name;
  }
  // Without a place for the result the answer is 0, even though the process matches.
  EXPECT_EQ(vl_process_resources(child.pid(), ::getpid(), start, nullptr), 0);
}

// A new process on the pid of a reaped one (root only: clone3 with set_tid). Its pid, or -1.
pid_t respawn_on_pid(pid_t pid) {
  // set_tid takes the address of an array of pids, one for each pid namespace level; here it is an
  // array of one.
  pid_t wanted = pid;
  clone_args args{};
  // With SIGCHLD as the exit signal the new process can be reaped by a plain waitpid, like a
  // forked one.
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
  args.set_tid_size = 1;
  const long created = ::syscall(SYS_clone3, &args, sizeof args);
  // No stack was given, so the child goes on here in its own copy of memory, as after fork. It
  // must never return into the test code, and it waits until the caller kills it.
  if (created == 0) {
    for (;;) ::pause();
  }
  return created > 0 ? static_cast<pid_t>(created) : -1;
}

TEST(NativeResources, ANewProcessOnTheSamePidIsAnotherInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to choose a pid";
  pid_t pid = -1;
  int64_t start = 0;
  {
    // Leaving this block kills and reaps the child, which frees the pid for the next process. The
    // pid and start are kept outside.
    FakeProcess first({});
    pid = first.pid();
    const auto records = inventory();
    const auto* record = find(records, pid);
    ASSERT_NE(record, nullptr);
    start = start_millis(*record);
    NativeProcessResources out{};
    ASSERT_EQ(vl_process_resources(pid, ::getpid(), start, &out), 1);
    ::usleep(30'000);  // the next start lands on a later clock tick
  }
  const pid_t reused = respawn_on_pid(pid);
  // Another process may have taken the number in the meantime, or the kernel may refuse the
  // request. Neither says anything about the code under test.
  if (reused < 0) GTEST_SKIP() << "pid " << pid << " could not be taken again: " << std::strerror(errno);
  ASSERT_EQ(reused, pid);
  const auto records = inventory();
  const auto* record = find(records, pid);
  ASSERT_NE(record, nullptr);
  EXPECT_GT(start_millis(*record), start);
  NativeProcessResources out{};
  // Pid and parent are the same as before, so the start time alone separates the two processes:
  // the old one is refused, the new one accepted.
  EXPECT_EQ(vl_process_resources(pid, ::getpid(), start, &out), 0);
  EXPECT_EQ(vl_process_resources(pid, ::getpid(), start_millis(*record), &out), 1);
  ::kill(reused, SIGKILL);
  ::waitpid(reused, nullptr, 0);
}

// The child's start and parent are right and its pid is still taken, so the refusal comes from its
// having ended.
TEST(NativeResources, ZombieHasNoCounters) {
  velmora::platform::SpawnRequest request;
  request.program = "true";
  request.argv = {"true"};
  request.env = velmora::platform::current_environment();
  request.out = velmora::platform::Stdio::null();
  request.err = velmora::platform::Stdio::null();
  auto child = velmora::platform::spawn(request);
  ASSERT_TRUE(child);
  // A pidfd becomes readable when its process ends, without reaping it, so the child stays a
  // zombie for the calls below.
  pollfd fd{child->pidfd.get(), POLLIN, 0};
  ASSERT_TRUE(velmora::rt::wait_fds({&fd, 1}, velmora::rt::Deadline::after(30s), velmora::rt::Interrupt::none()));
  auto stat = velmora::platform::read_proc_stat(child->pid);
  ASSERT_TRUE(stat && *stat);
  const auto start = velmora::platform::start_time_unix_millis((*stat)->start_ticks);
  ASSERT_TRUE(start);
  NativeProcessResources out{};
  EXPECT_EQ(vl_process_resources(child->pid, ::getpid(), *start, &out), 0);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd.get()), &info, WEXITED);
}

// The probe gives up (-1) when its readings take longer than its time budget, which a loaded
// test machine can cause: a few attempts tell that apart from a refusal, which is repeatable.
int owners_of(uint16_t port, std::vector<int32_t> candidates, std::vector<int32_t>* found = nullptr) {
  // The call wants room for 32 owners; a test below shows that 31 slots are refused.
  std::vector<int32_t> owners(32, 0);
  int r = -1;
  // Stops at the first answer of 0 or more. A lasting refusal takes all five attempts, with 20 ms
  // between them, before -1 is returned.
  for (int attempt = 0; attempt < 5 && r < 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = vl_tcp_listener_owners(port, candidates.data(), candidates.size(), owners.data(), owners.size());
  }
  // On a refusal r is -1, which is raised to 0 here so that found becomes empty instead of getting
  // an invalid range.
  if (found != nullptr) found->assign(owners.begin(), owners.begin() + std::max(r, 0));
  return r;
}

TEST(NativeListenerOwners, FindsTheOwnerOnEachLoopbackOrWildcardAddress) {
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
    FakeProcess server({std::string("FAKE_LISTEN=") + address + ":0"});
    FakeProcess bystander({});
    std::vector<int32_t> found;
    // The server is given twice and must still be counted and written once; the bystander has no
    // listener and must not appear.
    EXPECT_EQ(owners_of(server.port(), {bystander.pid(), server.pid(), server.pid()}, &found), 1) << address;
    EXPECT_EQ(found, std::vector<int32_t>{server.pid()}) << address;
  }
}

// A dual-stack Java server's socket is IPv6 and, bound to the loopback address, listens on its
// IPv4-mapped form ::ffff:127.0.0.1; bound to nothing, on ::.
TEST(NativeListenerOwners, FindsTheOwnerOfADualStackListener) {
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
    FakeProcess server({std::string("FAKE_LISTEN=") + address + ":0", "FAKE_DUAL_STACK=1"});
    std::vector<int32_t> found;
    EXPECT_EQ(owners_of(server.port(), {server.pid()}, &found), 1) << address;
    EXPECT_EQ(found, std::vector<int32_t>{server.pid()}) << address;
  }
  // The := entry binds the port that the entry before it received, so one process has two
  // listeners on the same port number.
  FakeProcess elsewhere({"FAKE_LISTEN=127.0.0.1:0,127.0.0.2:=", "FAKE_DUAL_STACK=1"});
  EXPECT_EQ(owners_of(elsewhere.port(), {elsewhere.pid()}), -1) << "::ffff:127.0.0.2 is another address";
}

TEST(NativeListenerOwners, OneOwnerOfBothLoopbacksIsWrittenOnce) {
  // Both sockets belong to one process, so the count is 1: the call counts owners and not
  // listeners.
  FakeProcess server({"FAKE_LISTEN=127.0.0.1:0,::1:="});
  ASSERT_EQ(server.ports().size(), 2u);
  std::vector<int32_t> found;
  EXPECT_EQ(owners_of(server.port(), {server.pid()}, &found), 1);
  EXPECT_EQ(found, std::vector<int32_t>{server.pid()});
}

TEST(NativeListenerOwners, TwoOwnersOfOnePortAreBothWritten) {
  FakeProcess first({"FAKE_LISTEN=127.0.0.1:0"});
  // The text becomes, say, ":::4000", that is, address :: and port 4000. The size check below
  // makes sure the second bind on this port really worked.
  FakeProcess second({"FAKE_LISTEN=:::" + std::to_string(first.port())});
  ASSERT_EQ(second.ports().size(), 1u);
  std::vector<int32_t> found;
  EXPECT_EQ(owners_of(first.port(), {second.pid(), first.pid()}, &found), 2);
  // The order of the written pids is not part of what is checked.
  EXPECT_THAT(found, ::testing::UnorderedElementsAre(first.pid(), second.pid()));
}

TEST(NativeListenerOwners, UnprovableOwnershipIsRefused) {
  FakeProcess only_v6({"FAKE_LISTEN=::1:0"});
  EXPECT_EQ(owners_of(only_v6.port(), {only_v6.pid()}), -1) << "only reachable through ::1";

  FakeProcess mixed({"FAKE_LISTEN=127.0.0.1:0,127.0.0.2:="});
  EXPECT_EQ(owners_of(mixed.port(), {mixed.pid()}), -1) << "one listener on another address";

  FakeProcess stranger({"FAKE_LISTEN=127.0.0.1:0"});
  FakeProcess other({});
  // A listener was found but nobody offered holds it: that is -1, in contrast to 0 for a port
  // without a listener.
  EXPECT_EQ(owners_of(stranger.port(), {other.pid()}), -1) << "owner not among the candidates";

  FakeProcess shared({"FAKE_LISTEN=127.0.0.1:0", "FAKE_FORK=1"}, 2);
  ASSERT_GT(shared.forked_child(), 0);
  // Naming both holders as candidates does not help: a single socket must have a single owner.
  EXPECT_EQ(owners_of(shared.port(), {shared.pid(), shared.forked_child()}), -1) << "one socket, two owners";
}

TEST(NativeListenerOwners, MoreThanThirtyTwoListenersAreRefused) {
  std::string listen = "FAKE_LISTEN=127.0.0.1:0";
  for (int i = 2; i <= 33; ++i) listen += ",127.0.0." + std::to_string(i) + ":=";
  FakeProcess server({listen});
  ASSERT_EQ(server.ports().size(), 33u);
  // Even with the one acceptable listener, 33 sockets on the port cannot be proven.
  EXPECT_EQ(owners_of(server.port(), {server.pid()}), -1);
}

TEST(NativeListenerOwners, NoListenerAndBadArguments) {
  // A port held by a bound socket that does not listen: nobody else gets it, nobody listens.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bound, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is still 0, so the kernel picks a free one, which getsockname then
  // writes back into the same structure.
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
  FakeProcess idle({});
  EXPECT_EQ(owners_of(ntohs(address.sin_port), {idle.pid()}), 0);
  ::close(bound);

  FakeProcess server({"FAKE_LISTEN=127.0.0.1:0"});
  const uint16_t port = server.port();
  std::vector<int32_t> owners(32);
  const int32_t one = idle.pid();
  EXPECT_EQ(vl_tcp_listener_owners(0, &one, 1, owners.data(), 32), -1);
  EXPECT_EQ(vl_tcp_listener_owners(port, &one, 0, owners.data(), 32), -1);
  // Only one pid lies behind the pointer, so a count of 65 has to be refused before the array is
  // read to its end.
  EXPECT_EQ(vl_tcp_listener_owners(port, &one, 65, owners.data(), 32), -1);
  EXPECT_EQ(vl_tcp_listener_owners(port, &one, 1, owners.data(), 31), -1);
  EXPECT_EQ(vl_tcp_listener_owners(port, nullptr, 1, owners.data(), 32), -1);
  EXPECT_EQ(vl_tcp_listener_owners(port, &one, 1, nullptr, 32), -1);
  const int32_t negative = -5;
  EXPECT_EQ(vl_tcp_listener_owners(port, &negative, 1, owners.data(), 32), -1);
}

// Runs `body` in a forked child that has dropped to uid 65534; its exit status is the result.
int as_other_user(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after giving up uid 0 the process may no longer change it.
    // Real, effective and saved ids are all replaced, so there is no way back to root. Exit status
    // 100 marks a failed switch.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  // A failed fork or a death by signal gives -1, which no exit status can be.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(NativeAsAnotherUser, ReadsOtherUsersProcessesButNotTheirDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  FakeProcess server({"FAKE_LISTEN=127.0.0.1:0"});
  const pid_t server_pid = server.pid();
  const uint16_t port = server.port();
  const auto records = inventory();
  const auto* record = find(records, server_pid);
  ASSERT_NE(record, nullptr);
  const int64_t start = start_millis(*record);
  // Read before any fork, as getpid inside the forked body would give that child's own pid and not
  // the server's parent.
  const pid_t parent = ::getpid();

  // A process that has become another user is listed with that user's uid, and one that is no
  // longer dumpable (as a set-user-id program is) with root's, as /proc owns it.
  for (const bool dumpable : {true, false}) {
    const pid_t other = ::fork();
    if (other == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
      // This must follow the change of user, which sets the dumpable flag anew and would undo an
      // earlier choice.
      if (::prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0) != 0) ::_exit(101);
      for (;;) ::pause();
    }
    ASSERT_GT(other, 0);
    const std::uint32_t expected = dumpable ? 65534 : 0;
    // The child runs alongside the test, and until it has switched users it is still listed as
    // root's, so the inventory is repeated until the ids are as expected.
    EXPECT_TRUE(velmora::testing::eventually([&] {
      const auto listed = inventory();
      const auto* found = find(listed, other);
      return found && found->real_uid == expected && found->effective_uid == expected;
    })) << dumpable;
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }

  // Root's process: listed with its uids and counted, as for its own user.
  EXPECT_EQ(as_other_user([&] {
              // The body runs in a forked process, whose failed assertions would not reach the
              // test. Its exit status tells the cause instead: 1 no inventory, 2 wrong ids or
              // parent, 3 server not listed.
              std::vector<NativeProcessRecord> seen(65536);
              const int64_t count = vl_process_inventory(seen.data(), seen.size());
              if (count <= 0) return 1;
              for (int64_t i = 0; i < count; ++i) {
                if (seen[i].pid == server_pid) {
                  return seen[i].real_uid == 0 && seen[i].effective_uid == 0 && seen[i].ppid == parent ? 0 : 2;
                }
              }
              return 3;
            }),
            0);
  EXPECT_EQ(as_other_user([&] {
              NativeProcessResources out{};
              return vl_process_resources(server_pid, parent, start, &out) == 1 && out.resident_bytes > 0 ? 0 : 1;
            }),
            0);
  // Its descriptor table is closed to this user: ownership is not proven.
  EXPECT_EQ(as_other_user([&] {
              int32_t owners[32] = {};
              const int32_t candidate = server_pid;
              // The listener can be seen in the socket table but not matched to a process, so -1
              // is expected and not 0, which would mean that nobody listens.
              return vl_tcp_listener_owners(port, &candidate, 1, owners, 32) == -1 ? 0 : 1;
            }),
            0);
}

}  // namespace
