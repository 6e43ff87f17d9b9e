#pragma once
// The pieces shared by the agents the engine attaches to a running Studio: the Java sources it
// carries (written out and compiled with the IDE's own runtime), the observer's option text and
// agent JAR, the judgement of the agent's result file and the owner-only helper directory each
// attach works in. Running javac and the attacher is commands/studio/attach_agents.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// The Java sources, exactly as the engine writes them.
std::string_view power_save_attacher_source();
std::string_view power_save_agent_source();
std::string_view build_cancel_observer_attacher_source();
std::string_view build_cancel_observer_agent_v1_source();
std::string_view ide_monitoring_agent_v2_source();

inline constexpr std::string_view kObserverAgentClass = "velmora.monitor.VelmoraIdeMonitoringAgentV2";

// One retired debug log category as the live clean-up receives it: the name (no leading "#") and
// its level ("DEBUG", "TRACE" or "ALL").
struct RetiredDebugCategory {
  std::string name;
  std::string level;
};

// "{evidence}\n{result}\n{DEBUG names}\n{TRACE names}\n{ALL names}", each level's names sorted by
// bytes, once each, joined by ",". Fails with "IDE monitoring helper paths must not contain
// newlines" or "IDEA debug log category `{}` cannot be passed to the live logging helper".
[[nodiscard]] Result<std::string> build_cancel_observer_agent_options(std::string_view evidence_path,
                                                                      std::string_view result_path,
                                                                      std::span<const RetiredDebugCategory> retired);

// The observer agent JAR: its manifest first, then every .class file of the helper directory's
// velmora/monitor, in path order; deflated, dated 1980-01-01 00:00:00, mode 0644. Fails as the
// Power Save JAR below does, with "IDEA Cancel-click observer" in its messages.
[[nodiscard]] Status write_build_cancel_observer_agent_jar(const std::filesystem::path& jar,
                                                           const std::filesystem::path& helper_directory);

// The Power Save agent JAR from `classes_directory`/velmora/power: the same layout with the Power
// Save manifest (Boot-Class-Path included) and no permissions on the entries. The file is created
// first, so a failure leaves an incomplete JAR for the caller's helper directory to take away.
// Fails with the Io error of the file or the listing, "failed to package JetBrains Power Save Mode
// API helper: no compiled agent classes found in `{}`" or "failed to package JetBrains Power Save
// Mode API helper class `{}`: invalid UTF-8 file name".
[[nodiscard]] Status write_power_save_agent_jar(const std::filesystem::path& jar,
                                                const std::filesystem::path& classes_directory);

// True for "ok", false for "ok\nlogging_cleanup_pending", nothing for anything else.
std::optional<bool> parse_ide_monitoring_agent_result(std::optional<std::string_view> trimmed_result);

// A fresh helper directory under the temporary root, made by one mkdir with mode 0700 (no
// parents, failing when the name exists), then checked to be a real directory owned by this
// user with exactly that mode. Removed with everything in it by remove(); the destructor removes
// what was not.
class AttachHelperDirectory {
 public:
  // Fails with `exists_message` (its "{}" the path) when the name exists, the Io error of the
  // mkdir otherwise, and "temporary helper directory `{}` is not a private directory of this user"
  // when the check fails.
  [[nodiscard]] static Result<AttachHelperDirectory> create(const std::filesystem::path& path,
                                                            std::string_view exists_message);
  AttachHelperDirectory(AttachHelperDirectory&& other) noexcept;
  AttachHelperDirectory& operator=(AttachHelperDirectory&&) = delete;
  ~AttachHelperDirectory();

  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the directory and its contents; the removal's Io error.
  [[nodiscard]] Status remove();

 private:
  explicit AttachHelperDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool removed_ = false;
};

// "{prefix}-{engine pid}-{studio pid}-{nanoseconds since the epoch}" under the temporary root.
std::filesystem::path attach_helper_directory_path(std::string_view prefix, std::uint32_t studio_pid);

}  // namespace velmora::ide_runtime
