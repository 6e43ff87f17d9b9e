#pragma once
// The runtime inventory: the IntelliJ-family IDE applications and the Java homes installed in
// a fixed, bounded set of known locations, as IdeInstallation and RuntimeCandidate records.
//
// It never walks an arbitrary tree: it lists a handful of roots one level deep (the Toolbox
// tree to depth 8), recognises bundles and homes by fixed rules and stops at fixed counts (512
// entries per listed directory, 64 IDEs, 2,000 expanded directories per Toolbox root, 128
// retained homes, depth 5 inside a portable install, 4 MiB per metadata file). Every metadata
// file goes through the live inputs' bounded read; every listing through their `children`.
// All operations run on the caller's thread and share nothing but the inputs they are given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {

struct RuntimeDiscoveryRoot {
  std::filesystem::path path;
  std::string label;  // the `source` of what is found there
  bool operator==(const RuntimeDiscoveryRoot&) const = default;
};

struct RuntimeDiscoveryRoots {
  std::vector<RuntimeDiscoveryRoot> application_roots;  // children may be IDE bundles
  std::vector<RuntimeDiscoveryRoot> toolbox_roots;      // IDE bundles at some depth
  std::vector<RuntimeDiscoveryRoot> jvm_roots;          // JavaVirtualMachines layout
  std::vector<RuntimeDiscoveryRoot> jdk_roots;          // IDE-downloaded layout
  std::vector<RuntimeDiscoveryRoot> portable_roots;     // app-owned portable installs

  // The known roots for a home directory: /Applications, H/Applications, the Toolbox apps
  // folder, /Library/Java/JavaVirtualMachines, this system's JDK folder /usr/lib/jvm
  // ("system_jvm"), H/Library/Java/JavaVirtualMachines, H/.jdks and the portable install root
  // (".velmora/portable-toolchains", relative, without a home).
  static RuntimeDiscoveryRoots from_home(const std::optional<std::filesystem::path>& home);
  // from_home with HOME (unset or empty: no home).
  static RuntimeDiscoveryRoots default_macos();

  bool operator==(const RuntimeDiscoveryRoots&) const = default;
};

// This system's folder of installed JDKs, listed like /Library/Java/JavaVirtualMachines.
inline constexpr std::string_view kSystemJvmRoot = "/usr/lib/jvm";
inline constexpr std::string_view kSystemJvmLabel = "system_jvm";

struct GlobalRuntimeDiscovery {
  std::vector<IdeInstallation> ide_installations;    // at most 64, sorted
  std::vector<RuntimeCandidate> runtime_candidates;  // at most 128, sorted
  std::vector<std::string> warnings;                 // in the order they arose
};

inline constexpr std::size_t kMaxInventoryIdes = 64;
inline constexpr std::size_t kMaxRetainedHomes = 128;

// The global inventory with its own inputs (HOME, no project, rejections collected); the
// recorded rejections follow the walk's warnings. Never fails.
GlobalRuntimeDiscovery discover_global_runtime(const RuntimeDiscoveryRoots& roots);

// The IDE bundle at `path`, canonicalised and recognised with source "explicit"; fails with
// the I/O error of canonicalisation or "IDE path `{}` is not a supported JetBrains IDE bundle".
Result<IdeInstallation> validate_ide_app(const std::filesystem::path& path);

// True when the path itself (a final symbolic link not followed) is a directory whose
// extension is "app" in any ASCII case. Reads the file system.
bool is_app_bundle(const std::filesystem::path& path);

// "{prefix}:{display form}": a record's `id`, as the inventory forms it for IDEs ("ide").
std::string path_id(std::string_view prefix, const std::filesystem::path& path);

// home/bin/java, else home/bin/java.exe: the first that is a regular file (not a symbolic
// link) with an execute bit.
std::optional<std::filesystem::path> java_executable(const std::filesystem::path& home);
// The install directory's name for ".../X/Contents/Home", else the home's own name when UTF-8
// and not blank, else "Java runtime".
std::string runtime_name(const std::filesystem::path& home);
// Jbr when the text names a JetBrains runtime ("jbr", "jetbrains runtime", ...), else Jdk.
RuntimeCandidateKind infer_runtime_kind(std::string_view text);
// 0 for Zedorizid Studio, 1 for IntelliJ IDEA, 2 for any other name.
std::uint32_t ide_priority(std::string_view name);
// The version of a home with fresh, non-collecting inputs; any error reads as nothing.
std::optional<std::string> read_java_version(const std::filesystem::path& home);

namespace java_selection {
// JAVA_VERSION of home/release; without that file, the feature version its name implies;
// nothing when the file is unreadable or has no such value. A rejected read is the error.
Result<std::optional<std::string>> java_version(LiveInputs& inputs, const std::filesystem::path& home);
}  // namespace java_selection

namespace retention {

using Predicate = std::function<bool(const RuntimeCandidate&)>;

// The runtime homes of one walk: the first record seen for a home wins, at most 128 distinct
// homes count, and a refused home is remembered as refused. Either every retained candidate
// is kept in order, or only the best one the predicate accepts (Jdk before Jbr, then lower-case
// name, then lower-case home; ties keep the earlier).
class Candidates {
 public:
  static Candidates keep_all();
  static Candidates best(Predicate predicate);

  // The id now recorded for the candidate's home: its own when retained, an earlier
  // candidate's for a home already seen, nothing when refused for the limit.
  std::optional<std::string> push(RuntimeCandidate candidate);

  std::size_t retained_count() const noexcept { return retained_count_; }
  std::vector<RuntimeCandidate>& retained() noexcept { return retained_; }
  std::optional<RuntimeCandidate>& best_candidate() noexcept { return best_; }

 private:
  std::optional<Predicate> predicate_;  // set in the best form
  std::vector<RuntimeCandidate> retained_;
  std::optional<RuntimeCandidate> best_;
  std::map<std::string, std::optional<std::string>> home_keys_;
  std::size_t retained_count_ = 0;
};

// An IDE as selection keeps it.
struct SelectedRuntimeIde {
  std::string name;
  std::string app_path;
};

}  // namespace retention

namespace runtime_inventory {

// The global walk over explicit roots.
Result<GlobalRuntimeDiscovery> discover(LiveInputs& inputs, const RuntimeDiscoveryRoots& roots);

// The same walk keeping only the best runtime the predicate accepts; warnings discarded.
Result<std::optional<RuntimeCandidate>> select(LiveInputs& inputs, const RuntimeDiscoveryRoots& roots,
                                               retention::Predicate predicate);

// Children of a directory, sorted by their lower-case display form. Directory mode keeps real
// directories (links dropped); file mode keeps regular files that are not links. A listing
// failure gives nothing, and in directory mode, unless the directory is missing, appends
// "skipped unreadable runtime directory {}: {}" to `warnings` (when given).
std::vector<std::filesystem::path> sorted_children(const LiveInputs& inputs, const std::filesystem::path& directory,
                                                   bool directories, std::vector<std::string>* warnings);

bool app_bundle(const std::filesystem::path& path);
// The launcher in app/Contents/MacOS: one named "studio" (any case) first, else the
// alphabetically first executable regular file.
std::optional<std::filesystem::path> app_executable(const LiveInputs& inputs, const std::filesystem::path& app);

struct AppMetadata {
  std::optional<std::string> version;
  std::optional<std::string> build_number;
  std::optional<std::string> product_code;
  bool operator==(const AppMetadata&) const = default;
};
// Version, build number and product code from product-info.json, build.txt as the fallback.
Result<AppMetadata> app_metadata(LiveInputs& inputs, const std::filesystem::path& app);

Result<std::optional<IdeInstallation>> ide_from_app(LiveInputs& inputs, const std::filesystem::path& app,
                                                    std::string_view source);

Result<std::optional<RuntimeCandidate>> from_home(LiveInputs& inputs, const std::filesystem::path& home,
                                                  RuntimeCandidateKind kind, std::string_view source);
// install/Contents/Home, else install itself, as a Jdk.
Result<std::optional<RuntimeCandidate>> jdk_from_install(LiveInputs& inputs, const std::filesystem::path& install,
                                                         std::string_view source);
// app/Contents/jbr/Contents/Home, else app/Contents/jbr, as a Jbr from "ide_bundled_jbr".
Result<std::optional<RuntimeCandidate>> bundled_jbr_from_path(LiveInputs& inputs, const std::filesystem::path& app);
// A portable install whose metadata passes the portable metadata checks; nothing otherwise.
Result<std::optional<RuntimeCandidate>> portable_from_install(LiveInputs& inputs, const std::filesystem::path& install,
                                                              std::string_view source);

}  // namespace runtime_inventory

}  // namespace velmora::ide_runtime
