/*
 * Checks the reader of the process table, which takes rows, parents and start times from the
 * kernel and leaves arguments it cannot decode to ps. Real children supply running, ended and
 * zombie processes, while hand-made records drive the step that compares an opening with a closing
 * inventory and then keeps, drops or refuses processes. Other tests cover the reading of one
 * pinned process, the agreement of ps rows with kernel records, and a scripted ps placed first on
 * PATH. One test needs root: it starts this binary again as another user to run a single test
 * there.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/proc_stat.hpp"
#include "platform/spawn.hpp"
#include "process_scan/bounded_output.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/macos_observation.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/ps_parse.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace obs = velmora::process_scan::macos_observation;
using velmora::process_scan::ProcessObservation;
using velmora::process_scan::ProcessRow;
using velmora::process_scan::StartWindow;
using velmora::testing::helper_path;

// The fake_process helper with the given arguments, killed and reaped at the end.
class Child {
 public:
  // The program path is also the first argument, so a helper copied to a file named java shows a
  // command line that begins with that path. Both outputs are discarded, as no test here reads a
  // report.
  explicit Child(std::vector<std::string> args, std::string program = helper_path("fake_process").string()) {
    velmora::platform::SpawnRequest request;
    request.program = std::move(program);
    request.argv = {request.program};
    for (auto& arg : args) request.argv.push_back(std::move(arg));
    request.env = velmora::platform::current_environment();
    request.out = velmora::platform::Stdio::null();
    request.err = velmora::platform::Stdio::null();
    auto spawned = velmora::platform::spawn(request);
    EXPECT_TRUE(spawned) << spawned.error().text();
    if (spawned) child_ = std::move(*spawned);
  }
  ~Child() { end(); }
  void end() {
    // Makes a second call harmless: a test may end a child early, and the destructor calls this
    // again.
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
    // The number may be given to another process once the child is reaped, so it is forgotten
    // here. From now on pid() returns 0, and a test that still needs the pid must save it before
    // calling end.
    child_.pid = 0;
  }
  // Kills the child and waits until it has ended, leaving it unreaped: a zombie.
  void end_unreaped() {
    ::kill(child_.pid, SIGKILL);
    // WNOWAIT leaves the child waitable and pid unchanged, so end can still reap it later.
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_.pidfd.get()), &info, WEXITED | WNOWAIT);
  }
  std::int32_t pid() const { return child_.pid; }

 private:
  velmora::platform::SpawnedChild child_;
};

// The result points into the observation, which must outlive it, and is null when the pid has no
// row. With duplicate rows the first one is returned.
const ProcessRow* row_of(const ProcessObservation& o, std::int32_t pid) {
  for (const auto& row : o.rows)
    if (row.pid == static_cast<std::uint32_t>(pid)) return &row;
  return nullptr;
}

std::uint64_t now_ms() { return velmora::process_scan::unix_time_millis_now(); }

TEST(Observation, ReadsOwnChildrenFromTheKernelAndDefersUnreadableArguments) {
  // The clock is read before the children start and after the observation ends, so their start
  // times must lie between the two, apart from a second of leeway.
  const std::uint64_t before = now_ms();
  Child plain({"-Dfake=1", "some.Main", "  spaced  "});
  Child control({"-Dbad=a\xff", "other.Main"});  // arguments that are not UTF-8: ps reads them
  Child gone({"short"});
  gone.end();
  auto observed = obs::collect();
  const std::uint64_t after = now_ms();
  ASSERT_TRUE(observed) << observed.error().text();

  EXPECT_TRUE(std::is_sorted(observed->rows.begin(), observed->rows.end(),
                             [](const auto& a, const auto& b) { return a.pid <= b.pid; }));
  const std::string program = helper_path("fake_process").string();
  const ProcessRow* row = row_of(*observed, plain.pid());
  ASSERT_NE(row, nullptr);
  // Arguments are joined by one space and only the end is trimmed: the joining space and the two
  // in front of "spaced" make three, while the two after it are gone.
  EXPECT_EQ(row->command, program + " -Dfake=1 some.Main   spaced");
  EXPECT_EQ(row->executable, program);
  ASSERT_TRUE(row->start_time_ms);
  EXPECT_GE(*row->start_time_ms + 1000, before);
  EXPECT_LE(*row->start_time_ms, after + 1000);
  EXPECT_EQ(observed->parents.at(row->pid), static_cast<std::uint32_t>(::getpid()));
  // A row read from the kernel gets a window of exactly one second either side of its start.
  EXPECT_EQ(observed->start_windows.at(row->pid),
            (StartWindow{*row->start_time_ms - 1000, *row->start_time_ms + 1000}));

  const ProcessRow* deferred = row_of(*observed, control.pid());
  ASSERT_NE(deferred, nullptr);
  EXPECT_EQ(deferred->executable, program);
  ASSERT_TRUE(deferred->start_time_ms);  // the kernel's, after agreeing with ps
  const StartWindow window = observed->start_windows.at(deferred->pid);
  // The window comes from ps here, so it need only come within a second of the kernel's start. The
  // second is added on either side, never subtracted, which keeps the unsigned values from
  // wrapping.
  EXPECT_LE(window.earliest, *deferred->start_time_ms + 1000);
  EXPECT_GE(window.latest + 1000, *deferred->start_time_ms);

  EXPECT_EQ(row_of(*observed, gone.pid()), nullptr);

  // Kernel threads are rows named as ps names them, never missing.
  auto kthreadd = velmora::platform::read_proc_stat(2);
  // In a container pid 2 may be missing or an ordinary process, and then there is nothing to
  // compare.
  if (kthreadd && *kthreadd && (*kthreadd)->is_kernel_thread()) {
    const ProcessRow* kernel = row_of(*observed, 2);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->command, "[" + (*kthreadd)->comm + "]");
  }
}

// A runtime in a folder whose name has a space, as the portable runtimes under "Application
// Support" are: the executable is the whole first argument, not the command line cut there.
TEST(Observation, AnExecutableInAFolderWithASpaceIsWhole) {
  const velmora::testing::TempDir dir;
  const std::filesystem::path java = dir / "Application Support/jdk/bin/java";
  std::filesystem::create_directories(java.parent_path());
  // The helper is copied so that a process really runs from the path with the space.
  std::filesystem::copy_file(helper_path("fake_process"), java);
  Child child({"-Dfake=1", "some.Main"}, java.string());
  auto observed = obs::collect();
  ASSERT_TRUE(observed) << observed.error().text();
  const ProcessRow* row = row_of(*observed, child.pid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->executable, java.string());
  EXPECT_EQ(row->command, java.string() + " -Dfake=1 some.Main");
  auto pinned = obs::read_pinned_process(static_cast<std::uint32_t>(child.pid()), std::nullopt);
  // Three separate things are checked: the call worked, the process could be read without ps, and
  // it was still running and has a row.
  ASSERT_TRUE(pinned && *pinned && (*pinned)->row);
  EXPECT_EQ((*pinned)->row->executable, java.string());
}

TEST(Observation, AZombieIsShownByItsNameAsPsShowsIt) {
  Child zombie({"-Dfake=1", "some.Main"});
  zombie.end_unreaped();
  auto observed = obs::collect();
  ASSERT_TRUE(observed) << observed.error().text();
  const ProcessRow* row = row_of(*observed, zombie.pid());
  ASSERT_NE(row, nullptr);
  // A zombie's memory is gone and its arguments with it, so the row can show only the name the
  // kernel keeps.
  EXPECT_EQ(row->command, "[fake_process] <defunct>");
  EXPECT_EQ(row->executable, "[fake_process]");
  // Read from the kernel: its exact start, not a window of `ps`.
  ASSERT_TRUE(row->start_time_ms);
  EXPECT_EQ(observed->start_windows.at(row->pid),
            (StartWindow{*row->start_time_ms - 1000, *row->start_time_ms + 1000}));
  EXPECT_EQ(observed->parents.at(row->pid), static_cast<std::uint32_t>(::getpid()));
}

// The lean reading gives the one process's row as the whole observation does, with the start
// identity it was read with, and the lowest other pid naming the property; what the whole
// observation would have sent to `ps` is left to it.
TEST(Observation, PinnedReadingOfOneProcessAndASearchOfTheOthers) {
  const std::string property = "-Dout.file=/tmp/a b/server.log";
  Child target({"-Dfake=1", property, "some.Main"});
  Child first_sharer({property, "other.Main"});
  Child second_sharer({"x", property});
  // The first argument has the searched value with more text after it, the second a longer
  // property name. A comparison of prefixes would wrongly take one of them for a match.
  Child near_miss({"-Dout.file=/tmp/a b/server.log.old", "-Dout.file.x=/tmp/a b/server.log"});
  const obs::ExactVmPropertySearch search{"out.file", "/tmp/a b/server.log"};
  // Taken first as the reference: the pinned reading below has to give the same row, field by
  // field.
  const auto observed = obs::collect();
  ASSERT_TRUE(observed) << observed.error().text();

  auto reading = obs::read_pinned_process(static_cast<std::uint32_t>(target.pid()), search);
  ASSERT_TRUE(reading) << reading.error().text();
  ASSERT_TRUE(*reading);
  ASSERT_TRUE((*reading)->row);
  const ProcessRow* row = row_of(*observed, target.pid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ((*reading)->row->pid, row->pid);
  EXPECT_EQ((*reading)->row->command, row->command);
  EXPECT_EQ((*reading)->row->executable, row->executable);
  EXPECT_EQ((*reading)->row->start_time_ms, row->start_time_ms);
  EXPECT_EQ((*reading)->start_identity, velmora::process_scan::current_raw_process_identity(target.pid()));
  // The target names the property too but is not reported as its own sharer. The lower pid is
  // worked out, as pids can wrap round and the child started first need not have the lower one.
  // The second sharer has the property as its second argument, so all arguments count.
  EXPECT_EQ((*reading)->other_with_property, std::min(first_sharer.pid(), second_sharer.pid()));

  // Without a search, or with a property nobody else names, no other process is reported.
  auto alone = obs::read_pinned_process(static_cast<std::uint32_t>(near_miss.pid()),
                                        obs::ExactVmPropertySearch{"out.file", "/tmp/a b/server.log.old"});
  // This value is named by near_miss alone, which is the pinned process itself, so no other
  // process is found.
  ASSERT_TRUE(alone && *alone);
  EXPECT_EQ((*alone)->other_with_property, std::nullopt);
  auto unsearched = obs::read_pinned_process(static_cast<std::uint32_t>(target.pid()), std::nullopt);
  ASSERT_TRUE(unsearched && *unsearched);
  EXPECT_EQ((*unsearched)->other_with_property, std::nullopt);

  // A process that ended or is a zombie has no row; one whose arguments hold a control
  // character has the row ps would show; one whose arguments are not UTF-8, or another naming
  // the property that way, is for the whole observation.
  Child zombie({"-Dfake=1"});
  zombie.end_unreaped();
  Child control({"-Dline=a\nb\tc"});
  Child undecodable_child({"-Dbad=a\xff"});
  auto ended = obs::read_pinned_process(static_cast<std::uint32_t>(zombie.pid()), std::nullopt);
  ASSERT_TRUE(ended && *ended);
  // The reading itself is there and says that no running process was found, unlike the empty
  // reading below, which means that the question was not decided.
  EXPECT_EQ((*ended)->row, std::nullopt);
  EXPECT_EQ((*ended)->start_identity, std::nullopt);
  auto shown = obs::read_pinned_process(static_cast<std::uint32_t>(control.pid()), std::nullopt);
  ASSERT_TRUE(shown && *shown && (*shown)->row);
  // The line feed is shown as a space and the tab as a question mark: "a\nb\tc" becomes "a b?c".
  EXPECT_EQ((*shown)->row->command, helper_path("fake_process").string() + " -Dline=a b?c");
  auto undecodable = obs::read_pinned_process(static_cast<std::uint32_t>(undecodable_child.pid()), std::nullopt);
  ASSERT_TRUE(undecodable);
  EXPECT_FALSE(*undecodable);
  // With both sharers gone, no other child names the property in readable form. What is left is an
  // argument that begins with it and ends in a byte that is not UTF-8.
  first_sharer.end();
  second_sharer.end();
  Child control_sharer({property + "\xff"});
  auto undecided = obs::read_pinned_process(static_cast<std::uint32_t>(target.pid()), search);
  ASSERT_TRUE(undecided);
  // The target's own row could be read, but whether another process shares the property could not
  // be decided, so the whole reading is left empty.
  EXPECT_FALSE(*undecided);
}

TEST(Observation, OneInventoryClosesAnObservationAndOpensTheNext) {
  velmora::testing::TempDir jdk;
  std::filesystem::create_directories(jdk.path() / "bin");
  const auto java = jdk.path() / "bin" / "java";
  // The name java matters here: start identities are collected for such a process, as a later test
  // shows by the lack of one for the plain helper.
  std::filesystem::copy_file(helper_path("fake_process"), java);
  Child server({"-Dgw.port=8080", "com.example.Main"}, java.string());
  auto first = obs::collect_closed();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(std::is_sorted(first->closing.begin(), first->closing.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  // The candidate's identity as the closing inventory read it is the one read now.
  const auto identities = velmora::process_scan::raw_start_identities_of(first->observation, first->closing);
  const auto pid = static_cast<std::uint32_t>(server.pid());
  ASSERT_TRUE(identities.contains(pid));
  EXPECT_EQ(identities.at(pid), velmora::process_scan::current_raw_process_identity(server.pid()));

  // The closing inventory of the first observation is moved in as the opening one of the second,
  // so first->closing must not be used afterwards. The first observation itself stays valid for
  // the comparison below.
  auto second = obs::collect_closed(std::move(first->closing));
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_NE(row_of(second->observation, server.pid()), nullptr);
  EXPECT_EQ(row_of(second->observation, server.pid())->start_time_ms,
            row_of(first->observation, server.pid())->start_time_ms);
}

TEST(Observation, InventoryIsSortedAndHoldsThisProcess) {
  auto records = obs::inventory();
  ASSERT_TRUE(records) << records.error().text();
  // Looks for neighbours whose pids do not rise; finding none proves both the order and that no
  // pid occurs twice.
  EXPECT_TRUE(std::adjacent_find(records->begin(), records->end(),
                                 [](const auto& a, const auto& b) { return a.pid >= b.pid; }) == records->end());
  EXPECT_TRUE(std::any_of(records->begin(), records->end(), [](const auto& r) { return r.pid == ::getpid(); }));
  EXPECT_TRUE(std::none_of(records->begin(), records->end(), [](const auto& r) { return r.pid <= 0; }));
}

// The fixed 250,000 µs make record(10, 1, 1000) start at 1,000 × 1,000 + 250 = 1,000,250 ms, the
// start that observation_of gives its rows.
NativeProcessRecord record(std::int32_t pid, std::int32_t ppid, std::int64_t seconds) {
  return NativeProcessRecord{seconds, 250000, pid, ppid, 1000, 1000, 0, 0, 0, {}};
}

// The kernel's record of a live process.
NativeProcessRecord record_of(std::int32_t pid) {
  auto records = obs::inventory();
  EXPECT_TRUE(records) << records.error().text();
  if (records) {
    for (const auto& r : *records)
      if (r.pid == pid) return r;
  }
  // The caller still gets a record, filled with zeros, but the test is already marked as failed.
  ADD_FAILURE() << "no record of pid " << pid;
  return {};
}

// Each row matches a record made with 1000 seconds: start 1,000,250 ms, and a window of a second
// either side. The parent is 1 for each. A pid given twice makes two rows but one entry in each
// map.
ProcessObservation observation_of(std::initializer_list<std::uint32_t> pids) {
  ProcessObservation o;
  for (auto pid : pids) {
    o.rows.push_back(ProcessRow{pid, 1'000'250, "x", "x"});
    o.parents[pid] = 1;
    o.start_windows[pid] = StartWindow{999'250, 1'001'250};
  }
  return o;
}

TEST(Observation, FinishDropsEndedProcessesAndRefusesChangedOnes) {
  const std::vector first{record(10, 1, 1000), record(20, 1, 1000)};
  // Pid 20 is missing from the second inventory and loses its row, parent and window. Pid 30 is
  // new there and gets no row, since the observation never read it. Only 10 remains.
  auto finished = obs::finish_observation(first, {record(10, 1, 1000), record(30, 1, 1000)}, observation_of({20, 10}));
  ASSERT_TRUE(finished) << finished.error().text();
  ASSERT_EQ(finished->rows.size(), 1u);
  EXPECT_EQ(finished->rows[0].pid, 10u);
  EXPECT_FALSE(finished->parents.contains(20));
  EXPECT_FALSE(finished->start_windows.contains(20));

  // Pid 10 is a child of a running process (this test's child).
  Child parent({"parent"});
  // A living parent with its real record is used, because the cases below turn on whether the old
  // parent is still running.
  const NativeProcessRecord running = record_of(parent.pid());
  const auto parent_pid = static_cast<std::uint32_t>(parent.pid());
  // The same pid with a start one second later means another process that took over the number.
  NativeProcessRecord reused_parent = running;
  reused_parent.start_seconds += 1;
  NativeProcessRecord other_uid = record(10, parent.pid(), 1000);
  other_uid.real_uid = 0;
  const std::vector with_parent{record(10, parent.pid(), 1000), running};
  // Gives the rows a java executable and command, which makes them candidates. Without it they
  // stay other processes, for which a changed uid is tolerated.
  const auto java = [](ProcessObservation o) {
    for (auto& row : o.rows) {
      row.executable = "/jdk/bin/java";
      row.command = "/jdk/bin/java -cp x Main";
    }
    return o;
  };

  struct Case {
    const char* what;
    std::vector<NativeProcessRecord> second;
    ProcessObservation observation;
    std::optional<std::map<std::uint32_t, std::uint32_t>> parents;  // nothing: refused
  };
  // Linux gives a process a new parent only when the old one has ended. Pid 10 moving to parent 2
  // is therefore refused while its parent runs, and accepted with the new parent once the parent's
  // pid belongs to a later process. A start of 1001 instead of 1000 seconds means that the pid was
  // reused, and that row alone is dropped.
  const Case cases[] = {
      {"a candidate's pid reused: dropped, and only it",
       {record(10, parent.pid(), 1001), running},
       java(observation_of({10, parent_pid})),
       std::map<std::uint32_t, std::uint32_t>{{parent_pid, 1}}},
      {"a candidate's new real uid", {other_uid, running}, java(observation_of({10})), {}},
      {"a new parent while the old one runs", {record(10, 2, 1000), running}, observation_of({10}), {}},
      {"another process's pid reused: dropped",
       {record(10, parent.pid(), 1001), running},
       observation_of({10, parent_pid}),
       std::map<std::uint32_t, std::uint32_t>{{parent_pid, 1}}},
      {"another process's new real uid: kept",
       {other_uid, running},
       observation_of({10}),
       std::map<std::uint32_t, std::uint32_t>{{10, 1}}},
      {"the parent's pid reused: its child reparented",
       {record(10, 2, 1000), reused_parent},
       observation_of({10, parent_pid}),
       std::map<std::uint32_t, std::uint32_t>{{10, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Where the two inventories name the same parent, the observation's own entry stays: the kept
    // pid 10 still has parent 1 from observation_of, not the parent in the records.
    auto finished = obs::finish_observation(with_parent, c.second, c.observation);
    if (!c.parents) {
      ASSERT_FALSE(finished);
      // Only the beginning is compared, as the rest of the message names the place in the source
      // that refused.
      EXPECT_NE(finished.error().text().find("incomplete native process observation at "), std::string::npos);
      continue;
    }
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(finished->parents, *c.parents);
    EXPECT_EQ(finished->rows.size(), c.parents->size());
  }
}

TEST(Observation, AnOrphanReparentedAfterItsParentEndedIsKept) {
  // 20 ends between the inventories; its child 21 is given to 5 (a subreaper) and stays, with
  // the parent it has now. So does 31, whose parent ended before the first inventory read it.
  const std::vector first{record(1, 0, 900), record(5, 1, 950), record(20, 1, 1000), record(21, 20, 1000),
                          record(31, 30, 1000)};
  // Pid 30 starts at 1005 s, after its supposed child 31 at 1000 s, so it cannot be that child's
  // old parent but is a later process with the same number.
  const std::vector second{record(1, 0, 900), record(5, 1, 950), record(21, 5, 1000), record(30, 1, 1005),
                           record(31, 1, 1000)};
  auto finished = obs::finish_observation(first, second, observation_of({1, 5, 20, 21, 31}));
  ASSERT_TRUE(finished) << finished.error().text();
  // Pid 20 is dropped and 30 is not added. 21 and 31 get the parents of the second inventory, 5
  // and 1. Pid 1 keeps the parent 1 that observation_of gave it, because its records did not
  // change.
  EXPECT_EQ(finished->parents, (std::map<std::uint32_t, std::uint32_t>{{1, 1}, {5, 1}, {21, 5}, {31, 1}}));
  EXPECT_EQ(finished->rows.size(), 4u);
}

TEST(Observation, AParentHasEndedOnlyWhenAReadingShowsIt) {
  Child running({"running"});
  Child zombie({"zombie"});
  zombie.end_unreaped();
  Child ending({"ending"});
  // Saved now, because pid() returns 0 once end has reaped the child.
  const std::int32_t ended = ending.pid();
  // Read while the last child is still alive. After that child is reaped the inventory is out of
  // date, so the answer for it has to come from a newer reading.
  auto later = obs::inventory();
  ASSERT_TRUE(later) << later.error().text();
  ending.end();  // read running by the inventory, reaped since
  const auto start_of = [&](std::int32_t pid) {
    for (const auto& r : *later)
      if (r.pid == pid) return obs::native_start_millis(r);
    return std::optional<std::uint64_t>();
  };
  ASSERT_TRUE(start_of(running.pid()));
  EXPECT_FALSE(obs::parent_has_ended(running.pid(), start_of(running.pid()), *later));
  // The pid is running, but with a start 10 ms from the one asked for, so the process meant is
  // gone.
  EXPECT_TRUE(obs::parent_has_ended(running.pid(), *start_of(running.pid()) + 10, *later));  // another instance
  EXPECT_TRUE(obs::parent_has_ended(zombie.pid(), start_of(zombie.pid()), *later));
  ASSERT_TRUE(start_of(ended));
  EXPECT_TRUE(obs::parent_has_ended(ended, start_of(ended), *later));
  EXPECT_TRUE(obs::parent_has_ended(0x3FFFFFF0, std::nullopt, *later));  // no such pid
  // Linux shows 0 as the parent of processes such as init. An inventory holds no pid 0, so its
  // absence there must not count as an end.
  EXPECT_FALSE(obs::parent_has_ended(0, std::nullopt, *later));
}

TEST(Observation, FallbackRowsMustAgreeWithTheKernel) {
  Child alive({"alive"});
  Child ended({"ended"});
  // Saved before end sets the child's pid to 0.
  const std::int32_t gone = ended.pid();
  ended.end();
  const auto a = static_cast<std::uint32_t>(alive.pid());

  // Two pids were requested and only one has a row. That is accepted because the other has ended
  // since.
  EXPECT_TRUE(obs::validate_fallback({alive.pid(), gone}, observation_of({a})));
  EXPECT_FALSE(obs::validate_fallback({alive.pid()}, observation_of({})));      // present but missing
  EXPECT_FALSE(obs::validate_fallback({gone}, observation_of({a})));            // not requested
  EXPECT_FALSE(obs::validate_fallback({alive.pid()}, observation_of({a, a})));  // twice
  auto no_parent = observation_of({a});
  no_parent.parents.clear();
  EXPECT_FALSE(obs::validate_fallback({alive.pid()}, no_parent));

  const std::vector deferred{record(alive.pid(), 1, 1000)};  // starts at 1,000,250 ms
  auto agreeing = observation_of({a});
  // An obviously wrong start, to show below that the kernel's value replaces it while the window
  // from ps is kept.
  agreeing.rows[0].start_time_ms = 5;
  agreeing.start_windows[a] = StartWindow{1'001'250, 1'002'000};  // exactly a second after
  ASSERT_TRUE(obs::reconcile_fallback(deferred, agreeing));
  EXPECT_EQ(agreeing.rows[0].start_time_ms, 1'000'250u);
  EXPECT_EQ(agreeing.start_windows[a], (StartWindow{1'001'250, 1'002'000}));

  auto late = observation_of({a});
  // The kernel's start is 1,000,250 ms, so this window opens 1,001 ms later, one more than the
  // second allowed.
  late.start_windows[a] = StartWindow{1'001'251, 1'002'000};
  EXPECT_FALSE(obs::reconcile_fallback(deferred, late));
  auto other_parent = observation_of({a});
  // The deferred record names parent 1, so the two sources describe different states of the
  // process.
  other_parent.parents[a] = 7;
  EXPECT_FALSE(obs::reconcile_fallback(deferred, other_parent));
  auto unknown = observation_of({a + 1});  // not a deferred record
  EXPECT_FALSE(obs::reconcile_fallback(deferred, unknown));
  auto no_start = observation_of({a});
  // A record with zero seconds has no valid start, so there is nothing to hold the window against.
  EXPECT_FALSE(obs::reconcile_fallback({NativeProcessRecord{0, 0, alive.pid(), 1, 0, 0, 0, 0, 0, {}}}, no_start));
}

// The two calls stand on different lines and their texts must differ, so the message carries the
// place of the call and shows which check refused an observation.
TEST(Observation, InvalidNamesItsSite) {
  auto first = obs::invalid();
  auto second = obs::invalid();
  EXPECT_NE(first.text(), second.text());
  ASSERT_TRUE(first.as<velmora::VelmoraError::Io>());
  const velmora::IoError& io = first.as<velmora::VelmoraError::Io>()->error;
  EXPECT_EQ(io.kind, velmora::IoKind::invalid_data);
  EXPECT_EQ(io.message.rfind("incomplete native process observation at observation_test.cpp:", 0), 0u) << io.message;
}

TEST(Observation, NativeStartTimeValidity) {
  // 2 × 1,000 + 999,999 / 1,000 = 2,999, with the rest cut off. The records below have no valid
  // start: zero seconds, microseconds that make a full second, and seconds that overflow when
  // turned into milliseconds.
  EXPECT_EQ(obs::native_start_millis(NativeProcessRecord{2, 999999, 1, 0, 0, 0, 0, 0, 0, {}}), 2999u);
  EXPECT_FALSE(obs::native_start_millis(NativeProcessRecord{0, 5, 1, 0, 0, 0, 0, 0, 0, {}}));
  EXPECT_FALSE(obs::native_start_millis(NativeProcessRecord{2, 1000000, 1, 0, 0, 0, 0, 0, 0, {}}));
  EXPECT_FALSE(obs::native_start_millis(NativeProcessRecord{INT64_MAX, 0, 1, 0, 0, 0, 0, 0, 0, {}}));
}

TEST(Observation, EntryPointAndStableIdentities) {
  velmora::testing::TempDir jdk;
  std::filesystem::create_directories(jdk.path() / "bin");
  const auto java = jdk.path() / "bin" / "java";
  std::filesystem::copy_file(helper_path("fake_process"), java);
  Child server({"-Dgw.port=8080", "com.example.Main"}, java.string());
  Child plain({"plain"});

  auto observed = velmora::process_scan::collect_process_observation();
  ASSERT_TRUE(observed) << observed.error().text();
  ASSERT_NE(row_of(*observed, plain.pid()), nullptr);
  EXPECT_TRUE(row_of(*observed, plain.pid())->start_time_ms);

  auto stable = velmora::process_scan::collect_process_rows_with_stable_start_identities();
  ASSERT_TRUE(stable) << stable.error().text();
  const auto& identities = stable->second;
  ASSERT_TRUE(identities.contains(static_cast<std::uint32_t>(server.pid())));
  // Only the platform prefix is compared, as the rest differs with each process.
  EXPECT_EQ(identities.at(static_cast<std::uint32_t>(server.pid())).rfind("linux:", 0), 0u);
  // The plain helper has a row in the observation but no identity, since it is not a java process.
  EXPECT_FALSE(identities.contains(static_cast<std::uint32_t>(plain.pid())));
  EXPECT_NE(row_of(stable->first, server.pid()), nullptr);
}

// Run by the test below as user 65534: another user's process (the root test process named
// child named by OBSERVED_ROOT_CHILD_PID) is read from the kernel, not deferred to ps.
TEST(Observation, OtherUsersAsNonRoot) {
  const char* watched = std::getenv("OBSERVED_ROOT_CHILD_PID");
  if (!watched || ::geteuid() == 0) GTEST_SKIP() << "runs only inside OtherUsersAreReadNatively";
  auto observed = obs::collect();
  ASSERT_TRUE(observed) << observed.error().text();
  const ProcessRow* row = row_of(*observed, std::atoi(watched));
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(row->start_time_ms);
  EXPECT_EQ(observed->start_windows.at(row->pid),
            (StartWindow{*row->start_time_ms - 1000, *row->start_time_ms + 1000}));
  // The complete command line shows that the arguments of root's process were readable for this
  // user too.
  EXPECT_EQ(row->command, helper_path("fake_process").string() + " owned-by-root");
}

TEST(Observation, OtherUsersAreReadNatively) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // The link is resolved here, because inside setpriv /proc/self/exe would name setpriv itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  Child root_owned({"owned-by-root"});
  auto ran = velmora::process_scan::run_bounded_process_output(
      velmora::process::CommandSpec("setpriv")
          .append_args({"--reuid=65534", "--regid=65534", "--clear-groups", self,
                        "--gtest_filter=Observation.OtherUsersAsNonRoot"})
          .set_env("OBSERVED_ROOT_CHILD_PID", std::to_string(root_owned.pid())),
      std::chrono::milliseconds(60000), 1 << 20, 1 << 20);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 0) << ran->stdout_bytes << ran->stderr_bytes;
  // The exit status is also 0 when the filtered test is skipped. This line in the output shows
  // that it really ran and passed.
  EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_bytes;
}

// A `ps` of the test's own on PATH for the table-wide fallbacks.
class FakePs : public ::testing::Test {
 protected:
  void install(const std::string& script) {
    // The script's directory goes in front of the old PATH, so this ps is found first while the
    // script can still find commands such as sleep. PATH belongs to the whole test program, so the
    // old value is kept for TearDown.
    velmora::testing::write_file(dir_.path() / "ps", "#!/bin/sh\n" + script, 0755);
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    ::setenv("PATH", (dir_.path().string() + ":" + saved_).c_str(), 1);
  }
  void TearDown() override {
    if (!saved_.empty()) ::setenv("PATH", saved_.c_str(), 1);
  }
  velmora::testing::TempDir dir_;
  std::string saved_;
};

TEST_F(FakePs, TableWithoutStartTimes) {
  // The script exits with 9 unless it is called with exactly these columns. Its second row has "x"
  // as parent and must be left out without making the whole table fail, so two of the three rows
  // remain.
  install(
      "[ \"$1 $2\" = '-axo pid=,ppid=,args=' ] || exit 9\nprintf '  1 0 /sbin/init\\n 2 x bad\\n 40 1 java -jar "
      "a.jar\\n'\n");
  auto table = velmora::process_scan::collect_unix_process_observation_without_start_time();
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_EQ(table->rows.size(), 2u);
  EXPECT_EQ(table->rows[1].executable, "java");
  // This table has no start column, so rows carry no start and there are no windows, unlike the
  // observations above.
  EXPECT_FALSE(table->rows[1].start_time_ms);
  EXPECT_EQ(table->parents.at(40), 1u);
  EXPECT_TRUE(table->start_windows.empty());
}

TEST_F(FakePs, FailingPsIsCommandFailed) {
  // Octal 377 is the byte 0xFF, which is not valid UTF-8. In the error text it becomes the
  // replacement character U+FFFD, whose three bytes are EF BF BD.
  install("printf 'no \\377 table' >&2\nexit 4\n");
  auto table = velmora::process_scan::collect_unix_process_observation_without_start_time();
  ASSERT_FALSE(table);
  auto failed = table.error().as<velmora::VelmoraError::CommandFailed>();
  ASSERT_TRUE(failed) << table.error().text();
  EXPECT_EQ(failed->program, "ps");
  EXPECT_EQ(failed->status, 4);
  EXPECT_EQ(failed->stderr_text, "no \xEF\xBF\xBD table");
}

TEST_F(FakePs, HungPsMeetsItsDeadline) {
  // With exec the shell becomes sleep, so no second process is left that could hold the output
  // open after the first is killed.
  install("exec sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  auto table =
      velmora::process_scan::collect_unix_process_observation_without_start_time(std::chrono::milliseconds(300));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text(), "bounded process timed out");
  // The limit is 300 ms and the script sleeps for 30 s. Anything under 25 s shows that the sleep
  // was not waited for, and leaves room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

}  // namespace
