/*
 * Starts real child processes, mostly shell scripts and a helper that prints a set number of
 * bytes, and checks the status, output and errors that come back. run_command turns a nonzero
 * status into an error, run_command_allow_failure returns it with the output, and the
 * run_std_command functions do the same work synchronously with a label and a bound chosen by the
 * caller. Captured text has to stay within its bound while both pipes are still read to the end.
 * Some tests rely on real sleeps and accept a little less than the full time as the lower limit.
 */
#include "process/bounded_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "process/bounded_capture.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The helper takes the byte counts for stdout and stderr. Each stream starts with S, ends with E
// and is filled with o or e, so a test can see that both ends survived a cut.
std::string emit_output() { return testing::helper_path("emit_output").string(); }

// The script travels as one argument, so it needs no quoting beyond what the shell syntax inside
// it asks for.
CommandSpec shell(const std::string& script) { return CommandSpec("/bin/sh").arg("-c").arg(script); }

// The search goes on one byte after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

TEST(BoundedRun, ChildEnvironmentCarriesNoReservedKey) {
  struct Var {
    const char* name;
    bool reaches_child;
  };
  // Reserved names are matched in lower and mixed case and with spaces around them. PLAIN_SETTING
  // is the control that shows ordinary variables still get through.
  const Var vars[] = {{"GITHUB_TOKEN", false},     {"my_api_key", false},
                      {"Db_Password_File", false}, {" aws_session_token ", false},
                      {"VELMORA_CLI_PATH", false}, {"ZEDORIZID_SERVER_LOGIN_USER", false},
                      {"SESSION_COOKIE", false},   {"PLAIN_SETTING", true}};
  // Set in this process, so the child could only get them by inheritance.
  for (const auto& v : vars) ::setenv(v.name, "value-of-test", 1);
  // A reserved key must not reach the child even when the spec sets it explicitly; EXPLICIT shows
  // that set_env works otherwise.
  auto spec = CommandSpec("env").set_env("ZEDORIZID_SERVER_LOGIN_PASSWORD", "hunter2").set_env("EXPLICIT", "yes");
  auto output = run_command(spec);
  // Cleared before the assertion below, which leaves the test on failure and would let the
  // variables leak into later tests.
  for (const auto& v : vars) ::unsetenv(v.name);
  ASSERT_TRUE(output.has_value()) << output.error().text();

  for (const auto& v : vars) {
    EXPECT_EQ(output->stdout_text.find(std::string(v.name) + "=") != std::string::npos, v.reaches_child) << v.name;
  }
  EXPECT_EQ(output->stdout_text.find("hunter2"), std::string::npos);
  EXPECT_EQ(output->stdout_text.find("ZEDORIZID_SERVER_LOGIN_PASSWORD"), std::string::npos);
  EXPECT_NE(output->stdout_text.find("EXPLICIT=yes\n"), std::string::npos);
  EXPECT_NE(output->stdout_text.find("PATH="), std::string::npos);
  EXPECT_NE(output->stdout_text.find("HOME="), std::string::npos);
}

TEST(BoundedRun, StatusStdinAndWorkingDirectory) {
  testing::TempDir dir;
  // readlink inherits the shell's standard input and so prints what the runner connected there.
  auto spec = shell("readlink /proc/self/fd/0; pwd; printf err >&2; exit 3");
  spec.cwd = dir.path();
  auto output = run_command_allow_failure(spec);
  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_EQ(output->status, 3);
  EXPECT_EQ(output->stdout_text, "/dev/null\n" + dir.path().string() + "\n");
  EXPECT_EQ(output->stderr_text, "err");

  // Without a cwd in the spec the child stays in the directory of this process.
  auto here = run_command(CommandSpec("pwd"));
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->stdout_text, std::filesystem::current_path().string() + "\n");

  auto plain = run_command(CommandSpec("/bin/true"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (ProcessOutput{"", "", 0}));
}

// The error carries both streams in one text: stderr, a newline, then stdout. With "err\n" and
// "out\n" that gives "err\n\nout\n", and an empty stream adds no separator. A child killed by a
// signal has no exit code and is reported as -1.
TEST(BoundedRun, FailureJoinsStderrFirst) {
  struct Case {
    std::string script;
    std::int32_t status;
    std::string joined;
  };
  const Case cases[] = {
      {"echo 'broken thing' >&2; exit 2", 2, "broken thing\n"},
      {"echo out; echo err >&2; exit 1", 1, "err\n\nout\n"},
      {"exit 4", 4, ""},
      {"echo before; kill -9 $$", -1, "before\n"},
  };
  for (const auto& c : cases) {
    auto result = run_command(shell(c.script));
    ASSERT_FALSE(result.has_value()) << c.script;
    const auto* failed = result.error().as<VelmoraError::CommandFailed>();
    ASSERT_NE(failed, nullptr) << result.error().diagnostic();
    EXPECT_EQ(failed->program, "/bin/sh");
    EXPECT_EQ(failed->status, c.status) << c.script;
    EXPECT_EQ(failed->stderr_text, c.joined) << c.script;
  }
  // Death by a signal is not an error here either; the output written before it is kept.
  auto allowed = run_command_allow_failure(shell("echo before; kill -9 $$"));
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->status, -1);
  EXPECT_EQ(allowed->stdout_text, "before\n");
}

TEST(BoundedRun, MissingProgramFailsToRun) {
  // One absolute path and one bare name, so that both a direct start and a PATH search fail with
  // the same kind and wording.
  for (const char* program : {"/nonexistent/velmora-test-program", "velmora-test-no-such-program"}) {
    auto result = run_command(CommandSpec(program));
    ASSERT_FALSE(result.has_value());
    const auto* io = result.error().as<VelmoraError::CommandIo>();
    ASSERT_NE(io, nullptr) << result.error().diagnostic();
    EXPECT_EQ(io->operation, "run");
    EXPECT_EQ(io->kind, IoKind::not_found);
    EXPECT_EQ(result.error().text(), std::string("failed to run command `") + program +
                                         "` in the retained project directory: No such file or directory (os error 2)");
  }
  // The message shows the label given by the caller and not the path of the program.
  auto sync = run_std_command_bounded(credential_free_std_command("/nonexistent/x"), "x-label", 100);
  ASSERT_FALSE(sync.has_value());
  EXPECT_EQ(
      sync.error().text(),
      "failed to run command `x-label` in the retained project directory: No such file or directory (os error 2)");
}

// Three MiB is far more than a pipe holds. A runner that read one stream to its end before the
// other could leave the child blocked on the full second pipe, with neither side able to go on.
TEST(BoundedRun, LargeOutputOnBothStreamsIsBoundedWithoutDeadlock) {
  const std::size_t three_mib = 3 * 1'048'576;
  auto output = run_command_allow_failure(CommandSpec(emit_output()).append_args({std::to_string(three_mib), "5000"}));
  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_LE(output->stdout_text.size(), command_capture_limit);
  EXPECT_EQ(count_of(output->stdout_text, middle_output_marker), 1u);
  EXPECT_TRUE(output->stdout_text.starts_with("Sooo"));
  EXPECT_TRUE(output->stdout_text.ends_with("oooE"));
  // 5000 bytes are one S, 4998 fillers and one E. The bound applies to each stream by itself, so
  // stderr is whole although stdout was cut.
  EXPECT_EQ(output->stderr_text, "S" + std::string(4998, 'e') + "E");

  // Both streams past the bound, through the synchronous runner with its own bound.
  auto command = credential_free_std_command(emit_output());
  command.argv.push_back(std::to_string(three_mib));
  command.argv.push_back(std::to_string(three_mib));
  command.out = platform::Stdio::inherit();  // replaced by a pipe
  // With a bound of 4096 the 36-byte marker leaves 4060 bytes, 2030 for each end, so the S and the
  // E both remain.
  auto sync = run_std_command_bounded(std::move(command), "emit", 4096);
  ASSERT_TRUE(sync.has_value()) << sync.error().text();
  for (const auto* text : {&sync->stdout_text, &sync->stderr_text}) {
    EXPECT_LE(text->size(), 4096u);
    EXPECT_EQ(count_of(*text, middle_output_marker), 1u);
    EXPECT_TRUE(text->starts_with("S"));
    EXPECT_TRUE(text->ends_with("E"));
  }
}

TEST(BoundedRun, ExactlyTheBoundComesBackWhole) {
  auto exact = run_command(CommandSpec(emit_output()).append_args({std::to_string(command_capture_limit), "0"}));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->stdout_text.size(), command_capture_limit);
  EXPECT_EQ(count_of(exact->stdout_text, middle_output_marker), 0u);

  // A single byte over the bound brings in the marker, and the marker's own length has to fit
  // within the bound as well.
  auto one_more = run_command(CommandSpec(emit_output()).append_args({std::to_string(command_capture_limit + 1), "0"}));
  ASSERT_TRUE(one_more.has_value());
  EXPECT_LE(one_more->stdout_text.size(), command_capture_limit);
  EXPECT_EQ(count_of(one_more->stdout_text, middle_output_marker), 1u);

  // With a bound of 0 there is no room even for part of the marker. The run still succeeds and
  // gives status 0.
  auto zero =
      run_prepared_bounded_command(prepare_command(CommandSpec(emit_output()).append_args({"500", "500"})), "emit", 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, (ProcessOutput{"", "", 0}));
}

TEST(BoundedRun, InvalidUtf8IsReplaced) {
  // The doubled backslash leaves the octal escape to the shell's printf, which writes the single
  // byte 0xff.
  auto output = run_command(shell("printf 'a\\377b'"));
  ASSERT_TRUE(output.has_value());
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ(output->stdout_text,
            "a\xef\xbf\xbd"
            "b");
}

// The background subshell inherits stdout, so the pipe reaches its end only when that subshell
// exits, although the shell itself is long gone. Returning at the shell's exit would lose "late".
TEST(BoundedRun, DescendantHoldingStdoutKeepsTheRunWaiting) {
  const auto start = steady_clock::now();
  auto output = run_command(shell("(sleep 1; echo late) & echo early"));
  const auto elapsed = steady_clock::now() - start;
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_text, "early\nlate\n");
  EXPECT_GE(elapsed, milliseconds(900));

  auto sync_start = steady_clock::now();
  auto command = credential_free_std_command("/bin/sh");
  // This time the late text goes to stderr, so the synchronous runner has to wait for that pipe
  // after the other one.
  command.argv = {"/bin/sh", "-c", "(sleep 1; echo late >&2) & echo early"};
  auto sync = run_std_command_bounded(std::move(command), "sh", 1000);
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(sync->stderr_text, "late\n");
  EXPECT_GE(steady_clock::now() - sync_start, milliseconds(900));
}

TEST(BoundedRun, TimeLimitEndsTheChildsGroup) {
  auto quick = credential_free_std_command("/bin/sh");
  quick.argv = {"/bin/sh", "-c", "echo done"};
  auto finished = run_std_command_bounded_within(std::move(quick), "quick", 1000, std::chrono::seconds(5));
  ASSERT_TRUE(finished.has_value()) << finished.error().text();
  EXPECT_EQ(finished->stdout_text, "done\n");

  // Ignores SIGTERM, and a descendant holds the output open: SIGKILL to the group ends both.
  const auto start = steady_clock::now();
  auto hung = credential_free_std_command("/bin/sh");
  // An ignored signal stays ignored across exec, so both sleeps ignore SIGTERM as the shell does.
  hung.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 60 & sleep 60"};
  auto result = run_std_command_bounded_within(std::move(hung), "sleeper", 1000, std::chrono::seconds(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "sleeper did not finish within 1 s");
  EXPECT_GE(steady_clock::now() - start, milliseconds(900));
  // Far below the 60 seconds of the sleeps, so the run can't have ended by waiting for them.
  EXPECT_LT(steady_clock::now() - start, milliseconds(10'000));
}

TEST(BoundedRun, PreparedCommandWithoutPipes) {
  auto command = prepare_command(shell("exit 0"));
  command.out = platform::Stdio::null();
  auto no_stdout = run_prepared_bounded_command(command, "sh", 100);
  ASSERT_FALSE(no_stdout.has_value());
  EXPECT_EQ(
      no_stdout.error().text(),
      "failed to capture stdout from command `sh` in the retained project directory: stdout pipe was unavailable");
  // stdout gets its pipe back, so the next failure can only come from stderr.
  command.out = platform::Stdio::pipe();
  command.err = platform::Stdio::null();
  auto no_stderr = run_prepared_bounded_command(command, "sh", 100);
  ASSERT_FALSE(no_stderr.has_value());
  EXPECT_EQ(
      no_stderr.error().text(),
      "failed to capture stderr from command `sh` in the retained project directory: stderr pipe was unavailable");
}

// The run fails for lack of a stdout pipe while the child is still asleep. The caller gets the
// error at once and holds nothing to wait on, so the child has to be reaped elsewhere.
TEST(BoundedRun, AbandonedChildIsReapedInTheBackground) {
  testing::TempDir dir;
  const auto pid_file = dir / "pid";
  auto command = prepare_command(shell("echo $$ > '" + pid_file.string() + "'; sleep 0.3"));
  command.out = platform::Stdio::null();
  auto result = run_prepared_bounded_command(command, "sh", 100);
  ASSERT_FALSE(result.has_value());
  std::string pid;
  const auto end = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < end) {
    if (std::filesystem::exists(pid_file)) pid = testing::read_file(pid_file);
    // The newline shows that the whole pid has been written and not just its first digits. The
    // /proc entry lasts as long as the child is unreaped, even after its exit, so its absence
    // proves the reaping.
    if (!pid.empty() && pid.back() == '\n' && !std::filesystem::exists("/proc/" + pid.substr(0, pid.size() - 1))) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.size() - 1))) << "left as a zombie";
}

TEST(BoundedRun, ReadBoundedOutputSyncReadsAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd read_end(fds[0]);
  {
    // The inner scope closes the write end before the read starts; left open, it would keep the
    // reader from ever seeing the end. The 120 bytes fit in the pipe, so the write does not block
    // without a reader.
    platform::UniqueFd write_end(fds[1]);
    const std::string data = "0123456789" + std::string(100, 'x') + "abcdefghij";
    ASSERT_EQ(::write(write_end.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The bound of 56 less the 36-byte marker leaves 20: ten bytes of head and ten of tail, which
  // drops exactly the x run.
  auto text = read_bounded_output_sync(std::move(read_end), 56);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "0123456789\n[middle output omitted by Velmora]\nabcdefghij");
}

}  // namespace
}  // namespace velmora::process
