// Fixtures made with the engine's own code.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digest/sha256.hpp"
#include "logs/app_owned_log.hpp"
#include "platform/proc_stat.hpp"
#include "preferences/appearance_preferences.hpp"
#include "support/build_project_fixture.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac::testing {

// A failed reservation is recorded as a non-fatal test failure and an empty value is returned, so
// the calling test goes on running and must cope with the empty path.
ReservedServerLog reserveServerLog(const std::filesystem::path& projectRoot, const std::string& applicationName) {
  auto reserved = logs::reserve_app_owned_server_log(projectRoot, applicationName);
  if (!reserved) {
    ADD_FAILURE() << reserved.error().text();
    return {};
  }
  return {reserved->launch_id, reserved->path};
}

// Lays out an app bundle around a copy of the running test binary. `root` must not hold an earlier
// bundle: copying the file and making the link both throw when their target exists.
std::filesystem::path signedBundleOfThisTest(const std::filesystem::path& root) {
  const std::filesystem::path contents = root / "Velmora.app/Contents";
  const std::filesystem::path executable = contents / "MacOS/VelmoraMac";
  std::filesystem::create_directories(executable.parent_path());
  // A real copy, not a link: /proc/self/exe of the started process resolves links, and has to lead
  // into the bundle.
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), executable);
  writeFile(contents / "Info.json",
            R"({"CFBundleIdentifier": "com.dunmere.velmora", "CFBundleExecutable": "VelmoraMac", )"
            R"("VelmoraStableDistributionBuild": true})");
  const std::filesystem::path helper = contents / "Helpers/VelmoraHelper.app/Contents/MacOS/Velmora";
  std::filesystem::create_directories(helper.parent_path());
  std::filesystem::create_symlink(engineBinary(), helper);
  const std::filesystem::path manifest = contents / "CodeSignature/manifest.json";
  // Taken from the copy and written to both the manifest and the seal. Changing the executable
  // afterwards would leave both with a stale digest.
  const std::string sha = digest::sha256_hex(readFile(executable));
  writeFile(manifest, R"({"executables": {"MacOS/VelmoraMac": ")" + sha + R"("}})");
  ::chmod(manifest.c_str(), 0644);
  // The engine's own seal of the running parent.
  writeFile(contents / "_CodeSignature/CodeResources.json", R"({"executable_sha256": ")" + sha + R"("})");
  return executable;
}

// Disabled tests are included, so a test meant to run only inside the bundle can be named
// DISABLED_ and still be picked by `filter`.
LoggedRun runAsTheSignedApp(const std::filesystem::path& dir, const std::string& filter, const std::string& marker,
                            int limitSeconds, const std::vector<std::string>& launcher) {
  return runThisBinaryAsTheSignedApp(dir, {"--gtest_also_run_disabled_tests", "--gtest_filter=" + filter}, marker,
                                     limitSeconds, launcher);
}

LoggedRun runThisBinaryAsTheSignedApp(const std::filesystem::path& dir, const std::vector<std::string>& arguments,
                                      const std::string& marker, int limitSeconds,
                                      const std::vector<std::string>& launcher) {
  platform::SpawnRequest request;
  // The bundle is built anew under `dir`, so each run needs a directory of its own.
  const auto app = signedBundleOfThisTest(dir / "bundle").string();
  request.argv = launcher;
  request.argv.push_back(app);
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  // Chosen after the app was appended, so an empty launcher is fine: the app itself is then the
  // program. With privateNamespacesLauncher() the program is /usr/bin/unshare and the app one of
  // its arguments.
  request.program = request.argv.front();
  request.env = platform::current_environment();
  request.env.push_back(marker + "=1");
  return runLogged(std::move(request), dir / "run.log", limitSeconds);
}

// The home folder comes from the password database for the effective user, not from HOME, with
// /root as the fallback when there is no entry.
std::vector<std::string> privateNamespacesLauncher() {
  const passwd* account = ::getpwuid(::geteuid());
  const std::string home = account ? account->pw_dir : "/root";
  // After `sh -c` and its script, the next argument becomes $0, here the home folder; the app and
  // arguments appended later become "$@". The empty tmpfs hides the home folder inside the new
  // mount namespace only. A failed mount exits with 125, and exec puts the app in the shell's
  // place, so its exit status is passed on. --mount-proc gives /proc the view of the new process
  // namespace.
  return {"/usr/bin/unshare", "-m", "--pid", "--fork", "--mount-proc", "sh", "-c",
          "mount -t tmpfs -o mode=0700 tmpfs \"$0\" || exit 125; exec \"$@\"", home};
}

std::filesystem::path writeFakeGwbBuildProject(const std::filesystem::path& root) {
  velmora::testing::write_build_project(root);
  std::filesystem::copy_file(fakeGwbPath(), root / "gwb");
  // Replaces the copied mode with 0700, so the wrapper can be executed whatever mode the source
  // had.
  std::filesystem::permissions(root / "gwb", std::filesystem::perms::owner_all);
  writeFile(root / ".idea/settings/system/log/idea.log",
            "2026-03-01 10:00:05,000 [ 1000]   INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED "
            "(BUILD PROCESS); errors: 0\n");
  writeFile(root / "fake-gwb.conf", "GCLASSES='a.gs'\n");
  return root;
}

// The preferences lie below `home` and the environment is a fixed list, so neither the user's own
// settings nor variables of the test run reach the store this way.
AppStoreDependencies sealedAppStoreDependencies(MainActor& actor, const std::filesystem::path& home) {
  AppStoreDependencies d;
  d.actor = &actor;
  d.userDefaults = std::make_shared<UserDefaults>(home / "Library/Preferences/com.dunmere.velmora.json");
  d.userDefaults->set("usesBuildAcceleratorByDefault.v1", false);
  d.localWorkspaceMode = true;
  d.bundle = AppBundle::forExecutable(std::filesystem::read_symlink("/proc/self/exe").string());
  d.environment = {{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}};
  d.processName = "VelmoraMac";
  d.homeDirectory = home.string();
  d.currentDirectory = home.string();
  return d;
}

// Unlike sealedAppStoreDependencies, the environment holds HOME alone, without a PATH.
StoreHost sealedAppStoreHost(MainActor& actor, const std::filesystem::path& home) {
  StoreHost host;
  host.actor = &actor;
  host.userDefaults = std::make_shared<UserDefaults>(home / "Library/Preferences/com.dunmere.velmora.json");
  host.userDefaults->set("usesBuildAcceleratorByDefault.v1", false);
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  // An unset variable is treated as empty text; a value that names no mode leaves the stored
  // preference as it was.
  if (const auto mode = applicationAppearanceModeFromRawValue(appearance ? appearance : ""))
    ApplicationAppearancePreference::persist(*mode, *host.userDefaults);
  host.bundle = AppBundle::forExecutable(std::filesystem::read_symlink("/proc/self/exe").string());
  host.environment = {{"HOME", home.string()}};
  host.processName = "VelmoraMac";
  host.homeDirectory = home.string();
  host.currentDirectory = home.string();
  return host;
}

// Builds the entry by encoding a snapshot and decoding it with the app's own decoder, so the
// decoder's checks apply. A rejected snapshot, or one without exactly one entry, gives nullopt.
std::optional<IdeDiscoveryEntry> discoveredProject(const std::string& id, const std::filesystem::path& root) {
  DiscoveryEntryJSON project;
  project.id = id;
  project.root = root.string();
  const auto snapshot = IdeDiscoverySnapshot::decode(discoverySnapshotJSON({discoveryEntryJSON(project)}));
  if (!snapshot || snapshot->entries.size() != 1) return std::nullopt;
  return snapshot->entries.front();
}

bool processEnded(std::uint32_t pid) {
  const auto stat = platform::read_proc_stat(static_cast<pid_t>(pid));
  // The order matters: the outer result is tested before the inner value is read. A failed read
  // and a missing record both count as ended.
  return !stat || !*stat || (*stat)->has_ended();
}

}  // namespace velmora::mac::testing
