#pragma once
// A copy of the built app as a trusted production bundle for an account origin, for the runs that
// start the app as a user would: the built app's resources, the stable flag, the origin in
// Info.json, the given engine as its helper, and a root-owned manifest of the executable, the helper and Info.json (the signature
// stand-in), with the seals the engine checks of the app and of its helper bundle (without them
// the engine keeps this Mac's device identity from the app); and the copy running with its own
// HOME and the service's CA, ended as the desktop ends an app.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "platform/spawn.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac::testing {

inline std::filesystem::path productionBundle(const std::filesystem::path& root, const std::string& origin,
                                              const std::string& engine = engineBinary()) {
  namespace fs = std::filesystem;
  const fs::path contents = root / "Velmora.app/Contents";
  const fs::path executable = contents / "MacOS/VelmoraMac";
  fs::create_directories(executable.parent_path());
  fs::copy_file(macBundleDir() + "/Contents/MacOS/VelmoraMac", executable);
  // Its resources as shipped: the shipped legal documents, the icons and the fonts.
  fs::copy(macBundleDir() + "/Contents/Resources", contents / "Resources", fs::copy_options::recursive);
  const fs::path helper = contents / "Helpers/VelmoraHelper.app/Contents/MacOS/Velmora";
  fs::create_directories(helper.parent_path());
  fs::copy_file(engine, helper);
  writeFile(contents / "Info.json", nlohmann::json({{"CFBundleIdentifier", "com.dunmere.velmora"},
                                                    {"CFBundleExecutable", "VelmoraMac"},
                                                    {"VelmoraStableDistributionBuild", true},
                                                    {"VelmoraAccountServiceOrigin", origin}})
                                        .dump());
  // The engine's seals: each bundle's executable digest where the engine reads it.
  const fs::path helperContents = contents / "Helpers/VelmoraHelper.app/Contents";
  writeFile(helperContents / "Info.json", nlohmann::json({{"CFBundleIdentifier", "com.dunmere.velmora"},
                                                          {"CFBundleExecutable", "Velmora"},
                                                          {"CFBundlePackageType", "APPL"},
                                                          {"CFBundleName", "VelmoraHelper"}})
                                              .dump());
  for (const auto& [bundle, image] : {std::pair{contents, executable}, std::pair{helperContents, helper}})
    writeFile(bundle / "_CodeSignature/CodeResources.json",
              nlohmann::json({{"executable_sha256", digest::sha256_hex(readFile(image))}}).dump());
  nlohmann::json executables;
  for (const char* file : {"MacOS/VelmoraMac", "Helpers/VelmoraHelper.app/Contents/MacOS/Velmora", "Info.json"})
    executables[file] = digest::sha256_hex(readFile(contents / file));
  const fs::path manifest = contents / "CodeSignature/manifest.json";
  writeFile(manifest, nlohmann::json({{"executables", executables}}).dump());
  ::chmod(manifest.c_str(), 0644);
  return executable;
}

// Ends a copy as the desktop ends an app (SIGTERM, SIGKILL after `grace`) and expects it to quit
// with status 0: a quit that crashes, hangs or leaks (the sanitized build's leak check exits
// non-zero) fails the test that ran it, with the copy's output.
inline void endCopy(platform::SpawnedChild& child, const std::filesystem::path& log,
                    std::chrono::milliseconds grace = std::chrono::seconds(20)) {
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  pollfd fd{child.pidfd.get(), POLLIN, 0};
  const bool quit = ::poll(&fd, 1, static_cast<int>(grace.count())) > 0;
  if (!quit) ::kill(child.pid, SIGKILL);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
  child.pid = 0;
  EXPECT_TRUE(quit && info.si_code == CLD_EXITED && info.si_status == 0)
      << "the app copy did not quit with status 0 after SIGTERM (" << (quit ? "" : "killed after the grace; ")
      << "si_code " << info.si_code << ", status " << info.si_status << "); its output:\n"
      << (log.empty() ? std::string() : readFile(log));
}

struct RunningCopy {
  platform::SpawnedChild child;
  std::filesystem::path log;
  ~RunningCopy() { stop(); }
  void stop() { endCopy(child, log); }
};

// Starts the copy offscreen with `home` as HOME, trusting `ca`; `extraEnvironment` is added.
inline void startCopy(RunningCopy& copy, const std::filesystem::path& executable, const std::filesystem::path& home,
                      const std::filesystem::path& ca, const std::vector<std::string>& extraEnvironment = {}) {
  platform::SpawnRequest request;
  request.program = executable.string();
  request.argv = {request.program};
  for (auto& variable : platform::current_environment())
    if (!variable.starts_with("HOME=") && !variable.starts_with("VELMORA_") && !variable.starts_with("SSL_CERT_") &&
        !variable.starts_with("XDG_CONFIG_HOME="))
      request.env.push_back(variable);
  request.env.push_back("QT_QPA_PLATFORM=offscreen");
  request.env.push_back("HOME=" + home.string());
  request.env.push_back("SSL_CERT_FILE=" + ca.string());
  for (const auto& variable : extraEnvironment) request.env.push_back(variable);
  copy.log = home / "app.log";
  std::filesystem::create_directories(home);
  platform::UniqueFd log(::open(copy.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  request.out = platform::Stdio::from_fd(log.get());
  request.err = platform::Stdio::from_fd(log.get());
  auto child = platform::spawn(request);
  ASSERT_TRUE(child.has_value());
  copy.child = std::move(*child);
}

inline bool waitFor(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace velmora::mac::testing
