// The main of every test program: each run gets a home of its own, a fresh temporary directory
// removed afterwards, so no test reaches the real home through HOME or the XDG folders, whatever
// it forgets to set (CTest runs every test case as a run of its own). A test that needs a
// particular home still sets one; a test program that a test runs as its child keeps the
// temporary home it inherits, so both see the same files.

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

// Read by LeakSanitizer in sanitized builds. Fontconfig, which the Qt tests load, keeps what it
// allocates for its configuration until exit on purpose, and so does libdbus for the session bus
// connection Qt opens on a display (its buffers go only with dbus_shutdown, which Qt never calls).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace {
constexpr const char* kNestedMarker = "VELMORA_TEST_PROGRAM_HOME";

// Broker sockets live in the fixed per-account folder /tmp/vljps-<uid>, named after the project
// root, so every test project leaves one behind there. Where the program may (as root), it gives
// itself and its children a private empty folder in that place, which goes with the program; a
// broker that the account runs meanwhile keeps its own. Elsewhere the folder is shared as it is.
void privatise_broker_socket_folder() {
  const std::string folder = "/tmp/vljps-" + std::to_string(::geteuid());
  if (::unshare(CLONE_NEWNS) != 0) return;
  // Mounts made here must not reach the rest of the machine; the machine's still reach in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return;
  ::mkdir(folder.c_str(), 0700);
  (void)::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700");
}
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::filesystem::path temporary_root = std::filesystem::temp_directory_path();
  // Only a test program started by another one (which set the marker) keeps the temporary home
  // it inherits; a suite started from a shell whose HOME happens to lie under the temporary
  // folder would otherwise have every test share that one home.
  const char* nested = ::getenv(kNestedMarker);
  if (const char* inherited = ::getenv("HOME"); nested != nullptr && inherited != nullptr && *inherited == '/') {
    const std::filesystem::path relative =
        std::filesystem::path(inherited).lexically_normal().lexically_relative(temporary_root);
    if (!relative.empty() && *relative.begin() != "..") return RUN_ALL_TESTS();
  }
  privatise_broker_socket_folder();
  std::string home = (temporary_root / "velmora-test-home-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) {
    ::perror("mkdtemp");
    return 1;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv(kNestedMarker, "1", 1);
  // Left unset, these follow HOME.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
  const int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
