#include "commands/studio/attach_agents.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "commands/studio/running_studio.hpp"
#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "paths/display.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "process/child_drain.hpp"
#include "process/child_environment.hpp"
#include "process/child_wait.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

using ide_runtime::AttachHelperDirectory;
using ide_runtime::RetiredDebugCategory;

constexpr std::size_t kSummaryChars = 1000;
constexpr std::size_t kHelperOutputLimit = 65'536;

Status write_agent_file(const std::filesystem::path& path, std::string_view bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return VelmoraError::io_last();
  return platform::write_all(fd.get(), bytes);
}

bool is_executable_tool(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> trimmed_file_text(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  while (bytes.size() < 1'048'576) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  const auto lossy = text::lossy_utf8(bytes);
  const auto trimmed = text::trim(lossy);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Status write_source(const std::filesystem::path& path, std::string_view source) {
  // The constants start at their first line; leading white space goes all the same.
  std::size_t start = 0;
  while (start < source.size() && (source[start] == '\n' || source[start] == ' ' || source[start] == '\r')) ++start;
  return write_agent_file(path, source.substr(start));
}

}  // namespace

std::string command_output_summary(const process::ProcessOutput& output) {
  std::string combined(text::trim(text::lossy_utf8(output.stdout_text)));
  combined += text::trim(text::lossy_utf8(output.stderr_text));
  std::string_view trimmed = text::trim(combined);
  std::size_t offset = 0;
  for (std::size_t chars = 0; offset < trimmed.size() && chars < kSummaryChars; ++chars) {
    char32_t c = 0;
    const auto length = text::decode_one(trimmed.substr(offset), &c);
    offset += length == 0 ? 1 : length;
  }
  const auto cut = trimmed.substr(0, offset);
  return fmt::format("status {}; {}", output.status, cut.empty() ? std::string_view("no output") : cut);
}

Result<BoundedHelperRun> run_bounded_helper_command(platform::SpawnRequest command, std::chrono::milliseconds bound) {
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::pipe();
  command.err = platform::Stdio::pipe();
  command.new_process_group = true;
  auto child = TRY(platform::spawn(command));
  process::StreamDrain out(std::move(child.stdout_pipe), kHelperOutputLimit);
  process::StreamDrain err(std::move(child.stderr_pipe), kHelperOutputLimit);
  auto deadline = rt::Deadline::after(bound);
  BoundedHelperRun run;
  std::optional<int> status;
  while (!out.done() || !err.done() || !status) {
    pollfd fds[3] = {{out.fd(), POLLIN, 0}, {err.fd(), POLLIN, 0}, {status ? -1 : child.pidfd.get(), POLLIN, 0}};
    const auto woke = rt::wait_fds(fds, deadline, rt::Interrupt::none());
    if (!woke || (*woke == rt::Wake::deadline && run.timed_out)) {
      // poll failed, or the killed group's outputs stay open through someone outside it.
      if (!status) {
        ::kill(-child.pid, SIGKILL);
        process::reap_in_background(std::move(child.pidfd));
      }
      if (!woke) return VelmoraError::io_last();
      break;
    }
    if (*woke == rt::Wake::deadline) {
      // The whole group: the helper's own children hold its outputs too.
      if (!status) ::kill(-child.pid, SIGKILL);
      run.timed_out = true;
      deadline = rt::Deadline::after(std::chrono::seconds(5));
      continue;
    }
    if (fds[0].revents != 0) out.read_ready();
    if (fds[1].revents != 0) err.read_ready();
    if (fds[2].revents != 0) {
      auto reaped = process::try_reap(child.pidfd.get());
      if (!reaped) {
        process::reap_in_background(std::move(child.pidfd));
        return VelmoraError(std::move(reaped.error()));
      }
      if (reaped->has_value()) {
        status = **reaped;
        child.pidfd.reset();
      }
    }
  }
  if (out.done()) run.output.stdout_text = out.take_result().value_or("");
  if (err.done()) run.output.stderr_text = err.take_result().value_or("");
  run.output.status = status ? process::exit_status_from_wait_status(*status) : -1;
  return run;
}

namespace {

// The texts that tell the two features apart.
struct AttachFeature {
  std::string_view refusal;  // "cannot … process {}"
  std::string_view directory_prefix;
  std::string_view exists_message;
  std::string_view removal_failure;  // after a success: pid, directory, error
};

constexpr AttachFeature kObserverFeature{
    "cannot attach IDEA Cancel-click observer to process {}", "zedorizid-build-cancel-observer",
    "temporary IDEA Cancel-click observer directory already exists: `{}`",
    "attached IDEA Cancel-click observer to process {}, but failed to remove temporary helper `{}`: {}"};
constexpr AttachFeature kPowerSaveFeature{
    "cannot apply Power Save Mode to existing IDE process {}", "zedorizid-power-save-agent",
    "temporary Power Save helper directory already exists: `{}`",
    "applied Power Save Mode to existing IDE process {}, but failed to remove temporary JetBrains API helper `{}`: {}"};

// The IDE's own runtime with its tools, a fresh helper directory, `body` inside it, and the
// directory's removal whatever `body` gave.
template <class T, class Body>
Result<T> in_attach_helper(const AttachFeature& feature, std::uint32_t pid, const ide_runtime::IdeInstallation& ide,
                           Body&& body) {
  const auto refusal = fmt::format(fmt::runtime(feature.refusal), pid);
  auto inputs = ide_runtime::LiveInputs::create({});
  auto runtime = ide_runtime::runtime_inventory::bundled_jbr_from_path(inputs, ide.app_path);
  if (!runtime || !*runtime) {
    return VelmoraError::message(fmt::format(
        "{}: selected IDE `{}` does not expose a bundled JetBrains runtime with Attach API", refusal, ide.app_path));
  }
  const std::filesystem::path home((*runtime)->home_path);
  if (!is_executable_tool(home / "bin/java") || !is_executable_tool(home / "bin/javac")) {
    return VelmoraError::message(
        fmt::format("{}: bundled JetBrains runtime `{}` does not provide executable java/javac with Attach API",
                    refusal, (*runtime)->home_path));
  }
  auto helper = TRY(AttachHelperDirectory::create(
      ide_runtime::attach_helper_directory_path(feature.directory_prefix, pid), feature.exists_message));
  Result<T> outcome = body(helper.path(), home);
  auto removed = helper.remove();
  if (!outcome) return outcome;
  if (!removed) {
    return VelmoraError::message(
        fmt::format(fmt::runtime(feature.removal_failure), pid, paths::display(helper.path()), removed.error().text()));
  }
  return outcome;
}

// javac or the attacher, bounded; a failure's detail is "timed out after 120 s" or the summary.
Result<std::optional<std::string>> run_helper_tool(platform::SpawnRequest command, const std::filesystem::path& dir) {
  command.cwd = dir;
  const auto run = TRY(run_bounded_helper_command(std::move(command), kAttachHelperCommandBound));
  if (run.timed_out) return std::optional<std::string>("timed out after 120 s");
  if (run.output.status != 0) return std::optional(command_output_summary(run.output));
  return std::optional<std::string>();
}

// The observer's whole attach inside its helper directory (steps after the directory exists).
Result<bool> observer_attach_in(const std::filesystem::path& dir, const std::filesystem::path& home, std::uint32_t pid,
                                const std::filesystem::path& evidence_path,
                                std::span<const RetiredDebugCategory> retired,
                                const std::function<Status()>& before_attach) {
  const auto v1 = dir / "velmora/monitor/VelmoraBuildCancelObserverAgentV1.java";
  const auto v2 = dir / "velmora/monitor/VelmoraIdeMonitoringAgentV2.java";
  const auto attacher = dir / "VelmoraBuildCancelObserverAttacher.java";
  std::error_code ec;
  std::filesystem::create_directories(v1.parent_path(), ec);
  if (ec) return IoError::from_errno(ec.value());
  TRY(write_source(v1, ide_runtime::build_cancel_observer_agent_v1_source()));
  TRY(write_source(v2, ide_runtime::ide_monitoring_agent_v2_source()));
  TRY(write_source(attacher, ide_runtime::build_cancel_observer_attacher_source()));

  auto javac = process::credential_free_std_command((home / "bin/javac").string());
  javac.argv.insert(javac.argv.end(),
                    {"--release", "11", "--add-modules", "jdk.attach", v1.string(), v2.string(), attacher.string()});
  if (const auto failed = TRY(run_helper_tool(std::move(javac), dir))) {
    return VelmoraError::message(fmt::format("failed to compile IDEA Cancel-click observer helper: {}", *failed));
  }

  const auto jar = dir / "zedorizid-build-cancel-observer-agent.jar";
  const auto result = dir / "zedorizid-build-cancel-observer-result.txt";
  TRY(ide_runtime::write_build_cancel_observer_agent_jar(jar, dir));

  TRY(before_attach());
  const auto evidence_text = evidence_path.native();
  const auto result_text = result.native();
  if (!text::is_valid_utf8(evidence_text)) {
    return VelmoraError::message(
        fmt::format("IDEA Cancel-click evidence path `{}` is not valid UTF-8", paths::display(evidence_path)));
  }
  if (!text::is_valid_utf8(result_text)) {
    return VelmoraError::message(
        fmt::format("IDEA Cancel-click observer result path `{}` is not valid UTF-8", paths::display(result)));
  }
  if (evidence_text.find('\n') != std::string::npos || result_text.find('\n') != std::string::npos) {
    return VelmoraError::message("IDEA Cancel-click observer paths must not contain newlines");
  }
  const auto options = TRY(ide_runtime::build_cancel_observer_agent_options(evidence_text, result_text, retired));

  auto java = process::credential_free_std_command((home / "bin/java").string());
  java.argv.insert(java.argv.end(), {"--add-modules", "jdk.attach", "-cp", dir.string(),
                                     "VelmoraBuildCancelObserverAttacher", std::to_string(pid), jar.string(), options});
  if (auto failed = TRY(run_helper_tool(std::move(java), dir))) {
    if (const auto agent = trimmed_file_text(result))
      failed = fmt::format("{}; IDE-side agent result: {}", *failed, *agent);
    return VelmoraError::message(
        fmt::format("failed to attach IDEA Cancel-click observer to process {}: {}", pid, *failed));
  }
  const auto text = trimmed_file_text(result);
  const auto judged =
      ide_runtime::parse_ide_monitoring_agent_result(text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (!judged) {
    return VelmoraError::message(fmt::format(
        "failed to confirm IDEA Cancel-click observer for process {}: missing IDE-side success marker", pid));
  }
  return *judged;
}

Result<void> power_save_attach_in(const std::filesystem::path& dir, const std::filesystem::path& home,
                                  std::uint32_t pid, bool enabled) {
  const auto agent = dir / "velmora/power/VelmoraPowerSaveAgentV2.java";
  const auto attacher = dir / "VelmoraPowerSaveAttacher.java";
  std::error_code ec;
  std::filesystem::create_directories(agent.parent_path(), ec);
  if (ec) return IoError::from_errno(ec.value());
  TRY(write_source(agent, ide_runtime::power_save_agent_source()));
  TRY(write_source(attacher, ide_runtime::power_save_attacher_source()));

  auto javac = process::credential_free_std_command((home / "bin/javac").string());
  javac.argv.insert(javac.argv.end(), {"--add-modules", "jdk.attach", agent.string(), attacher.string()});
  if (const auto failed = TRY(run_helper_tool(std::move(javac), dir))) {
    return VelmoraError::message(fmt::format("failed to compile JetBrains Power Save Mode API helper: {}", *failed));
  }

  const auto jar = dir / "zedorizid-power-save-agent.jar";
  const auto result = dir / "zedorizid-power-save-agent-result.txt";
  TRY(ide_runtime::write_power_save_agent_jar(jar, dir));

  auto java = process::credential_free_std_command((home / "bin/java").string());
  java.argv.insert(java.argv.end(),
                   {"--add-modules", "jdk.attach", "-cp", dir.string(), "VelmoraPowerSaveAttacher", std::to_string(pid),
                    jar.string(), fmt::format("{}::{}", enabled ? "true" : "false", result.string())});
  if (auto failed = TRY(run_helper_tool(std::move(java), dir))) {
    if (const auto agent_result = trimmed_file_text(result)) {
      failed = fmt::format("{}; IDE-side agent result: {}", *failed, *agent_result);
    }
    return VelmoraError::message(fmt::format(
        "failed to apply Power Save Mode through JetBrains PowerSaveMode API for existing IDE process {}: {}", pid,
        *failed));
  }
  if (trimmed_file_text(result) != "ok") {
    return VelmoraError::message(
        fmt::format("failed to confirm Power Save Mode through JetBrains PowerSaveMode API for existing IDE process "
                    "{}: missing IDE-side success marker",
                    pid));
  }
  return ok();
}

}  // namespace

Result<bool> attach_build_cancel_observer(std::uint32_t pid, const ide_runtime::IdeInstallation& ide,
                                          const std::filesystem::path& evidence_path,
                                          std::span<const RetiredDebugCategory> retired,
                                          const std::function<Status()>& before_attach) {
  return in_attach_helper<bool>(kObserverFeature, pid, ide,
                                [&](const std::filesystem::path& dir, const std::filesystem::path& home) {
                                  return observer_attach_in(dir, home, pid, evidence_path, retired, before_attach);
                                });
}

Status apply_existing_ide_power_save_mode(std::uint32_t pid, const ide_runtime::IdeInstallation& ide, bool enabled,
                                          std::vector<ide_runtime::OpenIdeDiagnostic>& diagnostics) {
  TRY(in_attach_helper<void>(kPowerSaveFeature, pid, ide,
                             [&](const std::filesystem::path& dir, const std::filesystem::path& home) {
                               return power_save_attach_in(dir, home, pid, enabled);
                             }));
  diagnostics.push_back({"info", "existing_ide_power_save_mode_applied",
                         fmt::format("Applied Power Save Mode {} to existing IDE process {} through JetBrains "
                                     "PowerSaveMode API",
                                     enabled ? "on" : "off", pid),
                         std::to_string(pid)});
  return ok();
}

Result<bool> install_idea_build_cancel_observer(std::uint32_t pid, const ide_runtime::IdeInstallation& ide,
                                                const std::filesystem::path& project_root,
                                                const std::filesystem::path& evidence_path,
                                                std::span<const RetiredDebugCategory> retired) {
  return attach_build_cancel_observer(pid, ide, evidence_path, retired,
                                      [&] { return validate_existing_project_studio_pid(pid, project_root, &ide); });
}

}  // namespace velmora::commands
