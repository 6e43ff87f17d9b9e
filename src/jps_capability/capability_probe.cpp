/*
 * Finds the class path for a build by running a small Java program against the IDE's own JARs and
 * checking what it prints. The resolve function captures the plugin inputs, places the program's
 * source in a private cache under a file lock, runs it through the bounded runner, and validates
 * the reported paths. It merges those paths with the captured contributions and revalidates the
 * witness last, so the returned fingerprint is taken after the probe has run. Any failed step ends
 * the run without a partial capability.
 */
#include "jps_capability/capability_probe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "digest/sha256.hpp"
#include "jps_capability/bounded_javac.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_capability/capability_inputs.hpp"
#include "jps_capability/child_environment.hpp"
#include "jps_capability/controller_cache_files.hpp"
#include "jps_capability/directory_inventory.hpp"
#include "jps_capability/dynamic_capability.hpp"
#include "jps_capability/dynamic_capability_checks.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_state/private_files.hpp"
#include "jps_records/status_records.hpp"
#include "paths/display.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBootstrapJars = 2'048;
// Limits the merged class path that resolve returns, while kMaxBootstrapJars limits the one the
// probe itself runs with.
constexpr std::size_t kMaxClasspath = 256;
constexpr std::uint64_t kProbeSourceMaxBytes = 1'048'576;
// Used both to name temporaries and to recognise leftovers; if the two uses differed, orphans
// would stay in the cache.
constexpr std::string_view kTemporaryPrefix = ".VelmoraJpsCapabilityProbe.java.";

VelmoraError probe_failure(std::string text) { return VelmoraError::message(std::move(text)); }
std::string probe_errno_text(int error_number) { return os_error_text(error_number); }

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since it would match at every position
// and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

// Waits for the exclusive lock, polling without blocking, until the wait has passed.
Status lock_exclusively(int fd, const fs::path& lock_path, std::chrono::milliseconds wait) {
  const rt::Deadline deadline = rt::Deadline::after(wait);
  // The first attempt comes before the deadline test, so a wait of zero still tries once.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK means that another holder has the lock and is the only case worth waiting for;
    // other errors are reported at once.
    if (errno != EWOULDBLOCK) {
      return probe_failure(fmt::format("cannot lock `{}`: {}", paths::display(lock_path), probe_errno_text(errno)));
    }
    if (deadline.passed()) {
      return probe_failure(fmt::format("cannot lock `{}`: timed out after {} ms waiting for an exclusive file lock",
                                       paths::display(lock_path), wait.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

// "<prefix><pid>.<instance id>.tmp": the writer's identity, so a leftover can be proved orphaned.
std::string temporary_name() {
  const auto pid = static_cast<std::int32_t>(::getpid());
  return fmt::format("{}{}.{}.tmp", kTemporaryPrefix, pid, platform::current_process_instance_id(pid).value_or("none"));
}

// Under the lock: removes temporaries whose writing process no longer exists.
void remove_orphaned_temporaries(const fs::path& directory) {
  // With the error code overload, a directory that cannot be opened gives an empty iteration, so a
  // failed cleanup does not stop the placement.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(".tmp")) continue;
    const std::string_view identity = std::string_view(name).substr(kTemporaryPrefix.size());
    const std::size_t dot = identity.find('.');
    if (dot == std::string_view::npos) continue;
    std::int32_t pid = 0;
    // std::stoi throws on text that is not a number or does not fit; such a name did not come from
    // temporary_name, so the file is left alone.
    try {
      pid = std::stoi(std::string(identity.substr(0, dot)));
    } catch (...) {
      continue;
    }
    // Takes the part between the first dot and the final ".tmp". For "4711.abc.tmp" the dot is at
    // 4 and the size is 12, so the length is 12 - 4 - 1 - 4 = 3, giving "abc".
    const std::string_view instance = identity.substr(dot + 1, identity.size() - dot - 1 - 4);
    // The pid alone proves nothing, because the system reuses pids. A differing or absent instance
    // id means that the writer is gone, and its file is removed.
    const auto live = platform::current_process_instance_id(pid);
    if (live && *live == instance) continue;  // its writer still runs
    ::unlink(entry.path().c_str());
  }
}

// Writes to a temporary and renames it over the final name, so a reader finds either no source or
// a complete one. The caller must hold the probe lock.
Status write_probe_source(const fs::path& directory, const fs::path& source) {
  // Placed in the target's own directory because rename does not work across file systems.
  const fs::path temporary = directory / temporary_name();
  const std::string shown = paths::display(source);
  ::unlink(temporary.c_str());
  // O_EXCL insists on creating a new file, which is why a leftover of the same name is unlinked
  // first. Mode 0600 limits access to the owner.
  platform::UniqueFd fd(::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return probe_failure(fmt::format("cannot create capability probe source `{}`: {}", shown, probe_errno_text(errno)));
  const std::string_view bytes = probe_source();
  std::size_t written = 0;
  // write may accept fewer bytes than offered, so the loop carries on from the count reached.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before the unlink, which may overwrite errno.
      const int error_number = errno;
      ::unlink(temporary.c_str());
      return probe_failure(
          fmt::format("cannot persist capability probe source `{}`: {}", shown, probe_errno_text(error_number)));
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so that after a crash the final name does not point to
  // unwritten content. If the sync fails, the rename is not attempted.
  if (::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), source.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return probe_failure(
        fmt::format("cannot persist capability probe source `{}`: {}", shown, probe_errno_text(error_number)));
  }
  // The new name is an entry in the directory and not part of the file's data, so it needs a sync
  // of its own.
  TRY(sync_private_parent_directory(source));
  // The descriptor still refers to the same file after the rename, so it can be checked against
  // the final path.
  return validate_private_open_file(fd.get(), source, "capability probe source");
}

}  // namespace

std::string probe_source_identity() {
  // The label and a zero byte go in front of the source before hashing. Any change to the source
  // gives another hash and so another cache directory.
  std::string bytes = "headless-jps-capability-probe-source-v1";
  bytes.push_back('\0');
  bytes.append(probe_source());
  return digest::sha256_hex(bytes);
}

// Returns the path of the cached source and writes it if it is absent. The lock file lies in the
// cache root, outside the hashed directory, so processes with different probe sources share one
// lock. It must be held before the cleanup and the cache lookup, or two processes could both find
// the file missing.
Result<fs::path> ensure_probe_source(const fs::path& controller_cache_root, std::chrono::milliseconds lock_wait) {
  TRY(ensure_private_directory(controller_cache_root));
  const fs::path directory =
      controller_cache_root / fmt::format("capability-probe-{}", probe_source_identity().substr(0, 32));
  const fs::path source = directory / std::string(PROBE_SOURCE_FILE_NAME);
  const fs::path lock_path = controller_cache_root / std::string(PROBE_LOCK_FILE_NAME);
  platform::UniqueFd lock = TRY(open_private_lock_file(lock_path));
  TRY(lock_exclusively(lock.get(), lock_path, lock_wait));
  // Run on the spot as a lambda, so that its early returns lead to the unlock below and not out of
  // the function.
  const auto placed = [&]() -> Status {
    TRY(ensure_private_directory(directory));
    remove_orphaned_temporaries(directory);
    auto cached = read_private_controller_cache_file(source, "capability probe source", kProbeSourceMaxBytes);
    if (cached) {
      // A differing file is refused, not overwritten, because the directory name already stands
      // for exactly this source.
      if (*cached != probe_source()) return probe_failure("cached capability probe source does not match this binary");
      return ok();
    }
    // Only a missing file leads to a write. It is recognised by the system's ENOENT message inside
    // the error text, so that wording has to be passed on unchanged.
    if (cached.error().text().find("No such file or directory") == std::string::npos) {
      return std::unexpected(cached.error());
    }
    return write_probe_source(directory, source);
  }();
  const bool unlocked = ::flock(lock.get(), LOCK_UN) == 0;
  const int unlock_errno = errno;
  // An error from placing the source takes precedence over a failed unlock.
  TRY(placed);
  if (!unlocked) {
    return probe_failure(
        fmt::format("cannot unlock `{}`: {}", paths::display(lock_path), probe_errno_text(unlock_errno)));
  }
  return source;
}

Result<std::vector<fs::path>> bootstrap_classpath(const fs::path& ide_home) {
  const fs::path lib = TRY(canonical_directory(ide_home / "lib", "IDE library root"));
  const fs::path java_lib = TRY(canonical_directory(ide_home / "plugins/java/lib", "IDE Java plugin library"));
  std::vector<fs::path> classpath;
  for (const fs::path& directory : {lib, java_lib}) {
    const std::vector<fs::path> jars = TRY(collect_library_jars(directory, "probe library", "probe bootstrap JAR",
                                                                "probe bootstrap classpath exceeds its safety bound"));
    classpath.insert(classpath.end(), jars.begin(), jars.end());
  }
  const fs::path owner =
      TRY(canonical_file(ide_home / "plugins/java/lib/jps-builders.jar", "probe ClasspathBootstrap owner"));
  // The owner JAR is removed from where the scan found it and put in front, because the JVM
  // searches the class path in order. For a.jar, jps-builders.jar and z.jar the result is
  // jps-builders.jar, a.jar, z.jar.
  std::erase_if(classpath, [&](const fs::path& path) { return same_path_components(path, owner); });
  classpath.insert(classpath.begin(), owner);
  classpath.erase(std::unique(classpath.begin(), classpath.end(),
                              [](const fs::path& a, const fs::path& b) { return same_path_components(a, b); }),
                  classpath.end());
  if (classpath.empty() || classpath.size() > kMaxBootstrapJars) {
    return probe_failure("probe bootstrap classpath count is invalid");
  }
  return classpath;
}

Result<JpsDynamicCapability> resolve(const fs::path& ide_home, const fs::path& plugin_root,
                                     const fs::path& idea_config_root, const fs::path& java_executable,
                                     const fs::path& controller_cache_root, const IdeProductIdentity& identity) {
  // Captured before the probe starts, so the revalidation at the end spans the probe's whole run.
  const CapturedCapabilityInputs captured =
      TRY(capture_capability_inputs_with_hook(ide_home, plugin_root, idea_config_root, identity));
  const std::vector<fs::path> probe_classpath = TRY(bootstrap_classpath(ide_home));
  const fs::path source = TRY(ensure_probe_source(controller_cache_root));
  const fs::path gosu_library = TRY(canonical_directory(plugin_root / "ij-gosu/lib", "Gosu plugin library"));
  const fs::path studio_library = TRY(canonical_directory(plugin_root / "ij-studio/lib", "Studio plugin library"));

  std::string joined;
  for (const fs::path& entry : probe_classpath) {
    // The colon separates class path entries and cannot be escaped, so a path containing one would
    // be read as two entries.
    if (entry.native().find(':') != std::string::npos) {
      return probe_failure(fmt::format("cannot encode capability probe classpath: path `{}` contains the separator `:`",
                                       paths::display(entry)));
    }
    if (!joined.empty()) joined.push_back(':');
    joined += entry.native();
  }
  // Passed to the probe and to parse_probe_output, which ties the parsed text to this run.
  const std::string nonce = TRY(platform::random_hex(32));

  platform::SpawnRequest command;
  command.program = java_executable.string();
  // The source file stands where a main class would, so java compiles and runs it in one step. The
  // nonce and the two library paths after it are the program's own arguments.
  command.argv = {java_executable.string(),
                  "-Xms16m",
                  "-Xmx256m",
                  "-Djava.awt.headless=true",
                  "-Didea.home.path=" + ide_home.string(),
                  "-classpath",
                  joined,
                  source.string(),
                  nonce,
                  gosu_library.string(),
                  studio_library.string()};
  TRY(apply_credential_free_child_environment(command));
  if (!source.has_parent_path()) return probe_failure("capability probe source has no cache directory");
  command.cwd = source.parent_path();
  // With no input attached, a read in the child ends at once instead of waiting on the caller's
  // terminal.
  command.in = platform::Stdio::null();

  BoundedJavacRun run = run_bounded_controller_javac(std::move(command));
  if (!run) {
    std::string error = run.error().error;
    // The runner labels each process as the controller compile. The searched text must match
    // kLabel in bounded_javac.cpp exactly, or the error names the wrong tool.
    replace_all(error, "JPS controller javac", "JPS capability probe");
    return probe_failure(std::move(error));
  }
  // A returned run only means that status and output were obtained. WIFEXITED comes first because
  // WEXITSTATUS has meaning only for a normal exit.
  if (!WIFEXITED(run->exit_status) || WEXITSTATUS(run->exit_status) != 0) {
    return probe_failure(fmt::format("JPS capability probe exited with {}: {}{}", status_text(run->exit_status),
                                     run->stdout_text, run->stderr_text));
  }
  // Anything but whitespace on stderr fails the probe even with exit code 0, including a mere JVM
  // warning.
  if (!text::trim(run->stderr_text).empty()) {
    return probe_failure(fmt::format("JPS capability probe emitted unexpected stderr: {}", run->stderr_text));
  }
  if (run->stdout_text.size() > BOUNDED_JAVAC_OUTPUT_BYTES) {
    return probe_failure("JPS capability probe output exceeds its safety bound");
  }
  const ProbeOutput output = TRY(parse_probe_output(run->stdout_text, nonce));

  const fs::path lib = TRY(canonical_directory(ide_home / "lib", "IDE library root"));
  const fs::path java_lib = TRY(canonical_directory(ide_home / "plugins/java/lib", "IDE Java plugin library"));
  // The core list is checked against the two IDE libraries only. Each provider list may also use
  // its own plugin library, but not the other provider's.
  const auto core = TRY(validate_probe_paths(output.core_entries, {lib, java_lib}, "IDE core"));
  const auto gosu =
      TRY(validate_probe_paths(output.gosu_provider_classpath, {lib, java_lib, gosu_library}, "Gosu provider"));
  const auto studio =
      TRY(validate_probe_paths(output.studio_provider_classpath, {lib, java_lib, studio_library}, "Studio provider"));
  const fs::path gosu_jar =
      TRY(validate_single_probe_path(output.gosu_provider_jar, gosu_library, "Gosu provider JAR"));
  const fs::path studio_jar =
      TRY(validate_single_probe_path(output.studio_provider_jar, studio_library, "Studio provider JAR"));
  const auto contains = [](const std::vector<fs::path>& paths, const fs::path& path) {
    return std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return same_path_components(p, path); });
  };
  if (!contains(gosu, gosu_jar) || !contains(studio, studio_jar)) {
    return probe_failure("Zedorizid provider output does not contain its defining JAR");
  }
  // A product code "XX" with version "1.2" gives "XX-1.2", and both providers are checked against
  // this same text.
  const std::string build_sdk = identity.product_code + "-" + identity.version;
  TRY(validate_provider_build_sdk(gosu, gosu_library, gosu_jar, build_sdk));
  TRY(validate_provider_build_sdk(studio, studio_library, studio_jar, build_sdk));
  TRY(validate_reflection_opens(output.reflection_opens));
  // Searches the list the probe reported rather than reusing the bootstrap path, so the ABI check
  // applies to the JAR that enters the returned class path.
  const auto builders = std::find_if(core.begin(), core.end(), [](const fs::path& path) {
    return path_ends_with(path, "plugins/java/lib/jps-builders.jar");
  });
  if (builders == core.end()) return probe_failure("dynamic IDE classpath is missing jps-builders.jar");
  TRY(validate_terminal_abi(*builders));

  JpsDynamicCapability capability;
  // The first occurrence wins, so a JAR in both the core and a provider list stays at its core
  // position. The order of the lists matters, because it becomes the search order of the class
  // path.
  for (const auto* list : {&core, &gosu, &studio, &captured.contribution_paths}) {
    for (const fs::path& path : *list) {
      if (!contains(capability.classpath, path)) capability.classpath.push_back(path);
    }
  }
  // Counted after duplicates are gone, so overlapping lists do not use up the limit of 256.
  if (capability.classpath.empty() || capability.classpath.size() > kMaxClasspath) {
    return probe_failure("dynamic JPS classpath entry count is invalid");
  }
  // Must stay after the probe and the validations; taken earlier, the fingerprint would not cover
  // changes made while they ran.
  capability.capability_fingerprint =
      TRY(fingerprint::revalidate_with(ide_home, plugin_root, idea_config_root, captured.witness));
  capability.reflection_opens = output.reflection_opens;
  capability.witness = captured.witness;
  return capability;
}

}  // namespace velmora::headless_jps::dynamic_capability
