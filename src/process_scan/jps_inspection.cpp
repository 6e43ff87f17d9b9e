/*
 * Judges a process by its exact argument vector, in stages that each narrow the answer. A Java
 * launcher check and the main class index come first; resolve_jps_entrypoint then turns that index
 * into two positions, the end of the JVM options and the builder's main class. Root inference
 * reads the options before the first position and the builder's arguments after the second,
 * feeding what it finds to a collector that settles on none, one or ambiguous. The heap reader
 * needs only the first position. No state outlives a call, but both positions must come from the
 * same vector they are applied to.
 */
#include "process_scan/jps_inspection.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "process_scan/exact_arguments.hpp"
#include "process_scan/java_launcher.hpp"
#include "process_scan/project_root.hpp"
#include "process_scan/row_filters.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLauncherJarSuffix = "/plugins/java/lib/jps-launcher.jar";
constexpr std::string_view kCompileServerMarker = "/.idea/settings/system/compile-server";
// The largest byte count that is a whole number of MiB.
constexpr std::uint64_t kMaxHeapBytes = 18'446'744'073'708'503'040ULL;

bool is_builder_class(std::string_view argument) {
  return argument == kJpsBuildMainClass || argument == kEngineJpsControllerClass;
}

// Lossy UTF-8, "\" read as "/", ASCII lower case: the form both path tests compare.
std::string slash_lowered(std::string_view text) {
  std::string s = text::ascii_lower(text::lossy_utf8(text));
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A jps.log.dir or compile-server value names its project by the part before "/.idea/", else by
// the nearest project root at or above the path itself.
std::optional<fs::path> idea_scoped_candidate(std::string_view value) {
  if (auto root = project_root_from_idea_scoped_path(value)) return root;
  return project_root_from_existing_path_token(value);
}

// Gathers root candidates from several sources into one verdict. Doubt is sticky: once ambiguous_
// is set, no later good candidate clears it.
class RootCollector {
 public:
  // An empty candidate counts as doubt, not as "nothing here". A caller for whom a missing root is
  // harmless must test the candidate before calling.
  void add(const std::optional<fs::path>& candidate) {
    if (!candidate) {
      ambiguous_ = true;
      return;
    }
    const auto root = canonical_jps_project_root(*candidate);
    if (!root) {
      ambiguous_ = true;
      return;
    }
    push_canonical_jps_root(roots_, seen_, *root);
  }
  void set_ambiguous() { ambiguous_ = true; }

  // Callable only on an rvalue because it moves the roots out; the collector is spent afterwards.
  JpsProjectRootInference finish() && {
    // Doubt is tested first so that it wins over a single good root, and also over an empty list,
    // which would otherwise read as none. The roots found so far still travel with the ambiguous
    // answer.
    if (ambiguous_ || roots_.size() > 1) return JpsProjectRootInference::ambiguous(std::move(roots_));
    if (roots_.empty()) return JpsProjectRootInference::none();
    return JpsProjectRootInference::one(std::move(roots_.front()));
  }

 private:
  std::vector<fs::path> roots_;
  std::set<std::string> seen_;
  bool ambiguous_ = false;
};

// One "-Xmx" or "-XX:MaxHeapSize=" value in bytes; nothing when malformed.
std::optional<std::uint64_t> heap_bytes(std::string_view value) {
  value = text::trim(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t multiplier = 1;
  // back() is valid only because the empty value was turned away above. A last character that is
  // neither a known unit nor a digit, as in "512x", makes the value malformed.
  switch (value.back()) {
    case 'k':
    case 'K':
      multiplier = 1ULL << 10;
      break;
    case 'm':
    case 'M':
      multiplier = 1ULL << 20;
      break;
    case 'g':
    case 'G':
      multiplier = 1ULL << 30;
      break;
    case 't':
    case 'T':
      multiplier = 1ULL << 40;
      break;
    default:
      if (value.back() < '0' || value.back() > '9') return std::nullopt;
  }
  // A multiplier of 1 means there was no unit letter to cut: "4096" is parsed whole, while "512m"
  // is parsed as 512 and scaled by 1048576.
  const std::string_view digits = multiplier == 1 ? value : value.substr(0, value.size() - 1);
  const auto number = text::parse_decimal<std::uint64_t>(digits);
  // Dividing the limit instead of multiplying first keeps the test itself from wrapping. For "t"
  // the quotient is 16777215, so "16777216t" is refused rather than becoming 0.
  if (!number || *number > std::numeric_limits<std::uint64_t>::max() / multiplier) return std::nullopt;
  return *number * multiplier;
}

}  // namespace

JpsEntrypoint resolve_jps_entrypoint(const std::vector<std::string>& arguments, std::size_t index) {
  using Kind = JpsEntrypoint::Kind;
  if (index >= arguments.size()) return {Kind::ambiguous, 0, 0};
  const std::string& main = arguments[index];
  // Started directly, the builder class is its own entry point, so the JVM options end where the
  // class stands and both positions are equal.
  if (is_builder_class(main)) return {Kind::entrypoint, index, index};
  if (main != kJpsLauncherClass) return {Kind::not_jps, 0, 0};

  // Counts builder classes anywhere after the launcher, not just in the expected slot. A second
  // mention breaks the supported form, since it would leave open which one runs.
  const auto named = std::count_if(arguments.begin() + static_cast<std::ptrdiff_t>(index) + 1, arguments.end(),
                                   [](const std::string& a) { return is_builder_class(a); });
  // The index test must stay first: with index 0 or 1 the unsigned subtraction would wrap and read
  // outside the vector.
  const bool launcher_classpath = index >= 2 &&
                                  (arguments[index - 2] == "-cp" || arguments[index - 2] == "-classpath") &&
                                  is_supported_jps_launcher_classpath(arguments[index - 1]);
  // An argument that starts with "-" is an option, so it cannot stand for the builder class path.
  const bool builder_classpath = index + 1 < arguments.size() && [&] {
    const std::string_view path = text::trim(arguments[index + 1]);
    return !path.empty() && !path.starts_with('-');
  }();
  const bool builder_follows = index + 2 < arguments.size() && is_builder_class(arguments[index + 2]);
  if (named == 1 && launcher_classpath && builder_classpath && builder_follows) {
    // The options end before the launcher's own "-cp" pair. For java, -Xmx1g, -cp, jar, Launcher,
    // path, BuildMain the launcher is at 4, so the options end at 2 and the builder class is at 6.
    return {Kind::entrypoint, index - 2, index + 2};
  }
  // A launcher with no builder class after it is some other program; one that names a builder but
  // fails the form is left undecided.
  return {named != 0 ? Kind::ambiguous : Kind::not_jps, 0, 0};
}

JpsEntrypointKind exact_jps_entrypoint_kind(const std::vector<std::string>& arguments) {
  using Kind = JpsEntrypointKind::Kind;
  if (arguments.empty()) return {Kind::ambiguous, 0, 0};
  // Relies on the empty check above, as front() on an empty vector is undefined.
  if (!is_java_executable_ignoring_ascii_case(arguments.front())) return {Kind::not_jps, 0, 0};
  const JavaMainClassIndex main = java_main_class_index(arguments);
  if (main.kind == JavaMainClassIndex::Kind::absent) return {Kind::not_jps, 0, 0};
  if (main.kind == JavaMainClassIndex::Kind::ambiguous) return {Kind::ambiguous, 0, 0};
  const JpsEntrypoint entry = resolve_jps_entrypoint(arguments, main.index);
  if (entry.kind == JpsEntrypoint::Kind::not_jps) return {Kind::not_jps, 0, 0};
  if (entry.kind == JpsEntrypoint::Kind::ambiguous) return {Kind::ambiguous, 0, 0};
  const std::string& builder = arguments[entry.main_index];
  // Both builder classes resolve to an entry point; here they part. The positions are passed on
  // for the stock builder alone.
  if (builder == kEngineJpsControllerClass) return {Kind::engine_controller, 0, 0};
  if (builder == kJpsBuildMainClass) return {Kind::stock_builder, entry.jvm_arguments_end, entry.main_index};
  return {Kind::not_jps, 0, 0};
}

std::optional<std::vector<std::string>> exact_jps_property_values(std::span<const std::string> jvm_options,
                                                                  std::string_view name) {
  name = text::trim(name);
  if (name.empty()) return std::nullopt;
  const std::string bare = "-D" + std::string(name);
  const std::string prefix = bare + "=";
  std::vector<std::string> values;
  for (const std::string& option : jvm_options) {
    // A bare option discards values already collected too, so the order of the options does not
    // matter.
    if (option == bare) return std::nullopt;
    // Only the prefix is cut, so a value may itself contain "=": "-Dx=a=b" gives "a=b". Repeated
    // options give repeated values.
    if (option.starts_with(prefix)) values.push_back(option.substr(prefix.size()));
  }
  return values;
}

bool is_supported_jps_launcher_classpath(std::string_view classpath) {
  // ":" separates class path entries on Linux, so its absence proves a single entry. A path with a
  // colon in its name is refused as well.
  if (classpath.find(':') != std::string_view::npos) return false;
  if (!fs::path(std::string(classpath)).is_absolute()) return false;
  return slash_lowered(classpath).ends_with(kLauncherJarSuffix);
}

bool is_compile_server_path(std::string_view path) {
  return slash_lowered(path).find(kCompileServerMarker) != std::string::npos;
}

JpsProjectRootInference infer_jps_project_roots_from_arguments_at_entrypoint(const std::vector<std::string>& arguments,
                                                                             std::size_t jvm_arguments_end,
                                                                             std::size_t main_index) {
  RootCollector roots;
  // Clamping keeps the span inside the vector even when the caller's end position is too large.
  const std::span<const std::string> options(arguments.data(), std::min(jvm_arguments_end, arguments.size()));

  // These two properties hold the project path itself, so each value must resolve to a canonical
  // root or the answer becomes ambiguous.
  for (const std::string_view property : {"preload.project.path", "gosu.jar.projectRoot"}) {
    const auto values = exact_jps_property_values(options, property);
    if (!values) roots.set_ambiguous();
    for (const std::string& value : values.value_or(std::vector<std::string>{})) roots.add(fs::path(value));
  }
  if (const auto values = exact_jps_property_values(options, "jps.log.dir"); !values) {
    roots.set_ambiguous();
  } else {
    for (const std::string& value : *values) {
      // A log directory may lie outside any project, so a value without a candidate is ignored
      // instead of raising doubt.
      if (auto candidate = idea_scoped_candidate(value)) roots.add(candidate);
    }
  }
  if (const auto values = exact_jps_property_values(options, "java.io.tmpdir"); !values) {
    roots.set_ambiguous();
  } else {
    for (const std::string& value : *values) {
      // Temporary directories elsewhere say nothing about a project and are skipped. One under a
      // compile-server directory must belong to a project, so its candidate is passed on even when
      // empty, which marks the answer ambiguous.
      if (is_compile_server_path(value)) roots.add(idea_scoped_candidate(value));
    }
  }

  // Starting after the builder class leaves out the launcher and its builder class path, which
  // would otherwise be examined as project arguments.
  for (std::size_t i = main_index + 1; i < arguments.size(); ++i) {
    const std::string_view argument = text::trim(arguments[i]);
    if (argument.empty()) continue;
    if (is_compile_server_path(argument)) {
      if (auto candidate = idea_scoped_candidate(argument)) roots.add(candidate);
      continue;
    }
    const fs::path path{std::string(argument)};
    // Relative arguments are ignored, as they would be resolved against this process's working
    // directory and not the builder's.
    if (path.is_absolute() && is_project_root(path)) roots.add(path);
  }
  return std::move(roots).finish();
}

std::optional<std::uint64_t> effective_jps_max_heap_mebibytes(const std::vector<std::string>& arguments,
                                                              std::size_t jvm_arguments_end) {
  // Argument 0 is the program, so an end below 2 leaves no option to read. An end beyond the
  // vector is refused here, not clamped as in root inference.
  if (jvm_arguments_end < 2 || jvm_arguments_end > arguments.size()) return std::nullopt;
  std::optional<std::uint64_t> mebibytes;
  for (std::size_t i = 1; i < jvm_arguments_end; ++i) {
    const std::string_view argument = arguments[i];
    if (argument.size() <= 3) continue;
    std::string_view value;
    if (argument.starts_with("-Xmx")) {
      value = argument.substr(4);
    } else if (argument.starts_with("-XX:MaxHeapSize=")) {
      value = argument.substr(16);
    } else if (argument.starts_with("-XX:MaxHeapSize")) {
      return std::nullopt;
    } else {
      continue;
    }
    const auto bytes = heap_bytes(value);
    // The upper limit leaves room for the rounding below: adding 1048575 to it gives exactly the
    // largest 64-bit value.
    if (!bytes || *bytes == 0 || *bytes > kMaxHeapBytes) return std::nullopt;
    // Rounds up, so "-Xmx1000000k", which is 976.5625 MiB, becomes 977.
    const std::uint64_t this_mebibytes = (*bytes + (1ULL << 20) - 1) >> 20;
    // Options are compared after rounding, whichever spelling they use: "-Xmx1g" and
    // "-XX:MaxHeapSize=1024m" both give 1024 and agree.
    if (mebibytes && *mebibytes != this_mebibytes) return std::nullopt;
    mebibytes = this_mebibytes;
  }
  return mebibytes;
}

JpsProcessInspection inspect_jps_process_with_hints(const ProcessRow& row, bool has_raw_marker, bool could_be_java) {
  using Inspection = JpsProcessInspection;
  if (!has_raw_marker && !could_be_java) return Inspection::not_candidate();
  const auto arguments = exact_process_arguments(static_cast<std::int32_t>(row.pid));
  if (!arguments) return Inspection::arguments_unavailable();
  if (arguments->empty()) return Inspection::ambiguous();
  const std::string& program = arguments->front();
  if (!is_java_executable_ignoring_ascii_case(program)) return Inspection::not_jps(program);
  // Without a raw marker, a related runtime is dropped as no candidate unless some argument is
  // exactly a builder class. That exact argument keeps it in, since the row's hint alone missed
  // it.
  if (!has_raw_marker && could_be_related_runtime_row(row) &&
      std::none_of(arguments->begin(), arguments->end(), [](const std::string& a) { return is_builder_class(a); })) {
    return Inspection::not_candidate();
  }
  const JavaMainClassIndex main = java_main_class_index(*arguments);
  if (main.kind == JavaMainClassIndex::Kind::absent) return Inspection::not_jps(program);
  if (main.kind == JavaMainClassIndex::Kind::ambiguous) return Inspection::ambiguous();
  const JpsEntrypoint entry = resolve_jps_entrypoint(*arguments, main.index);
  switch (entry.kind) {
    case JpsEntrypoint::Kind::ambiguous:
      return Inspection::ambiguous();
    case JpsEntrypoint::Kind::not_jps:
      // main.index is valid here because the absent and ambiguous kinds have already returned.
      return Inspection::not_jps(program, (*arguments)[main.index]);
    case JpsEntrypoint::Kind::entrypoint:
      break;
  }
  // Both positions come from the resolver, not from main.index, which for a launcher start points
  // at the launcher instead of the builder.
  return Inspection::jps_builder(program, infer_jps_project_roots_from_arguments_at_entrypoint(
                                              *arguments, entry.jvm_arguments_end, entry.main_index));
}

}  // namespace velmora::process_scan
