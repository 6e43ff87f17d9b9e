// Fixtures made with the engine's own code.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "digest/sha256.hpp"
#include "logs/app_owned_log.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac::testing {

ReservedServerLog reserveServerLog(const std::filesystem::path& projectRoot, const std::string& applicationName) {
  auto reserved = logs::reserve_app_owned_server_log(projectRoot, applicationName);
  if (!reserved) {
    ADD_FAILURE() << reserved.error().text();
    return {};
  }
  return {reserved->launch_id, reserved->path};
}

std::filesystem::path signedBundleOfThisTest(const std::filesystem::path& root) {
  const std::filesystem::path contents = root / "Velmora.app/Contents";
  const std::filesystem::path executable = contents / "MacOS/VelmoraMac";
  std::filesystem::create_directories(executable.parent_path());
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), executable);
  writeFile(contents / "Info.json",
            R"({"CFBundleIdentifier": "com.dunmere.velmora", "CFBundleExecutable": "VelmoraMac", )"
            R"("VelmoraStableDistributionBuild": true})");
  const std::filesystem::path helper = contents / "Helpers/VelmoraHelper.app/Contents/MacOS/Velmora";
  std::filesystem::create_directories(helper.parent_path());
  std::filesystem::create_symlink(engineBinary(), helper);
  const std::filesystem::path manifest = contents / "CodeSignature/manifest.json";
  const std::string sha = digest::sha256_hex(readFile(executable));
  writeFile(manifest, R"({"executables": {"MacOS/VelmoraMac": ")" + sha + R"("}})");
  ::chmod(manifest.c_str(), 0644);
  // The engine's own seal of the running parent.
  writeFile(contents / "_CodeSignature/CodeResources.json", R"({"executable_sha256": ")" + sha + R"("})");
  return executable;
}

LoggedRun runAsTheSignedApp(const std::filesystem::path& dir, const std::string& filter, const std::string& marker,
                            int limitSeconds, const std::vector<std::string>& launcher) {
  platform::SpawnRequest request;
  const auto app = signedBundleOfThisTest(dir / "bundle").string();
  request.argv = launcher;
  request.argv.insert(request.argv.end(), {app, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter});
  request.program = request.argv.front();
  request.env = platform::current_environment();
  request.env.push_back(marker + "=1");
  return runLogged(std::move(request), dir / "run.log", limitSeconds);
}

}  // namespace velmora::mac::testing
