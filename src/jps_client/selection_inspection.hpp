#pragma once
// Passive inspection of an explicit selection (project, Application, IDE), once or over and
// over for the Build Accelerator's watch. It never starts, stops or signals a broker and never
// fails: every failure is an `unavailable` status whose warning says why. The watch's observer
// keeps its last launch so that repeated observations reuse the frozen compiler capability; a
// one-shot inspection of a running broker reuses the capability that broker was resolved with.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "jps_client/launch_model.hpp"
#include "jps_records/status_records.hpp"

namespace velmora::headless_jps {

HeadlessJpsStatus inspect_headless_jps_selection(const std::filesystem::path& project_root,
                                                 std::string_view application, const std::filesystem::path& ide,
                                                 LaunchModel& launch_model = engine_launch_model());

// One per watch; one task calls `inspect` at a time.
class SelectionObserver {
 public:
  // `stop` is the watch's stop request, read with acquire ordering.
  explicit SelectionObserver(LaunchModel& launch_model = engine_launch_model(),
                             const std::atomic<bool>* stop = nullptr);

  HeadlessJpsStatus inspect(const std::filesystem::path& project_root, std::string_view application,
                            const std::filesystem::path& ide);

  bool holds_launch() const noexcept { return launch_.has_value(); }

 private:
  struct Selection {
    std::filesystem::path project_root;
    std::string application;
    std::filesystem::path ide;
  };

  HeadlessJpsStatus inspect_launch(const std::filesystem::path& project_root, LaunchStatusInputs launch,
                                   const std::string& application);

  LaunchModel& launch_model_;
  const std::atomic<bool>& stop_;
  std::optional<Selection> selection_;
  std::optional<LaunchStatusInputs> launch_;
};

}  // namespace velmora::headless_jps
