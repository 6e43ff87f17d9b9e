/*
 * Checks how an IDE console capture is tied to one project, one Application and the Studio that
 * launched the server. Path extraction and writer selection run on hand-made input, while the rest
 * uses real processes. For those, StudioWithCapture reserves the capture, start() spawns the fake
 * Studio with that file as its stdout, and server_pid() finds the sleep child that plays the
 * server. The resolver gets both ends, the capture file and the server's pid and instance id, and
 * has to arrive at the same Studio.
 */
#include "server_log_stream/ide_console_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "logs/app_owned_log.hpp"
#include "platform/spawn.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/studio_runtime.hpp"
#include "support/fake_studio.hpp"
#include "support/outcome_text.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server_log_stream {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::outcome_text;
using testing::ScopedChild;

const std::string kPropertyError =
    "unbound_log_source: IDE console capture property is duplicate, malformed, or not the exact private path reserved "
    "for this project and Application";
// A fixed launch id of 32 lowercase hex digits, the form that the upper-case and 31-digit cases
// below break.
const std::string kLaunch = "0123456789abcdef0123456789abcdef";

std::string own_id(pid_t pid) { return process_scan::current_process_instance_id(pid).value_or(""); }

TEST(IdeConsoleCapturePath, OnlyTheExactPrivatePathOfThisApplication) {
  testing::TempDir dir;
  const fs::path root = dir / "pc";
  const std::string path = logs::app_owned_server_log_file_for_launch(root, "Server", kLaunch).string();
  const std::string other_app = logs::app_owned_server_log_file_for_launch(root, "Other", kLaunch).string();
  // Cuts the launch id and the suffix off the path: 32 hex digits plus the 4 characters of .log
  // make 36. The cases below can then append a wrong id or suffix to a prefix that is right.
  const std::string stem = path.substr(0, path.size() - 36);
  const std::string d = "-Dvelmora.ide.console.output.file=";

  struct Case {
    std::string command_line;
    std::optional<std::string> expected;  // nullopt: no mention; "error": the property error
  };
  const std::string err = "error";
  // Quotes are accepted around the whole argument but not around the value alone, and an unclosed
  // quote is an error. The ideographic space U+3000 separates arguments like a plain space. A
  // longer property name, such as one ending in file.extra or file_2, is no mention, while the
  // bare name without a value is an error. Repeating the property fails even when both paths
  // agree.
  const Case cases[] = {
      {"java -Xmx1g Main", std::nullopt},
      {"java " + d + path + " Main", path},
      {"java " + d + path, path},
      {"java\u3000" + d + path + "\u3000Main", path},
      {"java '" + d + path + "' Main", path},
      {"java \"" + d + path + "\" Main", path},
      {"java -Dvelmora.ide.console.output.file.extra=x -Dvelmora.ide.console.output.file_2=y Main", std::nullopt},
      {"java " + d + path + " " + d + path, err},
      {"java " + d + "'" + path + "' Main", err},
      {"java '" + d + path + " Main", err},
      {"java " + d + stem + "0123456789ABCDEF0123456789abcdef.log", err},
      {"java " + d + stem + "0123456789abcdef0123456789abcde.log", err},
      {"java " + d + stem + kLaunch + ".txt", err},
      {"java " + d + path + "x Main", err},
      {"java -Dvelmora.ide.console.output.file Main", err},
      {"java " + d + other_app, err},
  };
  for (const Case& c : cases) {
    const auto r = extract_exact_ide_console_capture_path(c.command_line, root, "Server");
    if (c.expected == err) {
      ASSERT_FALSE(r) << c.command_line;
      EXPECT_EQ(error_text(r.error()), kPropertyError);
    } else {
      ASSERT_TRUE(r) << c.command_line << ": " << r.error().text();
      EXPECT_EQ(*r, c.expected) << c.command_line;
    }
  }
}

TEST(IdeConsoleCapturePath, ValidationNeedsTheReservedPrivateFile) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "modules/configuration");
  testing::write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  auto reserved = logs::reserve_app_owned_server_log(root, "Server");
  ASSERT_TRUE(reserved) << reserved.error().text();
  EXPECT_EQ(outcome_text(validate_ide_console_capture_path(root, "Server", reserved->path)), "ok");
  EXPECT_EQ(outcome_text(validate_ide_console_capture_path(root, "Other", reserved->path)),
            "unbound_log_source: IDE console capture is not the private path reserved for the exact Application");
}

// The same lookup is filled step by step, so the expectations show which fact decides. No writers
// gives an empty result even before the target was inspected, and a writer without inspection is
// incomplete evidence.
TEST(IdeConsoleCaptureWriter, SelectsTheOneWriter) {
  logs::LsofWriterLookup lookup;
  EXPECT_EQ(*select_ide_console_capture_writer_pid(lookup), std::nullopt);
  lookup.writer_pids = {5};
  EXPECT_EQ(outcome_text(select_ide_console_capture_writer_pid(lookup)),
            "unbound_log_source: incomplete IDE console writer evidence");
  lookup.inspected_target = true;
  EXPECT_EQ(*select_ide_console_capture_writer_pid(lookup), std::optional<std::uint32_t>(5));
  lookup.writer_pids = {5, 6};
  EXPECT_EQ(outcome_text(select_ide_console_capture_writer_pid(lookup)),
            "shared_log_source: IDE console capture writer ownership is not exclusive");
  // Two writers are still listed here, yet the replaced-file error comes out: evidence of another
  // inode takes precedence over the writer count.
  lookup.other_file_seen = true;
  EXPECT_EQ(outcome_text(select_ide_console_capture_writer_pid(lookup)),
            "log_source_replaced: writer lookup did not retain the proof-opened IDE console inode");
}

// The first pid and id name the process to start from, the second pair the supposed ancestor. The
// sleep child descends from this test process, so swapping the pairs gives false, and a process
// does not count as its own ancestor. A right pid with another process's instance id is refused,
// which guards against a reused pid, and pid 0 is refused too.
TEST(IdeConsoleCaptureAncestry, StableAncestorNeedsBothExactInstances) {
  ScopedChild child({"sleep", "30"});
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const std::string child_id = own_id(child.pid());
  const std::string self_id = own_id(::getpid());
  EXPECT_EQ(*ide_capture_writer_is_stable_ancestor(pid, child_id, self, self_id), true);
  EXPECT_EQ(*ide_capture_writer_is_stable_ancestor(self, self_id, pid, child_id), false);
  EXPECT_EQ(*ide_capture_writer_is_stable_ancestor(pid, child_id, pid, child_id), false);
  EXPECT_EQ(*ide_capture_writer_is_stable_ancestor(pid, child_id, self, child_id), false);
  EXPECT_EQ(*ide_capture_writer_is_stable_ancestor(0, child_id, self, self_id), false);
}

// A fake Studio of the project whose console (stdout) is the reserved capture file and whose
// child stands in for the server it launched.
class StudioWithCapture {
 public:
  StudioWithCapture() {
    root_ = studio_.project("pc");
    auto reserved = logs::reserve_app_owned_server_log(root_, "Server");
    EXPECT_TRUE(reserved) << reserved.error().text();
    capture_ = reserved->path;
  }
  ~StudioWithCapture() {
    // studio_pid_ stays -1 until a spawn succeeds. The check matters because kill with pid -1
    // signals every process the user may signal.
    if (studio_pid_ > 0) {
      ::kill(studio_pid_, SIGKILL);
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
    }
  }

  // Starts the Studio; with `console` its stdout is the capture, else /dev/null.
  void start(bool console) {
    // There is no O_CREAT, as the open relies on the file reserved in the constructor. This
    // descriptor is closed when start() returns, which leaves the Studio's stdout as the open
    // writer; if the test process kept it, the capture would have two writers and be refused as
    // shared.
    platform::UniqueFd out(console ? ::open(capture_.c_str(), O_WRONLY | O_CLOEXEC) : -1);
    platform::SpawnRequest request;
    request.program = studio_.idea().string();
    request.argv = {studio_.idea().string(), root_.string()};
    request.env = platform::current_environment();
    request.env.push_back("FAKE_CHILD=sleep 60");
    request.out = console ? platform::Stdio::from_fd(out.get()) : platform::Stdio::null();
    auto spawned = platform::spawn(request);
    ASSERT_TRUE(spawned) << spawned.error().text();
    child_ = std::move(*spawned);
    studio_pid_ = child_.pid;
    // The child appears some time after the Studio itself. Waiting here lets a test call
    // server_pid() straight away and get a real pid instead of 0.
    ASSERT_TRUE(testing::eventually([&] { return server_pid() != 0; }));
  }

  // What the scan and the probe say of the Studio now, for a failure's message: seen once, this
  // writer was taken for no Studio of the project, and what differed was not kept.
  std::string studio_evidence(const ide::native_studio::Probe& probe) const {
    const auto pid = static_cast<std::uint32_t>(studio_pid_);
    std::string said = "Studio pid " + std::to_string(pid) + ": ";
    const auto stable = process_scan::find_stable_process_row_runtime_with(pid);
    if (!stable) return said + "scan failed: " + stable.error().text();
    if (!*stable) return said + "no stable row in the scan";
    const auto& row = (*stable)->row;
    said += "row start " + (row.start_time_ms ? std::to_string(*row.start_time_ms) : std::string("none")) + " ms, executable " + row.executable + ", command " +
            row.command;
    const auto proof = probe(pid, row.executable, row.command);
    said += proof ? ", proof start " + std::to_string(proof->process_start_time_ms) + " ms" : ", no proof";
    const auto studio = process_scan::find_exact_project_studio_runtime(root_, pid, probe);
    said += studio ? (*studio ? ", the project's Studio" : ", not the project's Studio") : ", classification failed";
    return said;
  }

  // The Studio's spawned child, found by its parent pid.
  std::uint32_t server_pid() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = platform::read_proc_stat(std::stoi(name));
      // A process can exit between the directory listing and this read, so a failed or empty stat
      // is skipped. The name check also passes over a forked child that has not yet run exec and
      // still bears its parent's name.
      if (stat && *stat && (*stat)->ppid == studio_pid_ && (*stat)->comm == "sleep") {
        return static_cast<std::uint32_t>((*stat)->pid);
      }
    }
    return 0;
  }

  testing::FakeStudio studio_;
  fs::path root_;
  fs::path capture_;
  platform::SpawnedChild child_;
  pid_t studio_pid_ = -1;
};

TEST(IdeConsoleCaptureWriter, ProvesTheProjectStudioThatLaunchedTheServer) {
  StudioWithCapture fixture;
  fixture.start(true);
  const std::uint32_t server = fixture.server_pid();
  const std::string server_id = own_id(static_cast<pid_t>(server));
  const auto studio_pid = static_cast<std::uint32_t>(fixture.studio_pid_);
  const auto probe = fixture.studio_.probe();

  const auto writer =
      resolve_exact_project_studio_capture_writer(fixture.root_, server, server_id, fixture.capture_, probe);
  ASSERT_TRUE(writer) << writer.error().text();
  ASSERT_TRUE(*writer);
  EXPECT_EQ((*writer)->studio_pid, studio_pid);
  EXPECT_EQ((*writer)->studio_instance_id, own_id(fixture.studio_pid_));

  EXPECT_EQ(*ide_console_capture_writer_still_matches(fixture.root_, studio_pid, (*writer)->studio_instance_id, server,
                                                      server_id, probe),
            true);
  const auto ancestor = exact_project_studio_ancestor(
      fixture.root_, process_scan::ConfiguredServerRuntimeProcess{server, server_id, "", std::nullopt}, probe);
  ASSERT_TRUE(ancestor) << ancestor.error().text();
  EXPECT_EQ(*ancestor, (StudioAncestor{studio_pid, (*writer)->studio_instance_id}));

  // Without the Studio probe the writer is no Studio at all.
  EXPECT_EQ(
      outcome_text(resolve_exact_project_studio_capture_writer(fixture.root_, server, server_id, fixture.capture_, {})),
      "unbound_log_source: IDE console capture writer is not the exact project Studio");
  // A missing Studio is an ordinary empty result here, while the capture resolver above treats it
  // as an error, because there a writer was found that could not be identified.
  const auto none = exact_project_studio_ancestor(
      fixture.root_, process_scan::ConfiguredServerRuntimeProcess{server, server_id, "", std::nullopt}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(
      outcome_text(exact_project_studio_ancestor(
          fixture.root_, process_scan::ConfiguredServerRuntimeProcess{server, std::nullopt, "", std::nullopt}, probe)),
      "unavailable_process_start_identity: exact server process start identity is unavailable");
}

TEST(IdeConsoleCaptureWriter, RefusesWritersThatAreNotTheLaunchingStudio) {
  StudioWithCapture fixture;
  fixture.start(true);
  const auto probe = fixture.studio_.probe();
  // A server that the Studio did not launch.
  ScopedChild stranger({"sleep", "30"});
  // The sleep process is a child of the test process. The capture still has its one writer and the
  // Studio is recognised, so the refusal comes from the ancestry check.
  const std::string refused = outcome_text(resolve_exact_project_studio_capture_writer(
      fixture.root_, static_cast<std::uint32_t>(stranger.pid()), own_id(stranger.pid()), fixture.capture_, probe));
  EXPECT_EQ(refused, "unbound_log_source: exact project Studio writer is not an ancestor of the selected server")
      << fixture.studio_evidence(probe);

  // A second writer shares the capture.
  const std::uint32_t server = fixture.server_pid();
  // The test process becomes the second writer. It opens the file after the stranger check, which
  // needs a single writer, and holds the descriptor to the end of the test so the lookup can see
  // it.
  platform::UniqueFd second(::open(fixture.capture_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  EXPECT_EQ(outcome_text(resolve_exact_project_studio_capture_writer(
                fixture.root_, server, own_id(static_cast<pid_t>(server)), fixture.capture_, probe)),
            "shared_log_source: IDE console capture writer ownership is not exclusive");
}

TEST(IdeConsoleCaptureWriter, AnUnwrittenCaptureIsInactiveAfterFiveSeconds) {
  StudioWithCapture fixture;
  fixture.start(false);
  const std::uint32_t server = fixture.server_pid();
  const auto writer = resolve_exact_project_studio_capture_writer(
      fixture.root_, server, own_id(static_cast<pid_t>(server)), fixture.capture_, fixture.studio_.probe());
  ASSERT_TRUE(writer) << writer.error().text();
  // A capture nobody writes is a success with no writer, distinct from the errors for a wrong or
  // shared writer.
  EXPECT_EQ(*writer, std::nullopt);
}

}  // namespace
}  // namespace velmora::server_log_stream
