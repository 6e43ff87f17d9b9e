#include "gradle_bridge/runserver_bridge.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <nlohmann/json.hpp>

#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::gradle_bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 10> kReservedFields = {
    "VELMORA_GRADLE_BRIDGE_VERSION",        "VELMORA_GRADLE_BRIDGE_TASK_PATH",
    "VELMORA_GRADLE_BRIDGE_WORKING_DIRECTORY_B64", "VELMORA_GRADLE_BRIDGE_MIN_HEAP",
    "VELMORA_GRADLE_BRIDGE_JVM_ARGS_B64",   "VELMORA_GRADLE_BRIDGE_CAPTURE_ENABLED",
    "VELMORA_GRADLE_BRIDGE_CAPTURE_PATH_B64", "VELMORA_GRADLE_BRIDGE_CAPTURE_DEVICE",
    "VELMORA_GRADLE_BRIDGE_CAPTURE_INODE",  "VELMORA_GRADLE_BRIDGE_CAPTURE_UID"};
constexpr std::string_view kJvmArgsField = "VELMORA_GRADLE_BRIDGE_JVM_ARGS_B64";

VelmoraError bridge_error(std::string_view detail) {
  return gradle_bootstrap::bridge_error(trusted_bootstrap(), detail);
}

void set_environment(process::CommandSpec& launch, std::string_view name, std::string value) {
  assert(name.starts_with(ENV_PREFIX));
  launch.removed_env.erase(std::string(name));
  launch.env[std::string(name)] = std::move(value);
}

std::string_view without_leading_colons(std::string_view path) {
  while (path.starts_with(':')) path.remove_prefix(1);
  return path;
}

bool names_bridge(std::string_view argument) {
  return fs::path(argument).lexically_normal() == bridge_script_path().lexically_normal();
}

Status ensure_bridge(process::CommandSpec& launch, std::string_view task_path, bool verify) {
  if (without_leading_colons(task_path) != without_leading_colons(kSupportedTaskPath)) {
    return bridge_error("task is outside the supported launch surface");
  }
  if (auto found = launch.env.find("VELMORA_GRADLE_BRIDGE_TASK_PATH");
      found != launch.env.end() && found->second != kSupportedTaskPath) {
    return bridge_error("one launch requested conflicting task paths");
  }
  if (verify) TRY(verify_trusted_bootstrap_installation());
  set_environment(launch, "VELMORA_GRADLE_BRIDGE_VERSION", "1");
  set_environment(launch, "VELMORA_GRADLE_BRIDGE_TASK_PATH", std::string(kSupportedTaskPath));
  std::vector<std::size_t> at;
  for (std::size_t index = 0; index < launch.args.size(); ++index) {
    if (launch.args[index] == "--init-script") at.push_back(index);
  }
  if (at.empty()) {
    const auto position = launch.program == "/bin/sh" && !launch.args.empty() ? launch.args.begin() + 1 : launch.args.begin();
    launch.args.insert(position, {"--init-script", bridge_script_path().string()});
    return ok();
  }
  if (at.size() == 1 && at.front() + 1 < launch.args.size() && names_bridge(launch.args[at.front() + 1])) return ok();
  return bridge_error("launch contains an untrusted or duplicate init-script argument");
}

bool within_bounds(const std::vector<std::string>& args) {
  return args.size() <= 128 &&
         std::all_of(args.begin(), args.end(), [](const std::string& a) { return !a.empty() && a.size() <= 8192; });
}

Status set_jvm_args(process::CommandSpec& launch, const std::vector<std::string>& args) {
  if (!within_bounds(args)) return bridge_error("JVM arguments are outside their bounds");
  std::string json;
  try {
    json = nlohmann::json(args).dump();
  } catch (const nlohmann::json::exception&) {
    return bridge_error("JVM arguments could not be encoded");
  }
  if (json.size() > 65536) return bridge_error("JVM argument payload exceeds its bound");
  set_environment(launch, kJvmArgsField, text::base64url_encode(json));
  return ok();
}

Result<std::string> bounded_absolute_path(const fs::path& path, std::string_view label) {
  const std::string& text = path.native();
  if (!path.is_absolute()) return bridge_error(std::string(label) + " must be absolute");
  if (!text::is_valid_utf8(text)) return bridge_error(std::string(label) + " is not valid UTF-8");
  if (text.empty() || text.size() > 4096) return bridge_error(std::string(label) + " is outside its bound");
  return text;
}

}  // namespace

const gradle_bootstrap::TrustedBootstrap& trusted_bootstrap() {
  static const gradle_bootstrap::TrustedBootstrap bootstrap{"velmora-init-v1.gradle", ".velmora-init-v1",
                                                            embedded_init_script(),
                                                            "trusted Gradle bootstrap validation failed: "};
  return bootstrap;
}

fs::path bridge_script_path() { return gradle_bootstrap::bootstrap_path(trusted_bootstrap()); }

Status configure_java_exec(process::CommandSpec& launch, std::string_view task_path,
                           const std::vector<std::string>& jvm_args, const std::optional<std::string>& min_heap,
                           const std::optional<fs::path>& working_directory, bool verify) {
  TRY(ensure_bridge(launch, task_path, verify));
  if (!jvm_args.empty()) TRY(set_jvm_args(launch, jvm_args));
  if (min_heap) {
    if (min_heap->empty() || min_heap->size() > 32) return bridge_error("minimum heap is outside its bound");
    set_environment(launch, "VELMORA_GRADLE_BRIDGE_MIN_HEAP", *min_heap);
  }
  if (working_directory) {
    const std::string directory = TRY(bounded_absolute_path(*working_directory, "working directory"));
    set_environment(launch, "VELMORA_GRADLE_BRIDGE_WORKING_DIRECTORY_B64", text::base64url_encode(directory));
  }
  return ok();
}

Status configure_output_capture(process::CommandSpec& launch, std::string_view task_path, const fs::path& capture_path,
                                const CaptureIdentity& identity, bool verify) {
  TRY(ensure_bridge(launch, task_path, verify));
  const std::string path = TRY(bounded_absolute_path(capture_path, "capture path"));
  set_environment(launch, "VELMORA_GRADLE_BRIDGE_CAPTURE_ENABLED", "1");
  set_environment(launch, "VELMORA_GRADLE_BRIDGE_CAPTURE_PATH_B64", text::base64url_encode(path));
  set_environment(launch, "VELMORA_GRADLE_BRIDGE_CAPTURE_DEVICE", std::to_string(identity.device));
  set_environment(launch, "VELMORA_GRADLE_BRIDGE_CAPTURE_INODE", std::to_string(identity.inode));
  set_environment(launch, "VELMORA_GRADLE_BRIDGE_CAPTURE_UID", std::to_string(identity.uid));
  return ok();
}

Status append_java_exec_jvm_args(process::CommandSpec& launch, std::string_view task_path,
                                 const std::vector<std::string>& jvm_args, bool verify) {
  TRY(ensure_bridge(launch, task_path, verify));
  std::vector<std::string> combined;
  if (auto found = launch.env.find(std::string(kJvmArgsField)); found != launch.env.end()) {
    const auto decoded = text::base64url_decode(found->second);
    if (!decoded) return bridge_error("existing JVM argument payload is malformed");
    if (decoded->size() > 65536) return bridge_error("existing JVM argument payload exceeds its bound");
    const nlohmann::json parsed = nlohmann::json::parse(*decoded, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return bridge_error("existing JVM argument payload is malformed");
    for (const nlohmann::json& item : parsed) {
      if (!item.is_string()) return bridge_error("existing JVM argument payload is malformed");
      combined.push_back(item.get<std::string>());
    }
    if (!within_bounds(combined)) return bridge_error("JVM arguments are outside their bounds");
  }
  combined.insert(combined.end(), jvm_args.begin(), jvm_args.end());
  return set_jvm_args(launch, combined);
}

Status revalidate_before_spawn(const process::CommandSpec& launch) {
  bool argument = false;
  for (std::size_t index = 0; index + 1 < launch.args.size(); ++index) {
    if (launch.args[index] == "--init-script" && names_bridge(launch.args[index + 1])) argument = true;
  }
  const auto version = launch.env.find("VELMORA_GRADLE_BRIDGE_VERSION");
  const bool has_version = version != launch.env.end();
  if (!argument && !has_version) return ok();
  if (argument != has_version) return bridge_error("launch contains partial bootstrap state");
  for (const auto& [name, value] : launch.env) {
    if (name.starts_with(ENV_PREFIX) &&
        std::find(kReservedFields.begin(), kReservedFields.end(), name) == kReservedFields.end()) {
      return bridge_error("launch contains an unknown reserved field");
    }
  }
  const auto task = launch.env.find("VELMORA_GRADLE_BRIDGE_TASK_PATH");
  if (version->second != "1" || task == launch.env.end() || task->second != kSupportedTaskPath) {
    return bridge_error("launch contains invalid bootstrap identity");
  }
  return verify_trusted_bootstrap_installation();
}

Status verify_trusted_bootstrap_installation() {
  return gradle_bootstrap::verify_trusted_bootstrap_installation(trusted_bootstrap());
}

Result<fs::path> verify_trusted_bootstrap() {
  TRY(verify_trusted_bootstrap_installation());
  return bridge_script_path();
}

std::string privileged_install_shell() { return gradle_bootstrap::privileged_install_shell(trusted_bootstrap()); }

Result<fs::path> install_trusted_bootstrap() {
  return gradle_bootstrap::install_trusted_bootstrap(trusted_bootstrap());
}

}  // namespace velmora::gradle_bridge
