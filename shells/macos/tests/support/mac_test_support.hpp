#pragma once
// What the app's tests share: temporary directories, the paths of the built engine and helper
// programs, and small fixture trees (a project the engine recognises, a JDK whose java is the
// fake_process helper).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.hpp"
#include "support/main_actor.hpp"

namespace velmora::mac::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope (restoring the old value).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string helperPath(const std::string& name);
std::string engineBinary();
// The built app bundle's folder.
std::string macBundleDir();
// The build tests' fake project wrapper (tests/helpers/fake_gwb.sh).
std::string fakeGwbPath();
std::string fakeEngine();
void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);

// A project root the engine recognises (modules/configuration/product.properties) with one
// Application "Server" running the server main class with these VM parameters.
std::filesystem::path makeProject(const std::filesystem::path& root, const std::string& vmParameters);
inline const std::string kServerMain = "com.zedorizid.commons.jetty.GWServerJettyServerMain";

// A recorded engine run in `dir` for the fake engine's replay mode: its report on standard output,
// its standard error written in chunks of these sizes, its exit status. Returns the action that
// plays it ("replay:DIR").
std::string recordedRun(const std::filesystem::path& dir, const std::string& report,
                        const std::string& stderrBytes = "", const std::vector<std::size_t>& chunks = {},
                        int status = 0);

// `folder` packed into the ZIP archive `archive` by Info-ZIP's zip, its entries named from the
// folder's own name down (as a user's archive of a project is); false when zip did not succeed.
bool zipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive);

// A 127.0.0.1 port for a fake server, free a moment ago and reserved for this program against
// every other test program running at once.
std::uint16_t freeLoopbackPort();
// Such a port whose port below (a server's stop port) is free and reserved too.
std::uint16_t freeLoopbackPortPair();

// A temporary JDK folder whose bin/java is a copy of the fake_process helper; returns that java.
std::filesystem::path makeFakeJdk(const std::filesystem::path& root);

// A child started from a program of our choice with any argv and our environment plus `extraEnv`,
// killed and reaped at the end. With `log` its standard output goes to that file (appending);
// otherwise the start waits for its first report line.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, std::vector<std::string> argv, std::vector<std::string> extraEnv,
               const std::optional<std::filesystem::path>& log = std::nullopt);
  ~ChildProcess() { end(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid); }
  // Kills and reaps the child.
  void end();

 private:
  platform::SpawnedChild child_;
};

// A fake Zedorizid server of `root`: the fake JDK's java with the server main class, -Dgw.port,
// -Dgw.pc.env=local and -Dgw.devroot.dir (then `extraArguments`), listening on 127.0.0.1:`port`. With a `log` it plays
// a server that becomes ready (FAKE_SERVER=ready, its log that file) and the start waits until the
// port answers.
std::unique_ptr<ChildProcess> startFakeServer(const std::filesystem::path& java, const std::filesystem::path& root,
                                              std::uint16_t port, const std::vector<std::string>& extraArguments = {},
                                              const std::optional<std::filesystem::path>& log = std::nullopt);

// A per-launch server log of the project's Application reserved as the launcher reserves one
// (through the engine's own code, so only the contract tests have it): the launch id and the empty
// file.
struct ReservedServerLog {
  std::string launchID;
  std::filesystem::path path;
};
ReservedServerLog reserveServerLog(const std::filesystem::path& projectRoot, const std::string& applicationName);

// This test binary as the executable of a signed app bundle under `root` (the stable flag, a
// manifest and the engine's seal with its SHA-256, the engine at its helper path): the engine binds
// a server launch to the app's lifecycle session only for such a parent. Returns the executable;
// it runs this binary's tests (also in the contract and view test binaries, which link the engine).
std::filesystem::path signedBundleOfThisTest(const std::filesystem::path& root);

// Runs `request` in a process group of its own with standard output and error appended to `log`,
// and waits up to `limitSeconds`; past it the whole group is killed. `ended` is false when it
// did not start or was killed.
struct LoggedRun {
  bool ended = false;
  bool exitedZero = false;
  std::string output;
};
LoggedRun runLogged(platform::SpawnRequest request, const std::filesystem::path& log, int limitSeconds);
// The tests of `filter` (disabled ones too) run by this binary as the signed app of a bundle under
// `dir`, with `marker`=1 in their environment; the `launcher` words (a program and its arguments)
// come first when given.
LoggedRun runAsTheSignedApp(const std::filesystem::path& dir, const std::string& filter, const std::string& marker,
                            int limitSeconds, const std::vector<std::string>& launcher = {});
// The same run with `arguments` in place of the test filter (a benchmark's own words).
LoggedRun runThisBinaryAsTheSignedApp(const std::filesystem::path& dir, const std::vector<std::string>& arguments,
                                      const std::string& marker, int limitSeconds,
                                      const std::vector<std::string>& launcher = {});
// A launcher into pid and mount namespaces of its own with an empty tmpfs over the account's home:
// the engine sees only the run's own processes (never another test's builders), and the leases and
// receipts it keeps under the home never reach the real one.
std::vector<std::string> privateNamespacesLauncher();

// An X display of its own (Xvfb with one screen of `size`, such as "1600x1000"): the server picks a
// free number and says it on the descriptor it is given, so parallel tests never race for one.
// Ended with SIGTERM, so it removes its lock file and socket. `display()` is empty when it did
// not start.
class VirtualScreen {
 public:
  explicit VirtualScreen(const std::string& size);
  ~VirtualScreen();
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;
  const std::string& display() const { return display_; }

 private:
  platform::SpawnedChild child_;
  std::string display_;
};

// Runs `request` as runLogged does, on a VirtualScreen of `size` of its own (its DISPLAY replaces any
// in `request.env`). In place of `xvfb-run -a`: its choice of a display number races other runs
// started at the same moment, and after ten lost races it runs the program on a display it never
// started.
LoggedRun runLoggedOnScreen(platform::SpawnRequest request, const std::string& size, const std::filesystem::path& log,
                            int limitSeconds);

// A launcher into pid and mount namespaces of its own with /proc mounted afresh: the run sees only
// its own processes, as a test of the Codex router must (it lists every Codex process it can see).
std::vector<std::string> privateProcessSpaceLauncher();

// openbox managing `display` (an EWMH window manager, as the Codex routing tests need), started
// with its home and log in `dir`; returned once it runs, absent when it did not come up in 20 s.
std::unique_ptr<ChildProcess> startWindowManager(const std::string& display, const std::filesystem::path& dir);

// Runs the disabled test `filter` of this test binary on `screen` through Qt's X11 platform, with
// this process's environment (less its Qt platform, scale and display) and `extraEnv`; the
// `launcher` words (such as a session bus of its own) come first when given.
LoggedRun runThisTestOnScreen(const VirtualScreen& screen, const std::string& filter,
                              const std::vector<std::string>& extraEnv, const std::filesystem::path& log,
                              int limitSeconds, const std::vector<std::string>& launcher = {});

// A store on a thread actor, driven from the test's thread: `work` runs on the actor and is waited
// for; the condition is asked there every `interval` until it holds or `limit` passes.
void onActor(MainActor& actor, const std::function<void()>& work);
bool waitOnActor(MainActor& actor, const std::function<bool()>& condition, std::chrono::milliseconds limit,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(50));

}  // namespace velmora::mac::testing
