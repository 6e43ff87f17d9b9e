/*
 * Works out what a direct `java` launch of an IntelliJ module will load, and checks later that it
 * is still the same. Preparation reads the project model, lets a RuntimeClasspathResolver collect
 * the entries, records an ExactPathIdentity for the executable and each entry, and finds the one
 * entry holding the main class. The guard carries those results to revalidate_before_spawn, which
 * has to run right before the launch. Both passes share resolve_unique_main_class_owner, so a
 * different answer comes from the file system and not from different lookup rules.
 */
#include "intellij_application_launcher/direct_runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>

#include "intellij_application_launcher/runtime_classpath.hpp"
#include "intellij_application_launcher/runtime_model.hpp"
#include "paths/display.hpp"
#include "platform/libarchive.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::intellij_application_launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kJarEntryLimit = 1'000'000;
constexpr std::string_view kClasspathEntryLabel = "selected IntelliJ Application runtime classpath entry";

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

// Accepts ASCII names only: `Main$1` and `_x` pass, while `1Main`, an empty part and names with
// other Unicode letters do not. Since `/` and `.` are refused too, a class path built from
// accepted parts cannot climb out of a classpath root by its spelling.
bool is_java_identifier(std::string_view part) {
  if (part.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
  if (!letter(part.front())) return false;
  for (const char c : part.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Whether the JAR holds the class file: nothing, once, or a failure (twice included).
Result<bool> jar_holds_class(const fs::path& jar, std::string_view class_path, std::string_view main_class) {
  // O_NOFOLLOW makes the open fail if the JAR has become a link since the caller's lstat. `fd` is
  // declared before `reader` so that it is closed only after the reader is freed.
  platform::UniqueFd fd(::open(jar.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  const auto& api = *TRY(platform::libarchive());
  std::unique_ptr<archive, decltype(api.read_free)> reader(api.read_new(), api.read_free);
  if (!reader)
    return fail(
        fmt::format("selected IntelliJ Application runtime JAR `{}` is invalid: out of memory", paths::display(jar)));
  api.read_support_format_zip(reader.get());
  if (api.read_open_fd(reader.get(), fd.get(), 65'536) != ARCHIVE_OK) {
    return fail(fmt::format("selected IntelliJ Application runtime JAR `{}` is invalid: not a ZIP archive",
                            paths::display(jar)));
  }
  bool found = false;
  std::size_t entries = 0;
  for (archive_entry* entry = nullptr;;) {
    const int status = api.read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return fail(fmt::format("cannot inspect selected IntelliJ Application runtime JAR `{}`: entry {} is unreadable",
                              paths::display(jar), entries));
    }
    // Inclusive: 1,000,000 entries are still read, and the next header fails.
    if (++entries > kJarEntryLimit) {
      return fail(fmt::format("selected IntelliJ Application runtime JAR `{}` exceeds the entry safety bound",
                              paths::display(jar)));
    }
    const char* name = api.entry_pathname(entry);
    if (name == nullptr || std::string_view(name) != class_path) continue;
    // The scan goes on after the first hit, because a ZIP may hold the same name twice and
    // stopping early would hide the second one.
    if (found) {
      return fail(fmt::format("selected IntelliJ Application main class `{}` is duplicated inside runtime JAR `{}`",
                              main_class, paths::display(jar)));
    }
    found = true;
  }
  return found;
}

}  // namespace

Result<ExactPathIdentity> ExactPathIdentity::capture(const fs::path& path, std::string_view label) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} `{}` is a symlink", label, paths::display(path)));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} `{}` is not a regular file or directory", label, paths::display(path)));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  // lstat refuses a link only in the last component; this text comparison covers the rest. With
  // `/a` linking to `/b`, `/a/java` resolves to `/b/java` and is refused. A relative path or a
  // `..` fails here as well, so callers have to pass canonical paths.
  if (canonical.native() != path.native()) {
    return fail(fmt::format("{} `{}` changed while its identity was captured", label, paths::display(path)));
  }
  ExactPathIdentity identity;
  identity.canonical_path = canonical;
  identity.modified = std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.device = static_cast<std::int64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  identity.link_count = static_cast<std::uint32_t>(st.st_nlink);
  identity.owner_uid = st.st_uid;
  identity.mode = static_cast<std::uint16_t>(st.st_mode);
  identity.is_directory = S_ISDIR(st.st_mode);
  return identity;
}

// Captures the stored path afresh and compares every field through the defaulted operator==. A
// path that has vanished or turned into a link fails inside capture, with that step's message
// instead of the one below.
Status ExactPathIdentity::revalidate(std::string_view label) const {
  const ExactPathIdentity now = TRY(capture(canonical_path, label));
  if (now != *this) {
    return fail(fmt::format("{} `{}` changed before direct server launch", label, paths::display(canonical_path)));
  }
  return ok();
}

Result<MainClassOwner> resolve_unique_main_class_owner(const std::vector<fs::path>& classpath,
                                                       std::string_view main_class) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = main_class.find('.', start);
    parts.push_back(main_class.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A class in the default package has just one part and is refused. `com.example.Main` has three
  // and becomes `com/example/Main.class`, the spelling used both below a directory and inside a
  // JAR.
  bool supported = parts.size() >= 2;
  for (const std::string_view part : parts) supported = supported && is_java_identifier(part);
  if (!supported)
    return fail(fmt::format("selected IntelliJ Application main class `{}` has an unsupported name", main_class));
  std::string class_path;
  for (const std::string_view part : parts) class_path += (class_path.empty() ? "" : "/") + std::string(part);
  class_path += ".class";

  std::vector<MainClassOwner> owners;
  for (const fs::path& entry : classpath) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return IoError::last();
    if (S_ISDIR(st.st_mode)) {
      const fs::path file = entry / class_path;
      struct stat class_st {};
      if (::lstat(file.c_str(), &class_st) != 0) {
        // Only a missing file means that this root lacks the class. Other failures stop the
        // search, since skipping them could make an ambiguous class look unique.
        if (errno == ENOENT) continue;
        return IoError::last();
      }
      if (!S_ISREG(class_st.st_mode)) {
        return fail(
            fmt::format("selected IntelliJ Application main class `{}` is not a regular class file", main_class));
      }
      std::error_code ec;
      const fs::path canonical = fs::canonical(file, ec);
      if (ec) return IoError::from_errno(ec.value());
      // The lstat above covers just the class file itself. A linked package directory, such as
      // `com` pointing elsewhere, makes the canonical path differ from the joined one. This needs
      // `entry` to be canonical already.
      if (!lies_inside(canonical, entry) || canonical != file) {
        return fail(fmt::format("selected IntelliJ Application main class `{}` escapes its runtime root", main_class));
      }
      owners.push_back({entry, TRY(ExactPathIdentity::capture(canonical, "selected IntelliJ Application main class"))});
    } else if (S_ISLNK(st.st_mode)) {
      return fail(fmt::format("selected IntelliJ Application runtime classpath entry `{}` became a symlink",
                              paths::display(entry)));
    } else if (S_ISREG(st.st_mode) && entry.extension() == ".jar") {
      // A JAR owner carries no class identity; the JAR's own identity in the guard, with its size
      // and modification time, stands for its content.
      if (TRY(jar_holds_class(entry, class_path, main_class))) owners.push_back({entry, std::nullopt});
    } else {
      return fail(
          fmt::format("selected IntelliJ Application runtime classpath entry `{}` is neither a directory nor a JAR",
                      paths::display(entry)));
    }
  }
  if (owners.empty()) {
    return fail(fmt::format(
        "selected IntelliJ Application main class `{}` is absent from the resolved production runtime classpath",
        main_class));
  }
  // The JVM would take the first match in classpath order; requiring a single owner keeps that
  // order from deciding which class runs. An entry listed twice would count twice, which the
  // resolver's duplicate check prevents.
  if (owners.size() > 1) {
    return fail(fmt::format(
        "selected IntelliJ Application main class `{}` is ambiguous across the resolved production runtime classpath",
        main_class));
  }
  return owners.front();
}

Result<fs::path> resolve_idea_runtime_jar(const fs::path& ide_app) {
  const fs::path app = TRY(canonical_directory(ide_app, "selected IntelliJ application"));
  if (app.extension() != ".app") {
    return fail(fmt::format("selected IntelliJ application `{}` is not an .app bundle", paths::display(app)));
  }
  const fs::path jar = app / "Contents/lib/idea_rt.jar";
  struct stat st {};
  // A failed lstat and a wrong file type share one message. A linked `Contents` or `lib` gets past
  // this test and is refused further down if it leads out of the bundle.
  if (::lstat(jar.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(
        fmt::format("selected IntelliJ runtime JAR `{}` is not a regular non-symlink file", paths::display(jar)));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(jar, ec);
  if (ec) return IoError::from_errno(ec.value());
  if (!lies_inside(canonical, app)) return fail("selected IntelliJ runtime JAR escapes the selected application");
  return canonical;
}

Result<PreparedDirectApplicationRuntime> prepare_direct_application_runtime(const fs::path& java_executable,
                                                                            const fs::path& project_root,
                                                                            std::string_view module_name,
                                                                            const std::optional<fs::path>& ide_app,
                                                                            std::string_view main_class) {
  const fs::path root = TRY(canonical_directory(project_root, "project root"));
  TRY(require_supported_module_name(module_name));
  const ModuleRegistry registry = TRY(read_module_registry(root));
  if (!registry.contains(std::string(module_name))) {
    return fail(fmt::format("selected IntelliJ Application module `{}` is absent from .idea/modules.xml", module_name));
  }
  const ProjectLibraryIndex libraries = TRY(read_project_library_index(root));
  RuntimeClasspathResolver resolver(root, registry, libraries);
  TRY(resolver.append_module(module_name));
  // Added after the module, so the IDE's JAR comes behind the module's own entries unless the same
  // path is already there.
  if (ide_app) TRY(resolver.push_entry(TRY(resolve_idea_runtime_jar(*ide_app))));
  if (resolver.entries().empty()) {
    return fail(fmt::format("selected IntelliJ Application module `{}` has an empty production runtime classpath",
                            module_name));
  }
  for (const fs::path& entry : resolver.entries()) {
    // `java` splits its classpath at `:`, so the single entry `/a:b/c.jar` would be read as `/a`
    // and `b/c.jar`.
    if (entry.native().find(':') != std::string::npos) {
      return fail(fmt::format(
          "selected IntelliJ Application runtime classpath cannot be encoded: path segment contains separator `:`"));
    }
  }
  PreparedDirectApplicationRuntime prepared;
  prepared.guard.java_executable = TRY(ExactPathIdentity::capture(java_executable, "selected Java executable"));
  if (prepared.guard.java_executable.is_directory) return fail("selected Java executable is not a regular file");
  struct stat st {};
  if (::stat(java_executable.c_str(), &st) != 0) return IoError::last();
  // Any one of the three execute bits is enough: 0755 and 0100 pass, 0644 does not. Whether the
  // current user may run the file is not asked here.
  if ((st.st_mode & 0111) == 0) {
    return fail(fmt::format("selected Java executable `{}` is not executable", paths::display(java_executable)));
  }
  for (const fs::path& entry : resolver.entries()) {
    prepared.guard.classpath.push_back(TRY(ExactPathIdentity::capture(entry, kClasspathEntryLabel)));
  }
  prepared.guard.main_class_name = std::string(main_class);
  prepared.guard.main_class_owner = TRY(resolve_unique_main_class_owner(resolver.entries(), main_class));
  prepared.classpath = resolver.entries();
  return prepared;
}

// Identities come first, so the owner search runs over paths just confirmed to be what was
// captured. The search is a full one that scans the JARs again, so a class that has newly appeared
// in a second directory entry is reported as ambiguous.
Status PreparedDirectApplicationRuntime::revalidate_before_spawn() const {
  TRY(guard.java_executable.revalidate("selected Java executable"));
  std::vector<fs::path> entries;
  for (const ExactPathIdentity& identity : guard.classpath) {
    TRY(identity.revalidate(kClasspathEntryLabel));
    entries.push_back(identity.canonical_path);
  }
  const MainClassOwner owner = TRY(resolve_unique_main_class_owner(entries, guard.main_class_name));
  // For a directory owner this compares the class file's identity too, so a recompiled class is
  // refused even though its path is the same.
  if (owner != guard.main_class_owner) {
    return fail(
        fmt::format("selected IntelliJ Application main class `{}` changed ownership before direct server launch",
                    guard.main_class_name));
  }
  return ok();
}

}  // namespace velmora::intellij_application_launcher
