/*
 * Fills a cache directory with the compiled controller and later proves that such a directory
 * still matches this binary. compile_into writes the source, runs javac, tightens the emitted
 * classes, adds the native and reader artifacts, and writes the manifest last, from digests read
 * back off the disk. verify_controller_cache reads those files again and compares the manifest
 * with freshly computed digests. Both sides share the revision, the manifest table and the class
 * hashing pass, so a change to what is written needs the same change in what is checked.
 */
#include "jps_launch/controller_compile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "digest/sha256.hpp"
#include "digest/sha256_hasher.hpp"
#include "jps_capability/bounded_javac.hpp"
#include "jps_memory/build_memory_plan.hpp"
#include "jps_capability/child_environment.hpp"
#include "jps_capability/controller_cache_files.hpp"
#include "jps_records/controller_failure.hpp"
#include "jps_capability/native_capture_artifact.hpp"
#include "jps_state/private_files.hpp"
#include "json/fields.hpp"
#include "paths/display.hpp"
#include "process/command_spec.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Read limits of 1 MiB for the source and 4 MiB for a single class, handed to the private file
// reader when the cache is read back.
constexpr std::uint64_t kMaxCachedSourceBytes = 1'048'576;
constexpr std::uint64_t kMaxCachedClassBytes = 4'194'304;
constexpr std::string_view kManifestMismatch = "controller cache manifest/source/class hash verification failed";

VelmoraError compile_failure(std::string text) { return VelmoraError::message(std::move(text)); }

using M = ControllerCacheManifest;
// Encoding and decoding both go through this one table, so a field added to the struct must be
// added here too or it is not stored.
constexpr auto kManifestFields =
    json::record<M>("struct ControllerCacheManifest", json::required("schema_version", &M::schema_version),
                    json::required("revision", &M::revision), json::required("product_build", &M::product_build),
                    json::required("source_sha256", &M::source_sha256),
                    json::nullable("native_capture_sha256", &M::native_capture_sha256),
                    json::nullable("reader_compatibility_sha256", &M::reader_compatibility_sha256),
                    json::required("class_sha256", &M::class_sha256));

// The names of a cache directory's entries, each valid UTF-8.
Result<std::vector<std::string>> cache_entry_names(const fs::path& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    return compile_failure(
        fmt::format("cannot list controller cache `{}`: {}", paths::display(directory), os_error_text(errno)));
  }
  // Owns the listing from here on, so each early return in the loop below still closes it.
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because a stale value would turn a normal end into a failure.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0)
        return compile_failure(fmt::format("cannot read controller cache entry: {}", os_error_text(errno)));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!text::is_valid_utf8(name)) return compile_failure("controller cache contains a non-UTF-8 entry");
    names.emplace_back(name);
  }
  return names;
}

// Writes bytes into a new private file (never over an existing one) and syncs them.
struct NewFileTexts {
  std::string create;  // prefix of a failed create
  std::string write;   // prefix of a failed write or sync
  std::string_view label;
};

// O_EXCL makes the create fail when the name already exists, a symbolic link included, so callers
// need a directory that does not yet hold this file. Success means that the bytes were synced and
// that the open file passed the private-file check against its path.
Status write_new_private_file(const fs::path& path, std::string_view bytes, const NewFileTexts& texts) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return compile_failure(fmt::format("{}: {}", texts.create, os_error_text(errno)));
  std::size_t written = 0;
  // A write may take only part of the buffer. With 10,000 bytes and a first write of 4,096, the
  // next one starts at offset 4,096 and asks for 5,904. An empty input skips the loop and leaves
  // an empty file.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it; treating 0 as progress would loop for
    // ever.
    if (n <= 0) return compile_failure(fmt::format("{}: {}", texts.write, os_error_text(n < 0 ? errno : EIO)));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return compile_failure(fmt::format("{}: {}", texts.write, os_error_text(errno)));
  return validate_private_open_file(fd.get(), path, texts.label);
}

// These four files are checked by other means, and the manifest cannot hold its own digest.
// Skipping them lets the hashing pass give the same map before the manifest exists, in
// compile_into, and after, in verify_controller_cache.
bool skipped_cache_file(std::string_view name) {
  return name == CONTROLLER_SOURCE_FILE_NAME || name == native_capture_artifact::FILE_NAME ||
         name == reader_compatibility::ARTIFACT_FILE_NAME || name == CONTROLLER_CACHE_MANIFEST_NAME;
}

// javac creates its output under the process umask, so the mode may be wider than 0600. The file
// is opened without following a link, matched with its path, narrowed, and only then given the
// shared private-file check.
Status secure_compiled_class(const fs::path& path, const std::string& name) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return compile_failure(fmt::format("cannot open compiled controller class `{}`: {}", name, os_error_text(errno)));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return compile_failure(
        fmt::format("cannot inspect compiled controller class `{}`: {}", name, os_error_text(errno)));
  }
  struct stat linked {};
  if (::lstat(path.c_str(), &linked) != 0) {
    return compile_failure(fmt::format("cannot inspect compiled controller path `{}`: {}", name, os_error_text(errno)));
  }
  // Device and inode together identify a file, so equal pairs mean that the name still leads to
  // the descriptor opened above. A link count of 2 is refused because the bytes could then be
  // changed through the other name.
  if (opened.st_dev != linked.st_dev || opened.st_ino != linked.st_ino || !S_ISREG(opened.st_mode) ||
      !S_ISREG(linked.st_mode) || opened.st_nlink != 1 || opened.st_uid != ::geteuid()) {
    return compile_failure(fmt::format("compiled controller class `{}` does not have a safe private identity", name));
  }
  // Works on the descriptor rather than the path, so a name replaced after the comparison cannot
  // redirect the mode change.
  if (::fchmod(fd.get(), 0600) != 0) {
    return compile_failure(fmt::format("cannot secure compiled controller class `{}`: {}", name, os_error_text(errno)));
  }
  return validate_private_open_file(fd.get(), path, "compiled controller class");
}

// Two entries `/a.jar` and `/b.jar` give `/a.jar:/b.jar`, and an empty list gives an empty string.
// The separator has no escape, so an entry `/x:y` would be read as `/x` and `y`; it is refused
// instead.
Result<std::string> joined_builder_classpath(const std::vector<fs::path>& classpath) {
  std::string joined;
  for (const fs::path& entry : classpath) {
    if (entry.native().find(':') != std::string::npos) {
      return compile_failure(
          fmt::format("cannot encode JPS builder classpath: entry `{}` contains the path-list separator `:`",
                      paths::display(entry)));
    }
    if (!joined.empty()) joined.push_back(':');
    joined += entry.native();
  }
  return joined;
}

// The embedded source's digest, taken once.
const std::string& source_digest() {
  // Initialisation of a local static is thread-safe, and the returned reference stays valid while
  // the process runs normally.
  static const std::string value = digest::sha256_hex(controller_source());
  return value;
}

// No archive gives no digest, not the digest of empty text, so a manifest made without a
// correction does not match a launch that has one.
std::optional<std::string> archive_digest(const std::optional<std::string>& archive) {
  if (!archive) return std::nullopt;
  return digest::sha256_hex(*archive);
}

}  // namespace

Result<std::string> encode_controller_cache_manifest(const ControllerCacheManifest& manifest) {
  // Exceptions thrown while encoding end here and become an ordinary failure, which compile_into
  // can report along with its flag.
  try {
    return kManifestFields.write(manifest).dump();
  } catch (const std::exception& error) {
    return compile_failure(fmt::format("cannot encode controller cache manifest: {}", error.what()));
  }
}

Result<ControllerCacheManifest> decode_controller_cache_manifest(std::string_view text) {
  auto decoded = json::read_document(text, [](const json::Value& value) {
    if (value.kind() == json::Value::Kind::array) return kManifestFields.read_strict(value, true);
    return kManifestFields.read(value);
  });
  if (!decoded) return compile_failure(fmt::format("invalid controller cache manifest: {}", decoded.error().text()));
  return std::move(*decoded);
}

// Accepts the exact names in the first list, plus `$` names under the three outer classes in the
// second. `VelmoraJpsController$1.class` passes, while `VelmoraEventPaths$1.class` does not. A
// class added to the embedded source has to be admitted here as well, or the compile fails on an
// unexpected entry.
bool is_controller_class_name(std::string_view name) {
  static constexpr std::string_view kTopLevel[] = {
      "VelmoraJpsController",           "VelmoraResidentMemory",    "VelmoraHeapTelemetry",
      "VelmoraHeapTelemetry$Collector", "VelmoraAttestationFrames", "VelmoraCompactEvents",
      "VelmoraAttestationSender",       "VelmoraEventPaths",        "VelmoraAttestationDrainMetrics",
      "VelmoraPreloadCleanup",          "VelmoraNativeEventCapture"};
  static constexpr std::string_view kNesting[] = {"VelmoraJpsController", "VelmoraResidentMemory",
                                                  "VelmoraNativeEventCapture"};
  if (!name.ends_with(".class")) return false;
  const std::string_view stem = name.substr(0, name.size() - 6);
  for (const std::string_view top : kTopLevel) {
    if (stem == top) return true;
  }
  for (const std::string_view outer : kNesting) {
    // The length test comes first because it keeps the index at outer.size() inside the stem. For
    // `VelmoraJpsController$1` that index is 20, where the `$` stands, and the rest is `1`.
    if (stem.size() <= outer.size() || !stem.starts_with(outer) || stem[outer.size()] != '$') continue;
    const std::string_view rest = stem.substr(outer.size() + 1);
    // `$` is allowed inside the rest, so deeper nesting such as `Outer$Inner$1` is accepted under
    // a listed outer class.
    const bool plain = std::all_of(rest.begin(), rest.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    });
    if (plain) return true;
  }
  return false;
}

// The order of the updates is part of the result: moving one gives a new revision even when no
// input changed. The archive enters as its hexadecimal digest, and without one nothing is added in
// its place.
std::string controller_cache_revision(std::string_view product_build,
                                      const std::optional<std::string>& corrected_archive) {
  digest::Sha256Hasher hasher;
  hasher.update(controller_source());
  hasher.update(reader_compatibility::reader_recipe());
  if (corrected_archive) hasher.update(digest::sha256_hex(*corrected_archive));
  hasher.update(product_build);
  hasher.update(CONTROLLER_CACHE_SCHEMA);
  hasher.update(native_capture_artifact::digest());
  return digest::to_hex(hasher.finish());
}

// Accounts for each name in the directory: it is skipped, hashed as a class, or makes the whole
// pass fail. A stray file therefore spoils the cache rather than being ignored.
Result<ControllerClassDigests> controller_class_hashes(const fs::path& cache_directory) {
  const std::vector<std::string> names = TRY(cache_entry_names(cache_directory));
  ControllerClassDigests digests;
  for (const std::string& name : names) {
    if (skipped_cache_file(name)) continue;
    if (!is_controller_class_name(name)) {
      return compile_failure(fmt::format("controller cache contains unexpected entry `{}`", name));
    }
    // Tested before the class is read and added, so 64 classes pass and a 65th is refused unread.
    if (digests.size() == MAX_CONTROLLER_CLASS_FILES) {
      return compile_failure("controller cache contains too many class files");
    }
    const std::string bytes = TRY(
        read_private_controller_cache_file(cache_directory / name, "cached controller class", kMaxCachedClassBytes));
    // The four bytes that open a Java class file. This catches a truncated or foreign file at
    // compile time, when there is no recorded digest to compare it with.
    if (bytes.size() <= 3 || !bytes.starts_with("\xCA\xFE\xBA\xBE")) {
      return compile_failure(fmt::format("cached controller class `{}` has invalid class magic", name));
    }
    digests.emplace(name, digest::sha256_hex(bytes));
  }
  // Nested or helper classes alone would pass the loop, but the controller could not be started
  // from them.
  if (!digests.contains(std::string(CONTROLLER_MAIN_CLASS_FILE_NAME))) {
    return compile_failure("controller cache is missing its main class");
  }
  return digests;
}

// Must run before the artifacts and the manifest are added, because the source is the only other
// file it lets through. Those later files would be reported as unexpected compiler output.
Status secure_compiled_controller_classes(const fs::path& cache_directory) {
  const std::vector<std::string> names = TRY(cache_entry_names(cache_directory));
  std::size_t classes = 0;
  for (const std::string& name : names) {
    if (name == CONTROLLER_SOURCE_FILE_NAME) continue;
    if (!is_controller_class_name(name)) {
      return compile_failure(fmt::format("controller compiler emitted unexpected cache entry `{}`", name));
    }
    // The count is raised before the test, so the 64th class passes and the 65th fails.
    if (++classes > MAX_CONTROLLER_CLASS_FILES)
      return compile_failure("controller compiler emitted too many class files");
    TRY(secure_compiled_class(cache_directory / name, name));
  }
  if (classes == 0) return compile_failure("controller compiler emitted no class files");
  return ok();
}

// Checks run in sequence and the first failure ends the call. The directory itself comes first,
// and the manifest is read only after the files it describes have passed their own checks.
Result<fs::path> verify_controller_cache(const fs::path& cache_directory, std::string_view revision,
                                         std::string_view product_build,
                                         const std::optional<std::string>& corrected_archive) {
  TRY(validate_controller_cache_directory(cache_directory));
  TRY(reader_compatibility::verify(cache_directory, corrected_archive));
  const std::string source = TRY(read_private_controller_cache_file(cache_directory / CONTROLLER_SOURCE_FILE_NAME,
                                                                    "cached controller source", kMaxCachedSourceBytes));
  // The comparison covers the whole text, so the digest of the embedded source used further down
  // also stands for the file on disk.
  if (source != controller_source()) {
    return compile_failure("cached controller source identity/hash does not match this binary");
  }
  const ControllerClassDigests classes = TRY(controller_class_hashes(cache_directory));
  (void)TRY(native_capture_artifact::open_verified(cache_directory));
  const std::string text = TRY(read_private_controller_cache_file(
      cache_directory / CONTROLLER_CACHE_MANIFEST_NAME, "controller cache manifest", MAX_CONTROLLER_MANIFEST_BYTES));
  const ControllerCacheManifest manifest = TRY(decode_controller_cache_manifest(text));
  // The class comparison covers names as well as digests, so a class that is missing, added or
  // altered makes it false. The optional digests must agree in presence too: null matches only
  // null.
  const bool matches = manifest.schema_version == CONTROLLER_CACHE_SCHEMA && manifest.revision == revision &&
                       manifest.product_build == product_build && manifest.source_sha256 == source_digest() &&
                       manifest.native_capture_sha256 == native_capture_artifact::digest() &&
                       manifest.reader_compatibility_sha256 == archive_digest(corrected_archive) &&
                       manifest.class_sha256 == classes;
  if (!matches) return compile_failure(std::string(kManifestMismatch));
  return cache_directory;
}

// Members are initialised in the order the class declares them, with revision_ last. It has to
// read the members, because the parameters have already been moved from by then.
JpsControllerCompilation::JpsControllerCompilation(fs::path javac_executable, std::vector<fs::path> builder_classpath,
                                                   std::string product_build,
                                                   std::optional<std::string> corrected_archive)
    : javac_executable_(std::move(javac_executable)),
      builder_classpath_(std::move(builder_classpath)),
      product_build_(std::move(product_build)),
      corrected_archive_(std::move(corrected_archive)),
      revision_(controller_cache_revision(product_build_, corrected_archive_)) {}

// The directory must not yet hold the source or the manifest, since both are created exclusively.
// The flag in a failure tells whether the compiler is known to be finished; only the bounded run
// can report it as false.
std::expected<void, ControllerCacheCompileFailure> JpsControllerCompilation::compile_into(const fs::path& directory,
                                                                                          int writer_lock,
                                                                                          const std::atomic<bool>& stop,
                                                                                          rt::Deadline deadline) {
  // Failures after the compiler's proved end leave only this process able to write.
  const auto settled_failure = [](const VelmoraError& error) {
    return std::unexpected(ControllerCacheCompileFailure{error.text(), true});
  };
  const fs::path source = directory / CONTROLLER_SOURCE_FILE_NAME;
  const std::string shown_source = paths::display(source);
  if (Status written = write_new_private_file(source, controller_source(),
                                              {fmt::format("cannot create `{}`", shown_source),
                                               fmt::format("cannot write `{}`", shown_source), "controller source"});
      !written) {
    return settled_failure(written.error());
  }
  // Checked before anything is spawned, so a path that cannot be encoded fails without a compiler
  // run.
  auto classpath = joined_builder_classpath(builder_classpath_);
  if (!classpath) return settled_failure(classpath.error());

  process::CommandSpec javac(javac_executable_.string());
  apply_controller_javac_memory_bounds(javac);
  // `-proc:none` keeps javac from running annotation processors it would find on the builder
  // classpath, and `-encoding` makes decoding independent of the locale. `-d` names the directory
  // that holds the source, which is why the later class check tolerates that file.
  javac.append_args(
      {"-proc:none", "-encoding", "UTF-8", "-classpath", *classpath, "-d", directory.string(), source.string()});
  platform::SpawnRequest command = process::prepare_command(javac);
  if (Status environment = apply_credential_free_child_environment(command); !environment) {
    return settled_failure(environment.error());
  }
  // With null input the compiler sees end of file at once and cannot wait for a terminal.
  command.in = platform::Stdio::null();
  // The compiler holds the temporary's writer lock for as long as it lives.
  command.keep.push_back({writer_lock, 3});
  const BoundedJavacRun run = run_bounded_controller_javac_stop_aware(std::move(command), stop, deadline);
  // The settled flag is passed on as the runner reported it, because here the compiler may not be
  // known to have ended.
  if (!run) return std::unexpected(ControllerCacheCompileFailure{run.error().error, run.error().settled});
  // The exit code means something only after a normal exit. On Linux a kill by signal 9 gives
  // status 9, whose exit-code bits are 0, so testing the code alone would take it for success.
  if (!WIFEXITED(run->exit_status) || WEXITSTATUS(run->exit_status) != 0) {
    return std::unexpected(ControllerCacheCompileFailure{
        fmt::format("JPS controller compilation failed: {}{}", run->stdout_text, run->stderr_text), true});
  }

  // Classes are secured first, while only the source and compiler output are present; the two
  // artifacts follow.
  if (Status secured = secure_compiled_controller_classes(directory); !secured) return settled_failure(secured.error());
  if (Status published = native_capture_artifact::publish(directory); !published) {
    return settled_failure(published.error());
  }
  if (Status published = reader_compatibility::publish(directory, corrected_archive_); !published) {
    return settled_failure(published.error());
  }
  // Digests come from the files on disk after both artifacts are in place, through the same pass
  // that verification uses.
  auto classes = controller_class_hashes(directory);
  if (!classes) return settled_failure(classes.error());
  const ControllerCacheManifest manifest{std::string(CONTROLLER_CACHE_SCHEMA),
                                         revision_,
                                         product_build_,
                                         source_digest(),
                                         native_capture_artifact::digest(),
                                         archive_digest(corrected_archive_),
                                         std::move(*classes)};
  auto encoded = encode_controller_cache_manifest(manifest);
  if (!encoded) return settled_failure(encoded.error());
  // Verification reads the manifest under the same limit of 65,536 bytes, so a larger one would
  // give a cache that could not be read back.
  if (encoded->size() > MAX_CONTROLLER_MANIFEST_BYTES) {
    return settled_failure(compile_failure("controller cache manifest exceeds its safety bound"));
  }
  // Written last, so a compile that stops earlier leaves no manifest and the directory cannot pass
  // verification.
  if (Status written =
          write_new_private_file(directory / CONTROLLER_CACHE_MANIFEST_NAME, *encoded,
                                 {"cannot create controller cache manifest", "cannot persist controller cache manifest",
                                  "controller cache manifest"});
      !written) {
    return settled_failure(written.error());
  }
  return {};
}

// Uses the revision and inputs fixed at construction, so the check asks for what compile_into
// recorded.
Status JpsControllerCompilation::verify(const fs::path& directory) {
  TRY(verify_controller_cache(directory, revision_, product_build_, corrected_archive_));
  return ok();
}

Result<CompiledController> ensure_controller_compiled(const ValidatedBuildMainLaunch& launch,
                                                      const fs::path& controller_cache_root,
                                                      const std::atomic<bool>& stop) {
  // The clock starts before the reader correction is resolved, so time spent there is taken from
  // the compile: 30 seconds of resolving leave 90.
  const rt::Deadline deadline = rt::Deadline::after(CONTROLLER_PREPARATION_BOUND);
  std::optional<reader_compatibility::Correction> correction =
      TRY(reader_compatibility::resolve(launch.builder_classpath, stop, deadline));
  TRY(ensure_private_directory(controller_cache_root));
  std::optional<std::string> archive;
  // Copied rather than moved, because the whole correction is returned to the caller below.
  if (correction) archive = correction->archive;
  JpsControllerCompilation compilation(launch.javac_executable, launch.builder_classpath, launch.product_build,
                                       std::move(archive));
  // Calls the overload that takes a cache root and a compilation, so this is not recursion.
  fs::path directory = TRY(ensure_controller_compiled(controller_cache_root, compilation, stop, deadline));
  return CompiledController{std::move(directory), std::move(correction)};
}

}  // namespace velmora::headless_jps
