// The main of every test program: each run gets a home of its own, a fresh temporary directory
// removed afterwards, so no test reaches the real home through HOME or the XDG folders, whatever
// it forgets to set (CTest runs every test case as a run of its own). A test that needs a
// particular home still sets one; a test program that a test runs as its child keeps the
// temporary home it inherits, so both see the same files.
//
// A run that asks for it (VELMORA_TEST_PRIVATE_NAMESPACES set, as CTest does for the tests that
// start real JVMs) runs, where the program may (as root), in a pid and mount namespace of its own,
// with its own /proc, an empty tmpfs on /tmp and one on the account's home: its temporary home,
// its broker socket folder (/tmp/vljps-<uid>) and the JVMs' performance-data folder
// (/tmp/hsperfdata_<user>) are its own, its process queries see its own processes only, and what
// it leaves behind, files or processes, goes when it ends. That is what lets tests that start JVMs
// run beside each other: a JVM locks the performance-data file named after its pid, and a JVM of
// another pid namespace with that pid would otherwise find it locked. Other runs keep the
// machine's view of processes (kernel threads, a parent that is no namespace's init), and only
// their broker socket folder is private where they may.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

// Read by LeakSanitizer in sanitized builds. Fontconfig, which the Qt tests load, keeps what it
// allocates for its configuration until exit on purpose, and so does libdbus for the session bus
// connection Qt opens on a display (its buffers go only with dbus_shutdown, which Qt never calls).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

// Read by AddressSanitizer in sanitized builds. GCC 12's runtime takes some dynamic TLS blocks for
// ones with a pre-2.25 glibc header and reads two words before them as a block's place and size;
// the leak check at exit then crashes its tracer now and then, after every test has passed. Not
// following __tls_get_addr avoids it.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {
namespace fs = std::filesystem;

constexpr const char* kNestedMarker = "VELMORA_TEST_PROGRAM_HOME";
constexpr const char* kNamespacesRequest = "VELMORA_TEST_PRIVATE_NAMESPACES";
// Set for the program run again inside its namespaces.
constexpr const char* kIsolatedMarker = "VELMORA_TEST_PROGRAM_ISOLATED";
// Signals that end a run from outside (CTest, a terminal, kill): passed on to the tests' process.
constexpr int kForwardedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

bool lies_under(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path relative = fs::weakly_canonical(path, ec).lexically_relative(fs::weakly_canonical(folder, ec));
  return !ec && !relative.empty() && *relative.begin() != "..";
}

// An empty private folder in place of a shared one, which goes with the mount namespace.
void mount_private_folder(const std::string& folder, const char* options) {
  ::mkdir(folder.c_str(), 0700);
  (void)::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options);
}

// Broker sockets live in the fixed per-account folder /tmp/vljps-<uid>, named after the project
// root, so every test project leaves one behind there; a broker that the account runs meanwhile
// keeps its own.
std::string broker_socket_folder() { return "/tmp/vljps-" + std::to_string(::geteuid()); }

// Without a pid namespace: only the broker socket folder is private.
void privatise_broker_socket_folder() {
  if (::unshare(CLONE_NEWNS) != 0) return;
  // Mounts made here must not reach the rest of the machine; the machine's still reach in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return;
  mount_private_folder(broker_socket_folder(), "mode=0700");
}

// The folders directly under /tmp that hold one of `trees`, each once; nothing when /tmp itself
// is one of them.
std::optional<std::vector<std::string>> tmp_folders_holding(const std::vector<fs::path>& trees) {
  std::vector<std::string> folders;
  std::error_code ec;
  for (const fs::path& tree : trees) {
    const fs::path relative = fs::weakly_canonical(tree, ec).lexically_relative(fs::weakly_canonical("/tmp", ec));
    if (ec || relative.empty() || *relative.begin() == "..") continue;
    if (relative == ".") return std::nullopt;
    const std::string top = relative.begin()->string();
    if (std::find(folders.begin(), folders.end(), top) == folders.end()) folders.push_back(top);
  }
  return folders;
}

// An empty tmpfs on /tmp, with the folders named bound back from the /tmp it covers. The JVMs'
// attach sockets (/tmp/.java_pid<pid>) are named after pids that every namespace hands out again,
// so a /tmp shared between namespaces lets one test's attach reach another test's JVM. False, with
// /tmp as it was, where a mount fails.
bool mount_private_tmp_keeping(const std::vector<std::string>& folders) {
  const int covered = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (covered < 0) return false;
  bool mounted = ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
  for (const std::string& folder : folders) {
    if (!mounted) break;
    const std::string source = "/proc/self/fd/" + std::to_string(covered) + "/" + folder;
    const std::string target = "/tmp/" + folder;
    mounted = ::mkdir(target.c_str(), 0700) == 0 &&
              ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    if (!mounted) (void)::umount2("/tmp", MNT_DETACH);
  }
  ::close(covered);
  return mounted;
}

// The mounts of the private namespace, made by its first process: /proc for its pids, a tmpfs on
// /tmp and one on the home the account database names, where Java and the engine's Builds write
// whatever HOME says. A folder under /tmp that holds this tree (its programs and fixtures) is bound
// back into the private /tmp; where that can't be done, the per-account folders of the broker
// sockets and the JVMs' performance data are made private instead.
void mount_private_folders() {
  (void)::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  std::error_code ec;
  const std::vector<fs::path> trees = {VELMORA_TEST_SOURCE_DIR, VELMORA_TEST_BINARY_DIR,
                                       fs::read_symlink("/proc/self/exe", ec), fs::current_path(ec)};
  const auto holds_a_tree = [&](const fs::path& folder) {
    for (const fs::path& tree : trees)
      if (tree == folder || lies_under(tree, folder)) return true;
    return false;
  };
  const passwd* entry = ::getpwuid(::geteuid());
  const std::string user = entry != nullptr ? entry->pw_name : "";
  const fs::path account_home = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
  if (!account_home.empty() && account_home.is_absolute() && account_home != "/" && !holds_a_tree(account_home))
    (void)::mount("tmpfs", account_home.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700");
  const auto kept = tmp_folders_holding(trees);
  if (!kept || !mount_private_tmp_keeping(*kept)) {
    mount_private_folder(broker_socket_folder(), "mode=0700");
    if (!user.empty()) mount_private_folder("/tmp/hsperfdata_" + user, "mode=0755");
    return;
  }
  ::mkdir(broker_socket_folder().c_str(), 0700);
  // A TMPDIR under /tmp names a folder the empty tmpfs lacks.
  if (const char* tmpdir = ::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir == '/' && lies_under(tmpdir, "/tmp"))
    fs::create_directories(tmpdir, ec);
}

volatile sig_atomic_t forward_to = 0;
extern "C" void forward_signal(int signal) {
  if (forward_to > 0) ::kill(forward_to, signal);
}
void forward_signals_to(pid_t pid) {
  forward_to = pid;
  struct sigaction action {};
  action.sa_handler = forward_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : kForwardedSignals) ::sigaction(signal, &action, nullptr);
}

// Ends this process as the tests' process ended: with its exit code, or by its signal (without a
// core file of its own).
[[noreturn]] void end_as(int status) {
  std::fflush(nullptr);
  if (WIFSIGNALED(status)) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(WTERMSIG(status), SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    ::raise(WTERMSIG(status));
    ::_exit(128 + WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Makes the pid and mount namespace and runs `command` (this program's own command line) again as
// its second process, which runs the tests: run afresh, so that nothing this process computed
// before main (a static holding getpid(), say) reaches the tests. The first process mounts, reaps
// every orphan handed to it, passes signals on and reports how the tests' process ended to this
// one, which ends the same way; when the first process ends, the kernel ends whatever else is left
// in the namespace. Returns at once where a namespace can't be made.
void isolate(char** command) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
    privatise_broker_socket_folder();
    return;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    ::perror("mount --make-rslave /");
    ::_exit(1);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::perror("pipe2");
    ::_exit(1);
  }
  std::fflush(nullptr);
  const pid_t init = ::fork();
  if (init < 0) {
    ::perror("fork");
    ::_exit(1);
  }
  if (init > 0) {
    ::close(report[1]);
    forward_signals_to(init);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    int tests_status = 0;
    ssize_t got = 0;
    do got = ::read(report[0], &tests_status, sizeof tests_status);
    while (got < 0 && errno == EINTR);
    end_as(got == sizeof tests_status ? tests_status : status);
  }

  // The namespace's first process. It goes with the process outside, whatever ends that (the
  // outside one holds the pipe's reading end until it ends; getppid() here says 0 either way).
  ::close(report[0]);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd outside_alive{report[1], 0, 0};
  if (::poll(&outside_alive, 1, 0) != 0) ::_exit(1);
  mount_private_folders();
  const pid_t tests = ::fork();
  if (tests < 0) {
    ::perror("fork");
    ::_exit(1);
  }
  if (tests == 0) {
    ::setenv(kIsolatedMarker, "1", 1);
    ::execv("/proc/self/exe", command);
    ::perror("execv");
    ::_exit(127);
  }
  forward_signals_to(tests);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == tests) {
      (void)!::write(report[1], &status, sizeof status);
      ::_exit(0);
    }
    if (ended < 0 && errno != EINTR) ::_exit(1);
  }
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> command(argv, argv + argc);
  command.push_back(nullptr);
  const bool isolated = ::getenv(kIsolatedMarker) != nullptr;
  const bool wants_namespaces = ::getenv(kNamespacesRequest) != nullptr;
  ::unsetenv(kIsolatedMarker);
  ::unsetenv(kNamespacesRequest);
  ::testing::InitGoogleTest(&argc, argv);
  const fs::path temporary_root = fs::temp_directory_path();
  // Only a test program started by another one (which set the marker) keeps the temporary home
  // it inherits; a suite started from a shell whose HOME happens to lie under the temporary
  // folder would otherwise have every test share that one home.
  const char* nested = ::getenv(kNestedMarker);
  if (const char* inherited = ::getenv("HOME"); nested != nullptr && inherited != nullptr && *inherited == '/') {
    const fs::path relative = fs::path(inherited).lexically_normal().lexically_relative(temporary_root);
    if (!relative.empty() && *relative.begin() != "..") return RUN_ALL_TESTS();
  }
  // Listing the tests (as the build does to discover them) starts none.
  if (wants_namespaces && !GTEST_FLAG_GET(list_tests)) {
    isolate(command.data());
  } else if (!isolated) {
    privatise_broker_socket_folder();
  }
  std::string home = (temporary_root / "velmora-test-home-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) {
    ::perror("mkdtemp");
    return 1;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv(kNestedMarker, "1", 1);
  // Left unset, these follow HOME.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
  // Mesa, which every X client under a virtual screen loads, finds its shader cache through the
  // account database rather than HOME when XDG_CACHE_HOME is unset: it is told the run's own.
  ::setenv("MESA_SHADER_CACHE_DIR", (home + "/.cache/mesa_shader_cache").c_str(), 1);
  const int status = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
