/*
 * Builds throwaway fixtures (directories, environment values, project trees, recorded runs) and
 * starts and reaps real child processes around them. Long-lived children belong to objects whose
 * destructors signal and then wait for them, while one-shot commands go through runLogged, which
 * sends output to a log file and reads it back. The screen helpers build on that: a VirtualScreen
 * must exist first, because its display string goes into the environment of the run or window
 * manager that uses it. The last two functions hand work from the test's thread to an actor and
 * block until it has run.
 */
#include "support/mac_test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "loopback_ports.hpp"

namespace velmora::mac::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the pattern has to be a mutable string; afterwards it
  // holds the real directory name.
  std::string pattern = (fs::temp_directory_path() / "velmora-mac-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  // Symbolic links in the temporary path are resolved, so path() compares equal to what a process
  // reports as its resolved location.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change because setenv may invalidate the pointer getenv
  // returned. An unset variable leaves old_ empty, which differs from one set to an empty string,
  // and the destructor unsets or restores accordingly.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string helperPath(const std::string& name) { return std::string(VELMORA_TEST_HELPER_DIR) + "/" + name; }
std::string engineBinary() { return VELMORA_ENGINE_BINARY; }

std::string macBundleDir() { return VELMORA_MAC_BUNDLE_DIR; }

std::string fakeGwbPath() { return VELMORA_FAKE_GWB; }
std::string fakeEngine() { return helperPath("fake_engine"); }

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // a caller starts a process that reads it. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path makeProject(const fs::path& root, const std::string& vmParameters) {
  writeFile(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  // vmParameters goes into the XML attribute unchanged, so quotes, ampersands and angle brackets
  // must already be escaped by the caller.
  writeFile(root / ".idea/workspace.xml",
            R"(<project version="4"><component name="RunManager">)"
            R"(<configuration name="Server" type="Application" factoryName="Application">)"
            R"(<option name="MAIN_CLASS_NAME" value=")" +
                kServerMain + R"("/><option name="VM_PARAMETERS" value=")" + vmParameters +
                R"("/></configuration></component></project>)");
  return root;
}

std::string recordedRun(const fs::path& dir, const std::string& report, const std::string& stderrBytes,
                        const std::vector<std::size_t>& chunks, int status) {
  writeFile(dir / "stdout", report);
  writeFile(dir / "stderr", stderrBytes);
  std::string sizes;
  // Sizes are joined with commas: {3, 5} becomes "3,5", and no chunks leaves an empty file.
  for (const auto size : chunks) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
  writeFile(dir / "chunks", sizes);
  writeFile(dir / "status", std::to_string(status));
  return "replay:" + dir.string();
}

bool zipFolder(const fs::path& folder, const fs::path& archive) {
  platform::SpawnRequest request;
  request.program = "/usr/bin/zip";
  // The archive path is made absolute because zip runs in the folder's parent. From there the bare
  // folder name becomes the first component of each entry.
  request.argv = {"zip", "-q", "-r", fs::absolute(archive).string(), folder.filename().string()};
  request.env = platform::current_environment();
  request.cwd = folder.parent_path();
  const auto log = fs::path(archive).concat(".log");
  const bool zipped = runLogged(std::move(request), log, 60).exitedZero;
  fs::remove(log);
  return zipped && fs::exists(archive);
}

std::uint16_t freeLoopbackPort() { return velmora::testing::free_loopback_port(); }

std::uint16_t freeLoopbackPortPair() { return velmora::testing::free_loopback_port_pair(); }

fs::path makeFakeJdk(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::copy_file(helperPath("fake_process"), root / "bin/java", fs::copy_options::overwrite_existing);
  return root / "bin/java";
}

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> argv, std::vector<std::string> extraEnv,
                           const std::optional<fs::path>& log) {
  platform::SpawnRequest request;
  request.program = program;
  request.argv = std::move(argv);
  request.env = platform::current_environment();
  for (auto& e : extraEnv) request.env.push_back(std::move(e));
  // A test that crashes must not leave its fake behind, holding the test's output open.
  request.env.push_back("FAKE_DIE_WITH_PARENT=1");
  request.err = platform::Stdio::inherit();
  // Declared outside the branch so the log descriptor is still open when spawn uses it below.
  platform::UniqueFd out;
  if (log) {
    out.reset(::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    request.out = platform::Stdio::from_fd(out.get());
  }
  auto spawned = platform::spawn(request);
  if (!spawned) {
    ADD_FAILURE() << spawned.error().text();
    return;
  }
  child_ = std::move(*spawned);
  // With a log there is no report line to read here, so the caller needs its own sign of
  // readiness: startFakeServer tries the port, startWindowManager looks for a file.
  if (log) return;
  // Its first report line says it is set up.
  pollfd fd{child_.stdout_pipe.get(), POLLIN, 0};
  ::poll(&fd, 1, 10000);
  // The bytes are discarded; their arrival is the signal.
  char buffer[256];
  [[maybe_unused]] auto n = ::read(child_.stdout_pipe.get(), buffer, sizeof buffer);
}

// Safe to repeat: pid becomes 0 after reaping, so the destructor does nothing after an explicit
// call. Waiting through the pidfd names this very child rather than a number that could be reused.
void ChildProcess::end() {
  if (child_.pid <= 0) return;
  ::kill(child_.pid, SIGKILL);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
  child_.pid = 0;
}

std::unique_ptr<ChildProcess> startFakeServer(const fs::path& java, const fs::path& root, std::uint16_t port,
                                              const std::vector<std::string>& extraArguments,
                                              const std::optional<fs::path>& log) {
  std::vector<std::string> argv{java.string(), "-Dgw.port=" + std::to_string(port), "-Dgw.pc.env=local",
                                "-Dgw.devroot.dir=" + root.string()};
  // Extra arguments go before the main class, where java expects its own options.
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  argv.push_back(kServerMain);
  std::vector<std::string> env{"FAKE_LISTEN=127.0.0.1:" + std::to_string(port)};
  if (log) env.emplace_back("FAKE_SERVER=ready");
  auto server = std::make_unique<ChildProcess>(java.string(), std::move(argv), std::move(env), log);
  if (!log) return server;
  // Wait until the UI port answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // When ten seconds pass without an answer the loop just ends and the server object is still
  // returned.
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try uses a new socket, since the state of one whose connect failed is not dependable.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (answered) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server;
}

// A log that can't be opened or a failed spawn returns the default result: not ended, not zero, no
// output.
LoggedRun runLogged(platform::SpawnRequest request, const fs::path& log, int limitSeconds) {
  LoggedRun run;
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) return run;
  request.out = platform::Stdio::from_fd(logFd);
  request.err = platform::Stdio::from_fd(logFd);
  // The group lets the kill below, with its negative pid, reach the program's own children as
  // well.
  request.new_process_group = true;
  auto child = platform::spawn(request);
  ::close(logFd);
  if (!child) return run;
  // A pidfd becomes readable when its process ends, so poll serves as a wait with a time limit.
  pollfd fd{child->pidfd.get(), POLLIN, 0};
  run.ended = ::poll(&fd, 1, limitSeconds * 1000) > 0;
  if (!run.ended) ::kill(-child->pid, SIGKILL);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd.get()), &info, WEXITED);
  // For a child killed by a signal si_status holds the signal number, so si_code has to show a
  // normal exit first.
  run.exitedZero = run.ended && info.si_code == CLD_EXITED && info.si_status == 0;
  // The log is opened for appending, so the output includes whatever an earlier run left in the
  // same file.
  run.output = readFile(log);
  return run;
}

std::vector<std::string> privateProcessSpaceLauncher() {
  // A new pid namespace applies to children of unshare, not to unshare itself, hence --fork. The
  // command to run is appended after these words.
  return {"/usr/bin/unshare", "-m", "--pid", "--fork", "--mount-proc"};
}

std::unique_ptr<ChildProcess> startWindowManager(const std::string& display, const fs::path& dir) {
  // openbox runs the touch command at startup, and this file's appearance is the signal waited
  // for. A file left by an earlier run in the same dir would end the wait at once, so each start
  // needs a fresh dir.
  const auto ready = dir / "openbox-ready";
  std::vector<std::string> env{"HOME=" + dir.string()};
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  auto manager = std::make_unique<ChildProcess>(
      "/usr/bin/openbox", std::vector<std::string>{"openbox", "--sm-disable", "--startup", "/usr/bin/touch " + ready.string()},
      env, dir / "openbox.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(ready)) {
    // Returning here destroys manager, which kills and reaps openbox.
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return manager;
}

VirtualScreen::VirtualScreen(const std::string& size) {
  platform::SpawnRequest request;
  request.program = "/usr/bin/Xvfb";
  // Descriptor 1 is the pipe read below, and the suffix sets the colour depth: "1600x1000" becomes
  // "1600x1000x24".
  request.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", size + "x24"};
  request.env = platform::current_environment();
  request.err = platform::Stdio::null();
  auto spawned = platform::spawn(request);
  if (!spawned) {
    ADD_FAILURE() << spawned.error().text();
    return;
  }
  child_ = std::move(*spawned);
  std::string said;
  char byte = 0;
  pollfd fd{child_.stdout_pipe.get(), POLLIN, 0};
  // Reads one byte at a time up to the newline; the 20 seconds limit each wait for a byte, not the
  // whole line. "99\n" gives the display ":99", while an end or timeout before the newline leaves
  // it empty.
  while (said.find('\n') == std::string::npos && ::poll(&fd, 1, 20000) > 0 &&
         ::read(child_.stdout_pipe.get(), &byte, 1) == 1)
    said.push_back(byte);
  if (said.find('\n') != std::string::npos) display_ = ":" + said.substr(0, said.find('\n'));
}

VirtualScreen::~VirtualScreen() {
  if (child_.pid <= 0) return;
  ::kill(child_.pid, SIGTERM);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_.pidfd.get()), &info, WEXITED);
}

LoggedRun runLoggedOnScreen(platform::SpawnRequest request, const std::string& size, const fs::path& log,
                            int limitSeconds) {
  // Lives until the function returns, so the display outlasts the run.
  const VirtualScreen screen(size);
  if (screen.display().empty()) return {false, false, "the virtual display (Xvfb, " + size + ") did not start"};
  // An inherited XAUTHORITY would describe some other display, so it is dropped along with the old
  // DISPLAY.
  std::erase_if(request.env, [](const std::string& variable) {
    return variable.starts_with("DISPLAY=") || variable.starts_with("XAUTHORITY=");
  });
  request.env.push_back("DISPLAY=" + screen.display());
  return runLogged(std::move(request), log, limitSeconds);
}

LoggedRun runThisTestOnScreen(const VirtualScreen& screen, const std::string& filter,
                              const std::vector<std::string>& extraEnv, const fs::path& log, int limitSeconds,
                              const std::vector<std::string>& launcher) {
  platform::SpawnRequest request;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  request.argv = launcher;
  request.argv.insert(request.argv.end(), {self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter});
  // The first word is the launcher's program when one is given, otherwise this binary, so a
  // launcher has to begin with a path that can be executed.
  request.program = request.argv.front();
  for (auto& variable : platform::current_environment())
    if (!variable.starts_with("QT_QPA_PLATFORM=") && !variable.starts_with("QT_SCALE_FACTOR=") &&
        !variable.starts_with("DISPLAY="))
      request.env.push_back(variable);
  request.env.push_back("QT_QPA_PLATFORM=xcb");
  request.env.push_back("DISPLAY=" + screen.display());
  request.env.insert(request.env.end(), extraEnv.begin(), extraEnv.end());
  return runLogged(std::move(request), log, limitSeconds);
}

// The lambda refers to locals of this call, which the wait keeps alive until the work is done.
// Calling it from the actor's own thread would block the thread that has to run the work.
void onActor(MainActor& actor, const std::function<void()>& work) {
  std::promise<void> done;
  actor.post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

bool waitOnActor(MainActor& actor, const std::function<bool()>& condition, std::chrono::milliseconds limit,
                 std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the clock is checked, so even a zero limit gets one try.
  // Sleeping happens on the calling thread, which leaves the actor free to make progress between
  // tries.
  for (;;) {
    bool met = false;
    onActor(actor, [&] { met = condition(); });
    if (met) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace velmora::mac::testing
