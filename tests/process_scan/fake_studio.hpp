#pragma once
// A fixture Studio for classification tests: an application bundle "Zedorizid Studio.app"
// whose Contents/MacOS/idea and bundled runtime Contents/jbr/Contents/Home/bin/java are copies
// of the fake_process helper, project trees with their Studio profile, and the test's own
// native Studio probe over them.
//
// The probe is a real check of a real process, in the shape of the engine's native launch: the
// process's executable (its /proc exe link) is this bundle's idea, its arguments are exactly
// the launcher and a project root that holds modules/configuration/product.properties and
// .idea/settings/idea.properties, and its start time and instance id are read from the kernel.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ide/native_studio.hpp"
#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"
#include "process_scan/exact_arguments.hpp"
#include "process_scan/instance_id.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

class FakeStudio {
 public:
  FakeStudio() {
    std::filesystem::create_directories(idea_.parent_path());
    std::filesystem::copy_file(helper_path("fake_process"), idea_);
    std::filesystem::create_directories(java_.parent_path());
    std::filesystem::copy_file(helper_path("fake_process"), java_);
  }

  const std::filesystem::path& base() const noexcept { return base_; }
  const std::filesystem::path& bundle() const noexcept { return bundle_; }
  const std::filesystem::path& idea() const noexcept { return idea_; }
  // The bundled Java runtime's launcher.
  const std::filesystem::path& java() const noexcept { return java_; }

  // A project root below the temporary directory with its marker file and Studio profile.
  std::filesystem::path project(const std::string& relative) const {
    const std::filesystem::path root = base_ / relative;
    std::filesystem::create_directories(root / "modules/configuration");
    write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    std::filesystem::create_directories(root / ".idea/settings");
    write_file(root / ".idea/settings/idea.properties", "idea.config.path=.idea/settings/config\n");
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
                                                   process_scan::opaque_process_instance_id(pid, *raw),
                                                   root / ".idea/settings/idea.properties"};
    };
  }

 private:
  TempDir dir_;
  std::filesystem::path base_ = std::filesystem::canonical(dir_.path());
  std::filesystem::path bundle_ = base_ / "Applications/Zedorizid Studio.app";
  std::filesystem::path idea_ = bundle_ / "Contents/MacOS/idea";
  std::filesystem::path java_ = bundle_ / "Contents/jbr/Contents/Home/bin/java";
};

}  // namespace velmora::testing
