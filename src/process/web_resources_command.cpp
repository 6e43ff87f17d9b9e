/*
 * Builds a spawn request whose child sources a wrapper script through an inherited descriptor, and
 * ties it to checks that run in the child. Preparation duplicates the caller's descriptors into
 * one shared ChildChecks, records their identities, takes the launch paths from the bound Java
 * home and Node toolchain, and hands the object to a child hook. Configuration then edits only the
 * environment of the finished request, so it has to follow preparation. The supervised entry point
 * chains both, asks for a new session and reports a failure in either step as NotSpawned.
 */
#include "process/web_resources_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <memory>

#include "process/cancellation_marker.hpp"
#include "process/command_spec.hpp"
#include "text/text.hpp"

namespace velmora::process {
namespace {

namespace fs = std::filesystem;

// What the child hook checks, prepared in the engine: duplicates it owns, identities and texts.
struct ChildChecks {
  platform::UniqueFd project;
  platform::UniqueFd wrapper;
  BoundFileIdentity project_identity;
  BoundFileIdentity wrapper_identity;
  BoundJavaHome java;
  std::vector<char> java_text;
  BoundProjectNodeToolchain node;
  NodeLaunchPaths node_paths;
  std::string runtime_name;  // NUL-terminated by std::string
  std::string cli_name;
  // Holds raw pointers into runtime_name and cli_name and borrowed descriptors of node, so those
  // members must stay unchanged once this is filled.
  ChildNodeChecks node_checks;

  // Returns 0 or the error number of the first check that fails. It uses only values prepared
  // beforehand, so no text or path has to be built between fork and exec.
  int run() const noexcept {
    if (int e = verify_child_fd_identity(project.get(), project_identity); e != 0) return e;
    if (int e = verify_child_fd_identity(wrapper.get(), wrapper_identity); e != 0) return e;
    // Entering the directory through the descriptor just verified means that a renamed or replaced
    // path cannot lead the child elsewhere.
    if (::fchdir(project.get()) != 0) return errno;
    const int java_root = java.root_descriptor();
    if (int e = verify_child_fd_identity(java_root, java.root_identity()); e != 0) return e;
    if (int e = verify_child_macos_fgetpath(java_root, java_text); e != 0) return e;
    if (int e = verify_child_java_tree(java_root, java.bin_identity(), java.java_identity()); e != 0) return e;
    // Repeated with the same text after the tree check, so a difference that arises while the tree
    // is being checked is caught too.
    if (int e = verify_child_macos_fgetpath(java_root, java_text); e != 0) return e;
    if (int e = verify_child_node_project_path(node_checks); e != 0) return e;
    if (int e = verify_child_macos_fgetpath(node.directory_fd(BoundProjectNodeToolchain::kRuntime),
                                            node_paths.runtime_path_text);
        e != 0) {
      return e;
    }
    if (int e = verify_child_node_tree(node_checks); e != 0) return e;
    if (int e = verify_child_node_bin_fgetpath(node_checks, node_paths.bin_path_text); e != 0) return e;
    // Comes last so that a child failing any check keeps close-on-exec on both. The shell opens
    // /dev/fd/N only after exec, so the wrapper must survive it; the project descriptor need not,
    // as the working directory is already set.
    if (int e = clear_child_cloexec(wrapper.get()); e != 0) return e;
    return clear_child_cloexec(java_root);
  }
};

Result<struct stat> command_fstat_io(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(VelmoraError::io_last());
  return st;
}

// Drops every existing entry of that name before appending, so the variable occurs once. The
// prefix includes the equals sign: setting PATH leaves an entry such as PATHEXT=x alone.
void command_set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  const std::string prefix = fmt::format("{}=", name);
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

}  // namespace

// Both java_home and node must be non-null, since they are dereferenced at once. The caller keeps
// its own descriptors; the request works on duplicates.
Result<platform::SpawnRequest> prepare_web_resources_command_bound_with_hooks(const BoundWebResourcesInputs& inputs) {
  // Allocated on the heap so that its address stays fixed while the hook is copied or moved. The
  // empty members are filled in below, once the duplicates they depend on exist.
  auto checks = std::make_shared<ChildChecks>(ChildChecks{
      TRY(duplicate_cloexec_fd_at_least_three(inputs.project_fd)),
      TRY(duplicate_cloexec_fd_at_least_three(inputs.wrapper_fd)),
      {},
      {},
      TRY(inputs.java_home->duplicate()),
      {},
      TRY(inputs.node->duplicate()),
      {},
      {},
      {},
      {}});
  // Each descriptor is read twice with the other's reading in between. The first reading becomes
  // the identity the child must find again, and a second reading that differs stops the
  // preparation.
  const auto dir_first = TRY(command_fstat_io(checks->project.get()));
  const auto wrapper_first = TRY(command_fstat_io(checks->wrapper.get()));
  const auto dir_second = TRY(command_fstat_io(checks->project.get()));
  const auto wrapper_second = TRY(command_fstat_io(checks->wrapper.get()));
  checks->project_identity = file_identity_of(dir_first);
  checks->wrapper_identity = file_identity_of(wrapper_first);
  if (file_identity_of(dir_second) != checks->project_identity) {
    return std::unexpected(VelmoraError::message("Web Resources retained project directory changed before spawn"));
  }
  if (file_identity_of(wrapper_second) != checks->wrapper_identity) {
    return std::unexpected(VelmoraError::message("Web Resources retained wrapper snapshot changed before spawn"));
  }
  // The text is kept for the child's comparison, while the path from the same result becomes
  // JAVA_HOME below.
  auto java_launch = TRY(checks->java.prepare_launch_path());
  checks->java_text = std::move(java_launch.text);
  checks->node_paths = TRY(checks->node.prepare_launch_path());

  // Names the duplicate's number, not the caller's: a duplicate numbered 7 gives the script ".
  // /dev/fd/7". It must therefore stay open under that number until the child has been spawned.
  const std::string wrapper_path = fmt::format("/dev/fd/{}", checks->wrapper.get());
  // With sh -c, the first word after the script becomes $0 and the rest become positional
  // parameters. The sourced wrapper thus sees "./." as $0 and webResources as $1.
  auto spec = TRY(CommandSpec("/bin/sh")
                      .append_args({"-c", fmt::format(". {}", wrapper_path), "./.", "webResources",
                                    "-Dgw.webapp.dir=idea/webapp",
                                    fmt::format("-Pprod={}", inputs.minify ? "true" : "false")})
                      .resolved_project_java_home(java_launch.path));
  // A missing PATH stays nullopt, which keeps it apart from a PATH that is set but empty.
  std::optional<std::string> inherited_path;
  if (auto it = spec.env.find("PATH"); it != spec.env.end()) inherited_path = it->second;
  const auto child_path = TRY(BoundProjectNodeToolchain::child_path(checks->node_paths.bin_path, inherited_path));
  platform::SpawnRequest command = prepare_command(spec);
  command_set_variable(command.env, "PATH", child_path);

  checks->runtime_name = checks->node.runtime_name();
  checks->cli_name = checks->node.cli_name();
  // The child receives these names as C strings, which end at the first NUL, so a name with one
  // inside would be checked in shortened form.
  if (checks->runtime_name.find('\0') != std::string::npos) {
    return std::unexpected(VelmoraError::message("Web Resources project Node runtime name contains an unsupported NUL byte"));
  }
  if (checks->cli_name.find('\0') != std::string::npos) {
    return std::unexpected(VelmoraError::message("Web Resources bundled npm CLI name contains an unsupported NUL byte"));
  }
  auto& node_checks = checks->node_checks;
  // The casts rely on the enumerators running from 0 to the count without gaps.
  for (std::size_t i = 0; i < BoundProjectNodeToolchain::kDirectoryCount; ++i) {
    const auto which = static_cast<BoundProjectNodeToolchain::Directory>(i);
    node_checks.directory_fds[i] = checks->node.directory_fd(which);
    node_checks.directory_identities[i] = checks->node.directory_identity(which);
  }
  for (std::size_t i = 0; i < BoundProjectNodeToolchain::kFileCount; ++i) {
    node_checks.file_identities[i] = checks->node.file_identity(static_cast<BoundProjectNodeToolchain::File>(i));
  }
  node_checks.launcher_identity = checks->node.launcher_identity();
  node_checks.runtime_name = checks->runtime_name.c_str();
  node_checks.cli_name = checks->cli_name.c_str();
  // The captured pointer keeps the descriptors and names alive as long as the request or a copy of
  // it holds the hook.
  command.child_hooks.push_back([checks]() noexcept { return checks->run(); });
  return command;
}

// The path ends up between single quotes inside GRADLE_OPTS, so a space is accepted but a quote is
// refused: "/tmp/a b" passes, "/tmp/it's" does not. A refusal leaves the environment untouched.
Status configure_owned_web_resources_gradle(platform::SpawnRequest& command, const fs::path& registry) {
  const std::string& text = registry.native();
  bool supported = !text.empty() && text::is_valid_utf8(text);
  for (std::size_t i = 0; supported && i < text.size(); ++i) {
    // The unsigned cast keeps bytes from 0x80 up from comparing as negative and so below 0x20. The
    // text is already valid UTF-8, so C2 needs only the upper bound: C2 85 is refused, C2 A0
    // passes.
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F is C2 80..C2 9F in UTF-8.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' ||
        (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)) {
      supported = false;
    }
  }
  if (!supported) return std::unexpected(VelmoraError::message("Web Resources private Gradle registry has an unsupported path"));
  // Replaces inherited values of both variables instead of extending them, so options from the
  // engine's environment do not reach the child this way.
  command_set_variable(command.env, "GRADLE_OPTS",
               fmt::format("-Dorg.gradle.daemon=false '-Dorg.gradle.daemon.registry.base={}'", text));
  command_set_variable(command.env, "_JAVA_OPTIONS", "-Dorg.gradle.native=false");
  return {};
}

SupervisedRunResult run_web_resources_command_bound_supervised(const BoundWebResourcesInputs& inputs,
                                                               const fs::path& registry,
                                                               const std::optional<fs::path>& cancel_marker,
                                                               SupervisedSpawnHook binder) {
  // Used only for failures before the runner is called, when no child exists that would need
  // settling.
  const auto not_spawned = [](VelmoraError error) {
    return std::unexpected(SupervisedCommandError{std::move(error), SupervisedSettlement::NotSpawned});
  };
  auto command = prepare_web_resources_command_bound_with_hooks(inputs);
  if (!command) return not_spawned(std::move(command.error()));
  if (auto configured = configure_owned_web_resources_gradle(*command, registry); !configured) {
    return not_spawned(std::move(configured.error()));
  }
  command->new_session = true;
  // An empty hook becomes one that accepts any identity, so the runner is handed a callable in
  // either case.
  if (!binder) binder = [](const SupervisedProcessIdentity&) -> Status { return {}; };
  // The child leads its own session: the engine's interruption settles its group like the marker.
  return run_prepared_bounded_command_with_cancellation(std::move(*command), "gwb webResources",
                                                        kWebResourcesCaptureLimit,
                                                        HelperCancellation{build_interruption_flag()}, cancel_marker,
                                                        std::nullopt, nullptr, std::move(binder));
}

}  // namespace velmora::process
