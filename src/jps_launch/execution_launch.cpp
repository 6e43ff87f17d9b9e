/*
 * Turns a validated launch into the argument lists of two Java processes, the controller and the
 * builder. Both methods check session ids first and return a failure instead of a partial list.
 * They are const and build new lists, so one launch can serve repeated calls with different
 * sessions.
 */
#include "jps_launch/execution_launch.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace velmora::headless_jps::execution_launch {

bool is_session_id(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Hyphens at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12.
    // Hexadecimal digits of either case are accepted.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen ? c != '-' : !hex) return false;
  }
  return true;
}

// The values are matched to fields by position, so their order must follow the struct's
// declaration.
JpsExecutionLaunch JpsExecutionLaunch::original(const ValidatedBuildMainLaunch& launch) {
  return JpsExecutionLaunch{launch.project_root,        launch.java_executable,     launch.javac_executable,
                            launch.preload_config_path, launch.compile_server_root, launch.fs_state_path,
                            launch.builder_arguments,   launch.builder_classpath};
}

Result<std::vector<std::string>> JpsExecutionLaunch::controller_arguments(
    const std::filesystem::path& controller_classpath, std::string_view controller_session_id) const {
  if (!is_session_id(controller_session_id)) return VelmoraError::message("JPS controller session is invalid");
  std::string classpath;
  const auto append = [&](const std::filesystem::path& entry) -> Status {
    if (entry.native().find(':') != std::string::npos) {
      return VelmoraError::message(
          fmt::format("cannot encode controller classpath: entry `{}` contains the path-list separator `:`",
                      text::lossy_utf8(entry.native())));
    }
    if (!classpath.empty()) classpath += ':';
    classpath += entry.native();
    return ok();
  };
  // Java searches the classpath in order, so the controller's entry goes ahead of the builder's.
  TRY(append(controller_classpath));
  for (const std::filesystem::path& entry : builder_classpath) TRY(append(entry));
  return std::vector<std::string>{"-Djava.awt.headless=true",
                                  "-classpath",
                                  classpath,
                                  "VelmoraJpsController",
                                  std::string(controller_session_id),
                                  project_root.native(),
                                  preload_config_path.native()};
}

Result<std::vector<std::string>> JpsExecutionLaunch::builder_command(std::uint16_t controller_port,
                                                                     std::string_view build_main_session_id,
                                                                     std::string_view zedorizid_session_id) const {
  if (controller_port == 0 || !is_session_id(build_main_session_id) || !is_session_id(zedorizid_session_id)) {
    return VelmoraError::message("JPS builder endpoint/session is invalid");
  }
  // Works on a copy, so the stored arguments keep their own session id for the next call.
  std::vector<std::string> arguments = builder_arguments;
  std::size_t replaced = 0;
  for (std::string& argument : arguments) {
    if (argument.starts_with("-Dsession.id=")) {
      argument = fmt::format("-Dsession.id={}", zedorizid_session_id);
      ++replaced;
    }
  }
  // Exactly one session property must have been replaced; none or two is refused. The main class
  // must come last because Java passes whatever follows it to the program, as the values appended
  // below require.
  if (replaced != 1 || arguments.empty() || arguments.back() != "org.jetbrains.jps.cmdline.BuildMain") {
    return VelmoraError::message("JPS builder projection has an inconsistent command shape");
  }
  if (!text::is_valid_utf8(compile_server_root.native())) {
    return VelmoraError::message("JPS compile-server path is not UTF-8");
  }
  arguments.emplace_back("127.0.0.1");
  arguments.push_back(std::to_string(controller_port));
  arguments.emplace_back(build_main_session_id);
  arguments.push_back(compile_server_root.native());
  return arguments;
}

}  // namespace velmora::headless_jps::execution_launch
