#pragma once
// A fixture Studio for the tests that find or watch Studio: an application bundle
// "Zedorizid Studio.app" whose Contents/MacOS/idea and bundled runtime
// Contents/jbr/Contents/Home/bin/java are copies of the fake_process helper, with the
// product-info.json that names that launcher; project trees with their Studio profile; and
// native launches of the bundle that the engine's native Studio probe proves: the launcher
// started with exactly [idea, root] and IDEA_PROPERTIES, publishing the profile's loopback
// command endpoint as a running Studio does.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ide/native_studio.hpp"
#include "ide/native_studio_probe.hpp"
#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"
#include "process_scan/exact_arguments.hpp"
#include "process_scan/instance_id.hpp"
#include "support/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

class FakeStudio {
 public:
  FakeStudio() {
    std::filesystem::create_directories(idea_.parent_path());
    std::filesystem::copy_file(helper_path("fake_process"), idea_);
    std::filesystem::create_directories(java_.parent_path());
    std::filesystem::copy_file(helper_path("fake_process"), java_);
    std::filesystem::create_directories(bundle_ / "Contents/Resources");
    write_file(
        bundle_ / "Contents/Resources/product-info.json",
        fmt::format(R"({{"name": "Zedorizid Studio", "productCode": "IC", "launch": [{{"os": "{}", "arch": "{}", )"
                    R"("launcherPath": "../MacOS/idea"}}]}})",
                    ide::native_studio::kNativeLaunchOs, ide::native_studio::native_launch_arch()));
  }

  const std::filesystem::path& base() const noexcept { return base_; }
  const std::filesystem::path& bundle() const noexcept { return bundle_; }
  const std::filesystem::path& idea() const noexcept { return idea_; }
  // The bundled Java runtime's launcher.
  const std::filesystem::path& java() const noexcept { return java_; }

  // A project root below the temporary directory with its marker file and Studio profile (the
  // configuration and system directories inside the project).
  std::filesystem::path project(const std::string& relative) const {
    const std::filesystem::path root = base_ / relative;
    std::filesystem::create_directories(root / "modules/configuration");
    write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    std::filesystem::create_directories(root / ".idea/settings/config");
    std::filesystem::create_directories(root / ".idea/settings/system");
    write_file(root / ".idea/settings/idea.properties",
               "idea.config.path=.idea/settings/config\nidea.system.path=.idea/settings/system\n");
    ::chmod((root / ".idea/settings/idea.properties").c_str(), 0644);
    return root;
  }

  // The test's native Studio probe for this bundle.
  ide::native_studio::Probe probe() const {
    const std::filesystem::path bundle = bundle_;
    const std::filesystem::path idea = idea_;
    return [bundle, idea](std::uint32_t pid, std::string_view executable,
                          std::string_view command_line) -> std::optional<ide::native_studio::NativeStudioProof> {
      const bool candidate = std::filesystem::path(executable).filename() == "idea" ||
                             command_line.find(".app/Contents/MacOS/idea") != std::string_view::npos;
      if (!candidate || pid == 0 || pid > 0x7fffffffu) return std::nullopt;
      const auto raw = process_scan::current_raw_process_identity(static_cast<std::int32_t>(pid));
      if (!raw) return std::nullopt;
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (ec || exe != idea) return std::nullopt;
      const auto arguments = process_scan::exact_process_arguments(static_cast<std::int32_t>(pid));
      if (!arguments || arguments->size() != 2 || (*arguments)[0] != idea.string()) return std::nullopt;
      const auto root = std::filesystem::canonical((*arguments)[1], ec);
      if (ec || !std::filesystem::is_regular_file(root / "modules/configuration/product.properties") ||
          !std::filesystem::is_regular_file(root / ".idea/settings/idea.properties")) {
        return std::nullopt;
      }
      const auto stat = platform::read_proc_stat(static_cast<pid_t>(pid));
      if (!stat || !*stat) return std::nullopt;
      const auto start = platform::start_time_unix_millis((*stat)->start_ticks);
      if (!start || *start < 0) return std::nullopt;
      if (process_scan::current_raw_process_identity(static_cast<std::int32_t>(pid)) != raw) return std::nullopt;
      return ide::native_studio::NativeStudioProof{static_cast<std::uint64_t>(*start), bundle, root,
                                                   process_scan::opaque_process_instance_id(pid, *raw)};
    };
  }

  // The bundle's launcher started natively for `root` (which project() made), with its
  // loopback command endpoint published in the project's profile once it listens. `arguments`
  // (after the launcher) and `properties_env` (in place of the one IDEA_PROPERTIES entry)
  // replace the defaults when given.
  std::unique_ptr<ReportingChild> launch_native(
      const std::filesystem::path& root, std::optional<std::vector<std::string>> arguments = std::nullopt,
      std::optional<std::vector<std::string>> properties_env = std::nullopt) const {
    std::vector<std::string> argv{idea_.string()};
    if (arguments) {
      argv.insert(argv.end(), arguments->begin(), arguments->end());
    } else {
      argv.push_back(root.string());
    }
    std::vector<std::string> env{"FAKE_LISTEN=127.0.0.1:0"};
    const auto properties = properties_env.value_or(
        std::vector<std::string>{"IDEA_PROPERTIES=" + (root / ".idea/settings/idea.properties").string()});
    env.insert(env.end(), properties.begin(), properties.end());
    auto child = std::make_unique<ReportingChild>(std::move(argv), std::move(env));
    publish_endpoint(root, std::to_string(child->port()));
    return child;
  }

  // Makes the bundled runtime a real one: copies of the JDK's bin/java, bin/javac and release,
  // with links to its lib and conf (the launchers find their libraries relative to themselves).
  void install_bundled_jdk(const std::filesystem::path& jdk_home) const {
    const std::filesystem::path home = java_.parent_path().parent_path();
    std::filesystem::remove(java_);
    for (const char* name : {"bin/java", "bin/javac", "release"}) {
      std::filesystem::copy_file(jdk_home / name, home / name, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::create_directory_symlink(jdk_home / "lib", home / "lib");
    std::filesystem::create_directory_symlink(jdk_home / "conf", home / "conf");
  }

  // The bundle's launcher replaced by the fake_studio helper (tests/helpers/fake_studio.cpp) and
  // started natively for `root`: it publishes its own `endpoint` ("unix" or "loopback") and
  // serves ideScript Builds as `scenario`'s lines say; `log` collects one line per request.
  std::unique_ptr<ReportingChild> launch_command_endpoint(const std::filesystem::path& root,
                                                          const std::string& endpoint,
                                                          const std::filesystem::path& scenario,
                                                          const std::filesystem::path& log,
                                                          std::vector<std::string> more_env = {}) const {
    std::filesystem::copy_file(helper_path("fake_studio"), idea_, std::filesystem::copy_options::overwrite_existing);
    if (!std::filesystem::exists(scenario)) write_file(scenario, "");
    std::vector<std::string> env{"IDEA_PROPERTIES=" + (root / ".idea/settings/idea.properties").string(),
                                 "FAKE_STUDIO_ENDPOINT=" + endpoint, "FAKE_STUDIO_SCENARIO=" + scenario.string(),
                                 "FAKE_STUDIO_LOG=" + log.string()};
    env.insert(env.end(), more_env.begin(), more_env.end());
    return std::make_unique<ReportingChild>(std::vector<std::string>{idea_.string(), root.string()}, std::move(env));
  }

  // Writes the legacy endpoint files of `root`'s profile for a Studio listening on `port`.
  static void publish_endpoint(const std::filesystem::path& root, const std::string& port) {
    write_file(root / ".idea/settings/config/port", port);
    write_file(root / ".idea/settings/system/port", port);
    write_file(root / ".idea/settings/system/token", "fixture-token");
    ::chmod((root / ".idea/settings/config/port").c_str(), 0644);
    ::chmod((root / ".idea/settings/system/port").c_str(), 0644);
    ::chmod((root / ".idea/settings/system/token").c_str(), 0600);
  }

 private:
  TempDir dir_;
  std::filesystem::path base_ = std::filesystem::canonical(dir_.path());
  std::filesystem::path bundle_ = base_ / "Applications/Zedorizid Studio.app";
  std::filesystem::path idea_ = bundle_ / "Contents/MacOS/idea";
  std::filesystem::path java_ = bundle_ / "Contents/jbr/Contents/Home/bin/java";
};

}  // namespace velmora::testing
