// Recognition of one IDE bundle or one Java home, and the small runtime helpers.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "ide_runtime/version_rules.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "product_metadata_projection/projection.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::ide_runtime {

namespace {

namespace pmp = product_metadata_projection;

// Decides whether a directory is a supported IDE bundle or a usable Java home, and fills in the
// record if it is. Checks on names and file modes come before most metadata reads. An empty
// optional means "not one of these", while an error means a metadata read was rejected, and
// callers must keep the two apart. The JDK, bundled and portable entry points each choose
// candidate homes and hand them to from_home, which demands a launcher and reads the version. The
// portable path then overwrites parts of that record with values from the install's own metadata.
constexpr std::array<std::string_view, 13> kIdeNameFragments = {
    "zedorizid studio", "intellij idea", "rustrover", "pycharm",  "webstorm", "goland", "clion",
    "datagrip",         "rider",         "rubymine",  "phpstorm", "appcode",  "aqua",
};

// Entries must be lower case, because the text is lowered before the search. A match anywhere in
// the text is enough.
constexpr std::array<std::string_view, 5> kJbrFragments = {"jbr", "jetbrains runtime", "jetbrainsruntime", "jbrsdk",
                                                           "idea jdk"};

// The install itself is depth 0, so directories down to depth 5 are tested and nothing below them
// is listed.
constexpr std::size_t kPortableHomeMaxDepth = 5;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The file stem as Rust-like path rules read it: the name before its last dot, a leading dot
// not counting.
std::optional<std::string_view> file_stem(const std::filesystem::path& path) {
  const auto name = paths::file_name(path.native());
  if (!name) return std::nullopt;
  // Only the last extension goes: "A.1.app" gives "A.1".
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

// A field that is absent, is not a usable string or holds only blanks gives the same result: no
// value.
std::optional<std::string> present_text(const pmp::Field<std::string>& field) {
  const auto* present = std::get_if<pmp::Present<std::string>>(&field);
  if (present == nullptr) return std::nullopt;
  std::string_view trimmed = text::trim(present->value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The JAVA_VERSION value of a release file's text.
std::optional<std::string> release_java_version(std::string_view release) {
  std::size_t start = 0;
  // An empty text still gets one pass; the test at the end of the loop stops it, and also handles
  // a last line without a newline.
  while (start <= release.size()) {
    std::size_t end = release.find('\n', start);
    if (end == std::string_view::npos) end = release.size();
    std::string_view line = release.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.starts_with("JAVA_VERSION=")) {
      // 13 is the length of "JAVA_VERSION=", so the two must change together.
      std::string_view value = text::trim(line.substr(13));
      const auto strip = [&](char c) {
        while (!value.empty() && value.front() == c) value.remove_prefix(1);
        while (!value.empty() && value.back() == c) value.remove_suffix(1);
      };
      // Double quotes are removed before single ones. The line JAVA_VERSION="17.0.2" gives 17.0.2,
      // and the trim afterwards removes blanks that stood inside the quotes.
      strip('"');
      strip('\'');
      value = text::trim(value);
      // An empty value does not end the search, so a later JAVA_VERSION line can still supply one.
      if (!value.empty()) return std::string(value);
    }
    if (end == release.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

// True if owner, group or others may execute; it does not tell whether the current user can.
bool has_execute_bit(const struct stat& status) { return (status.st_mode & 0111) != 0; }

}  // namespace

std::optional<std::filesystem::path> java_executable(const std::filesystem::path& home) {
  for (const char* name : {"bin/java", "bin/java.exe"}) {
    const std::filesystem::path candidate = home / name;
    struct stat status {};
    // lstat describes a link and not its target, so a linked bin/java is passed over and
    // bin/java.exe is tried next.
    if (::lstat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && has_execute_bit(status)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string runtime_name(const std::filesystem::path& home) {
  const auto name = paths::file_name(home.native());
  // Inside a bundle the last component is just "Home", which tells runtimes apart poorly. For
  // /x/jdk-17/Contents/Home the result is "jdk-17"; for /x/Home, whose parent is not "Contents",
  // it stays "Home".
  if (name && text::ascii_iequals(*name, "Home")) {
    const auto contents = paths::parent(home.native());
    const auto contents_name = contents ? paths::file_name(*contents) : std::nullopt;
    if (contents_name && text::ascii_iequals(*contents_name, "Contents")) {
      const auto install = paths::parent(*contents);
      const auto install_name = install ? paths::file_name(*install) : std::nullopt;
      // An install name that is not valid UTF-8 is converted with loss, whereas a home's own name
      // in that state is replaced by the fixed text below.
      if (install_name) return text::lossy_utf8(*install_name);
    }
  }
  if (name && text::is_valid_utf8(*name) && !text::trim(*name).empty()) return std::string(*name);
  return "Java runtime";
}

RuntimeCandidateKind infer_runtime_kind(std::string_view value) {
  const std::string lower = text::ascii_lower(value);
  for (std::string_view fragment : kJbrFragments) {
    if (contains(lower, fragment)) return RuntimeCandidateKind::Jbr;
  }
  return RuntimeCandidateKind::Jdk;
}

// The number is the first part of the IDE sort key, so lower values are listed first. A name
// containing both fragments gets 0.
std::uint32_t ide_priority(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  if (contains(lower, "zedorizid studio")) return 0;
  if (contains(lower, "intellij idea")) return 1;
  return 2;
}

namespace java_selection {

Result<std::optional<std::string>> java_version(LiveInputs& inputs, const std::filesystem::path& home) {
  const TextRead read = TRY(inputs.bounded_text(home / "release"));
  // The name is consulted only when the release file does not exist. A file that is there but
  // lacks JAVA_VERSION leaves the version unknown.
  if (read.missing()) {
    const auto feature = infer_java_feature_version(runtime_name(home));
    if (!feature) return std::optional<std::string>{};
    return std::optional<std::string>{std::to_string(*feature)};
  }
  if (const std::string* release = read.text()) return release_java_version(*release);
  return std::optional<std::string>{};
}

}  // namespace java_selection

std::optional<std::string> read_java_version(const std::filesystem::path& home) {
  LiveInputs inputs = LiveInputs::create({});
  auto version = java_selection::java_version(inputs, home);
  // There are two layers here: the outer one holds an error, the inner one a version that was not
  // found. Both end up as an empty optional.
  if (!version) return std::nullopt;
  return *version;
}

bool is_app_bundle(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  const auto name = paths::file_name(path.native());
  if (!name) return false;
  // The extension follows the last dot, unless that dot starts the name (".app" has none).
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return text::ascii_iequals(name->substr(dot + 1), "app");
}

std::string path_id(std::string_view prefix, const std::filesystem::path& path) {
  return fmt::format("{}:{}", prefix, paths::display(path));
}

namespace runtime_inventory {

bool app_bundle(const std::filesystem::path& path) { return is_app_bundle(path); }

std::optional<std::filesystem::path> app_executable(const LiveInputs& inputs, const std::filesystem::path& app) {
  std::optional<std::filesystem::path> best;
  std::pair<bool, std::string> best_key;
  for (const auto& file : sorted_children(inputs, app / "Contents" / "MacOS", false, nullptr)) {
    struct stat status {};
    // sorted_children returns paths without their modes, so the file is examined again for the
    // execute bit.
    if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !has_execute_bit(status)) continue;
    const auto name = paths::file_name(file.native());
    // false sorts before true, so the negation puts "studio" first: its key (false, ...) beats
    // (true, ...) of a file whose path comes earlier in the alphabet.
    std::pair<bool, std::string> key{!(name && text::ascii_iequals(*name, "studio")),
                                     text::unicode_lower(paths::display(file))};
    if (!best || key < best_key) {
      best = file;
      best_key = std::move(key);
    }
  }
  return best;
}

Result<AppMetadata> app_metadata(LiveInputs& inputs, const std::filesystem::path& app) {
  AppMetadata out;
  // Stays true when product-info.json is missing, cannot be parsed or has no build number. Once
  // the field is there, even with an unusable value, build.txt is left unread.
  bool consult_build_txt = true;
  const std::filesystem::path resources = app / "Contents" / "Resources";
  const TextRead product_info = TRY(inputs.bounded_text(resources / "product-info.json"));
  if (const std::string* document = product_info.text()) {
    pmp::ProductLimits limits;
    // Both limits equal the bound of the read itself, so a document that was read in full is not
    // refused here for its size or for one long string.
    limits.max_input_bytes = kMetadataByteBound;
    limits.max_scalar_bytes = kMetadataByteBound;
    if (const auto product = pmp::parse(*document, pmp::seed::Product{limits})) {
      out.version = present_text(product->version);
      out.product_code = present_text(product->product_code);
      if (const auto* build = std::get_if<pmp::Present<std::string>>(&product->build_number)) {
        // Needs out.product_code, which is why the code is taken from the document first.
        out.build_number = normalize_intellij_product_info_build_number(build->value, out.product_code, app);
        consult_build_txt = false;
      } else if (!std::holds_alternative<pmp::Absent>(product->build_number)) {
        consult_build_txt = false;  // present, but not a usable string
      }
    }
  }
  if (consult_build_txt) {
    const TextRead build_txt = TRY(inputs.bounded_text(resources / "build.txt"));
    if (const std::string* build = build_txt.text()) {
      if (auto number = normalize_intellij_build_txt_number(*build, out.product_code, app)) {
        out.build_number = std::move(number->build);
        // A product code from product-info.json wins; the one from build.txt only fills a gap.
        if (!out.product_code) out.product_code = std::move(number->product_code);
      }
    }
  }
  return out;
}

Result<std::optional<IdeInstallation>> ide_from_app(LiveInputs& inputs, const std::filesystem::path& app,
                                                    std::string_view source) {
  using Found = std::optional<IdeInstallation>;
  if (!app_bundle(app)) return Found{};
  const auto stem = file_stem(app);
  if (!stem || !text::is_valid_utf8(*stem)) return Found{};
  const std::string name(text::trim(*stem));
  const std::string lower = text::ascii_lower(name);
  // Comes before the fragment and plist tests, so a Toolbox application is excluded even if its
  // plist mentions JetBrains.
  if (contains(lower, "toolbox")) return Found{};
  const bool named = std::any_of(kIdeNameFragments.begin(), kIdeNameFragments.end(),
                                 [&](std::string_view fragment) { return contains(lower, fragment); });
  // A bundle with an unfamiliar name is accepted only if its Info.plist mentions one of two
  // lower-case texts. A plist that is missing or gives no text means it is not recognised.
  if (!named) {
    const TextRead plist = TRY(inputs.bounded_text(app / "Contents" / "Info.plist"));
    const std::string* plist_text = plist.text();
    if (plist_text == nullptr) return Found{};
    const std::string plist_lower = text::ascii_lower(*plist_text);
    if (!contains(plist_lower, "jetbrains") && !contains(plist_lower, "zedorizid studio")) return Found{};
  }
  // A bundle without an executable launcher is not reported, however well its name matches.
  const auto executable = app_executable(inputs, app);
  if (!executable) return Found{};
  AppMetadata metadata = TRY(app_metadata(inputs, app));

  IdeInstallation ide;
  ide.id = path_id("ide", app);
  ide.name = name;
  ide.app_path = paths::display(app);
  ide.executable_path = paths::display(*executable);
  ide.source = std::string(source);
  // Means that the checks above passed: a real bundle directory, a recognised name or plist, and
  // an executable file. Nothing is launched.
  ide.verified = true;
  ide.last_verified_unix_ms = inputs.observation_time_ms();
  ide.version = std::move(metadata.version);
  ide.build_number = std::move(metadata.build_number);
  ide.product_code = std::move(metadata.product_code);
  // Taken from the host, not read from the bundle.
  ide.architecture = std::string(host_runtime_architecture());
  return Found{std::move(ide)};
}

Result<std::optional<RuntimeCandidate>> from_home(LiveInputs& inputs, const std::filesystem::path& home,
                                                  RuntimeCandidateKind kind, std::string_view source) {
  using Found = std::optional<RuntimeCandidate>;
  const auto launcher = java_executable(home);
  if (!launcher) return Found{};
  // A home without a known version is still reported; only a rejected read stops it.
  auto version = TRY(java_selection::java_version(inputs, home));
  RuntimeCandidate runtime;
  // The id includes the kind, so one home read as Jdk and as Jbr would have two ids. Candidates
  // compares homes by path and keeps the first.
  runtime.id = fmt::format("{}:{}", to_text(kind), paths::display(home));
  runtime.name = runtime_name(home);
  runtime.kind = kind;
  runtime.home_path = paths::display(home);
  runtime.java_executable = paths::display(*launcher);
  runtime.version = std::move(version);
  runtime.architecture = std::string(host_runtime_architecture());
  runtime.source = std::string(source);
  runtime.verified = true;
  runtime.last_verified_unix_ms = unix_time_millis();
  // The source text itself selects this branch, so a root label of "portable_toolchains" has an
  // effect beyond display. The id set here is the home directory's name; portable_from_install
  // later replaces it with the artifact's id.
  if (source == "portable_toolchains") {
    const auto name = paths::file_name(home.native());
    if (name && text::is_valid_utf8(*name)) runtime.portable_install_id = std::string(*name);
    runtime.channel = "portable_toolchains";
  }
  return Found{std::move(runtime)};
}

Result<std::optional<RuntimeCandidate>> jdk_from_install(LiveInputs& inputs, const std::filesystem::path& install,
                                                         std::string_view source) {
  // The bundle layout is tried first, then the plain one. The second is tried only when the first
  // has no launcher; an error ends the search at once.
  for (const std::filesystem::path& home : {install / "Contents" / "Home", install}) {
    auto found = TRY(from_home(inputs, home, RuntimeCandidateKind::Jdk, source));
    if (found) return found;
  }
  return std::optional<RuntimeCandidate>{};
}

Result<std::optional<RuntimeCandidate>> bundled_jbr_from_path(LiveInputs& inputs, const std::filesystem::path& app) {
  const std::filesystem::path jbr = app / "Contents" / "jbr";
  // Either layout is named "jbr" by runtime_name: the first through the directory above
  // Contents/Home, the second through its own last component.
  for (const std::filesystem::path& home : {jbr / "Contents" / "Home", jbr}) {
    auto found = TRY(from_home(inputs, home, RuntimeCandidateKind::Jbr, "ide_bundled_jbr"));
    if (found) return found;
  }
  return std::optional<RuntimeCandidate>{};
}

namespace {

// The Java home of a portable install: depth first from the install, in ascending order.
std::optional<std::filesystem::path> portable_home(const LiveInputs& inputs, const std::filesystem::path& directory,
                                                   std::size_t depth) {
  // Links are not followed, so the recursion cannot leave the install through one or run in a
  // circle.
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  for (const std::filesystem::path& home : {directory / "Contents" / "Home", directory}) {
    if (java_executable(home)) return home;
  }
  // Tested after the directory's own homes, so a home at the deepest permitted level is still
  // found.
  if (depth >= kPortableHomeMaxDepth) return std::nullopt;
  for (const auto& child : sorted_children(inputs, directory, true, nullptr)) {
    if (auto home = portable_home(inputs, child, depth + 1)) return home;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<RuntimeCandidate>> portable_from_install(LiveInputs& inputs, const std::filesystem::path& install,
                                                              std::string_view source) {
  using Found = std::optional<RuntimeCandidate>;
  const TextRead read = TRY(inputs.bounded_text(install / kPortableInstallMetadataFileName));
  const std::string* document = read.text();
  if (document == nullptr) return Found{};
  const auto metadata = read_portable_install_metadata(*document);
  // Without metadata that can be read and that yields a reusable artifact, the install is ignored
  // even if it contains a working launcher.
  if (!metadata) return Found{};
  const auto artifact = reusable_portable_runtime_artifact_from_metadata(install, *metadata);
  if (!artifact) return Found{};
  std::optional<std::filesystem::path> home;
  // The install directory comes first here, whereas portable_home tries Contents/Home before the
  // directory itself. With launchers in both places, the install directory is the home.
  if (java_executable(install)) {
    home = install;
  } else {
    home = portable_home(inputs, install, 0);
  }
  if (!home) return Found{};
  // The kind comes from the artifact, not from the directory's name.
  auto found = TRY(from_home(inputs, *home, artifact->kind, source));
  if (!found) return Found{};
  // These assignments must follow from_home, which sets its own id, name, source and version. A
  // blank name or source, or a missing version, in the metadata leaves the derived value in place.
  found->portable_install_id = artifact->id;
  found->channel = "portable_toolchains";
  if (!text::trim(artifact->name).empty()) found->name = artifact->name;
  if (!text::trim(artifact->source).empty()) found->source = artifact->source;
  if (artifact->version) found->version = artifact->version;
  return found;
}

}  // namespace runtime_inventory

Result<IdeInstallation> validate_ide_app(const std::filesystem::path& path) {
  // realpath allocates its result when given a null buffer, so free is the matching deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  // The error has to be taken before another call can change errno.
  if (!resolved) return IoError::last();
  // Links are resolved by now, so a link to a bundle is accepted here although is_app_bundle
  // refuses links.
  const std::filesystem::path canonical(resolved.get());
  LiveInputs inputs = LiveInputs::create({});
  auto ide = runtime_inventory::ide_from_app(inputs, canonical, "explicit");
  // A rejected metadata read and an unrecognised bundle give the caller the same message.
  if (!ide || !*ide) {
    return VelmoraError::message(
        fmt::format("IDE path `{}` is not a supported JetBrains IDE bundle", paths::display(canonical)));
  }
  return std::move(**ide);
}

}  // namespace velmora::ide_runtime
