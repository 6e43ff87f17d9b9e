/*
 * Checks the argument list of a BuildMain Java process against one project, its IDE and its JDK,
 * and turns an accepted list into a ValidatedBuildMainLaunch. validate first locates Java, the
 * classpath flag and BuildMain by position, because the JVM options are just the stretch between
 * two of them. It then resolves the IDE home named in those options, which the property and
 * classpath checks use as their base. Options are admitted from closed lists, and the first failed
 * check ends the run with its message. Reading a JDK's version from its release file is a separate
 * entry point.
 */
#include "jps_launch/build_main_arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <set>

#include "jps_state/broker_paths.hpp"
#include "jps_launch/classpath_roots.hpp"
#include "jps_launch/metadata_properties.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_state/private_files.hpp"
#include "jps_launch/project_launch_layout.hpp"
#include "jps_launch/selected_ide.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "jps_records/status_records.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

// Both names are compared with whole arguments, so a longer argument that merely contains one does
// not match.
constexpr std::string_view kBuildMain = "org.jetbrains.jps.cmdline.BuildMain";
constexpr std::string_view kLauncher = "org.jetbrains.jps.cmdline.Launcher";

// The closed list of property names validate_vm admits. Being listed does not make a property
// required: "user.country" may be absent. Keep the array size equal to the number of names, since
// a larger size would add empty names to the list.
constexpr std::array<std::string_view, 40> kAllowedProperties{
    "aether.connector.resumeDownloads",
    "app.code",
    "app.customerBuild",
    "app.groupId",
    "app.version",
    "codegen.displayProperties.location",
    "codegen.locale",
    "compile.parallel",
    "compiler.type",
    "file.encoding",
    "gosu.compile.tests",
    "gosu.doNotCompile",
    "gosu.jar.projectRoot",
    "gw.gosu.exclude.errant",
    "idea.IntToIntBtree.page.size",
    "idea.config.path",
    "idea.home.path",
    "idea.plugins.path",
    "ide.propagate.context",
    "io.netty.initialSeedUniquifier",
    "io.netty.noUnsafe",
    "java.awt.headless",
    "java.io.tmpdir",
    "jdt.compiler.useSingleThread",
    "jna.boot.library.path",
    "jna.noclasspath",
    "jna.nosys",
    "jps.fallback.jdk.home",
    "jps.fallback.jdk.version",
    "jps.log.dir",
    "pcf.generateTestStubs",
    "pcf.ignore.errors",
    "pcf.doNotCompileExpressions",
    "platform.version",
    "preload.config.path",
    "preload.project.path",
    "rebuild.on.dependency.change",
    "session.id",
    "user.country",
    "user.language",
};

struct FixedValue {
  std::string_view name;
  std::string_view value;
};
// Properties that must be present once with exactly this value. Each name must also stand in
// kAllowedProperties; otherwise validate_vm would refuse the property when present and miss it
// when absent.
constexpr std::array<FixedValue, 10> kFixedValues{{
    {"aether.connector.resumeDownloads", "false"},
    {"compile.parallel", "false"},
    {"file.encoding", "UTF-8"},
    {"idea.IntToIntBtree.page.size", "32768"},
    {"io.netty.noUnsafe", "true"},
    {"java.awt.headless", "true"},
    {"jdt.compiler.useSingleThread", "true"},
    {"jna.noclasspath", "true"},
    {"jna.nosys", "true"},
    {"rebuild.on.dependency.change", "true"},
}};

VelmoraError failure(std::string text) { return VelmoraError::message(std::move(text)); }

// Empty text is not a number here. A sign is refused as well, which matters before parsing into a
// signed type.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  // The whole text must be consumed, so "12x" gives none, as does a value too large for T.
  // from_chars accepts neither leading spaces nor a "+".
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "nice", "-n" and a niceness of 0 to 19 (a sign allowed, "-0" too).
bool supported_wrapper(const std::vector<std::string>& arguments) {
  // Reads three arguments without checking the size. validate calls it only when Java is at index
  // 3, which guarantees them.
  if (arguments[0] != "nice" && arguments[0] != "/usr/bin/nice") return false;
  if (arguments[1] != "-n") return false;
  std::string_view niceness = arguments[2];
  bool negative = false;
  if (!niceness.empty() && (niceness.front() == '+' || niceness.front() == '-')) {
    negative = niceness.front() == '-';
    niceness.remove_prefix(1);
  }
  // One sign has been removed by now, so "--0" and a bare "-" fail here.
  if (!all_digits(niceness)) return false;
  const auto value = parse_number<std::int32_t>(niceness);
  if (!value) return false;
  if (negative) return *value == 0;
  return *value <= 19;
}

// The path without its last two components ("bin/java"), or none when it has fewer.
std::optional<fs::path> jdk_home_of(const fs::path& executable) {
  std::vector<fs::path> components;
  for (const fs::path& component : executable.relative_path()) {
    if (!component.empty()) components.push_back(component);
  }
  // "/opt/jdk/bin/java" has four components and gives "/opt/jdk". "/bin/java" has two and gives
  // none, instead of naming the file system root as a JDK.
  if (components.size() < 3) return std::nullopt;
  fs::path home = executable.root_path();
  // Written as i + 2 < size so that no subtraction is made on an unsigned count.
  for (std::size_t i = 0; i + 2 < components.size(); ++i) home /= components[i];
  return home;
}

// The root itself counts as inside; strictly_inside excludes it.
bool inside(const fs::path& path, const fs::path& root) { return path_root_index::lies_under_or_equals(path, root); }
bool strictly_inside(const fs::path& path, const fs::path& root) {
  return inside(path, root) && !same_path_components(path, root);
}

// Accepts only direct children of the directory. "jps-.jar" has 8 characters, so the length test
// demands at least one character between prefix and extension.
bool jps_archive_in(const fs::path& entry, const fs::path& directory) {
  const std::string name = entry.filename().native();
  return same_path_components(entry.parent_path(), directory) && name.starts_with("jps-") && name.ends_with(".jar") &&
         name.size() > 8;
}

// UTF-8 control characters U+0000 to U+001F and U+007F to U+009F, or invalid UTF-8.
bool has_control(std::string_view value) { return metadata_properties::contains_control(value); }

std::string text_of(const fs::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace

// Collects all -Xmx options before judging, so a second one is an error and not an override.
// "-Xmx4g" leaves "4g", which splits into 4 and the unit "g" and gives 4096.
Result<std::uint64_t> parse_build_main_max_heap_mebibytes(const std::vector<std::string>& jvm_options) {
  std::vector<std::string_view> rests;
  for (const std::string& option : jvm_options) {
    if (option.starts_with("-Xmx")) rests.push_back(std::string_view(option).substr(4));
  }
  if (rests.size() != 1) return failure("BuildMain launch must contain exactly one maximum heap setting");
  const std::string_view rest = rests.front();
  if (rest.empty()) return failure("BuildMain maximum heap is empty");
  const std::string outside = "BuildMain maximum heap is outside the supported manifest";
  // The last character is taken as the unit whatever it is. For "-Xmx4096" the unit would be "6",
  // so a heap given in plain bytes is refused.
  const char unit = rest.back();
  const std::string_view digits = rest.substr(0, rest.size() - 1);
  if (!all_digits(digits)) return failure(outside);
  const auto number = parse_number<std::uint64_t>(digits);
  if (!number) return failure(outside);
  std::uint64_t mebibytes = 0;
  if (unit == 'g' || unit == 'G') {
    // 2^54 times 1024 is 2^64 and would wrap to 0, so the largest factor allowed is 2^54 - 1.
    if (*number > (std::uint64_t{1} << 54) - 1) return failure(outside);
    mebibytes = *number * 1024;
  } else if (unit == 'm' || unit == 'M') {
    mebibytes = *number;
  } else {
    return failure(outside);
  }
  // Both ends are allowed and the test comes after conversion: "128g" is 131072 and passes, "129g"
  // does not.
  if (mebibytes < 256 || mebibytes > 131'072) {
    return failure(fmt::format("BuildMain maximum heap must be between {} and {} MiB", 256, 131072));
  }
  return mebibytes;
}

// The "=" belongs to the search text, so looking for "app.version" does not match
// "-Dapp.versionName=1". None, several or an empty value all give the same error.
Result<std::string> unique_property(const std::vector<std::string>& jvm_options, std::string_view name) {
  const std::string needle = fmt::format("-D{}=", name);
  std::vector<std::string_view> found;
  for (const std::string& option : jvm_options) {
    if (option.starts_with(needle)) found.push_back(std::string_view(option).substr(needle.size()));
  }
  // The explicit length 3 keeps the leading NUL in the character set; without it the literal would
  // end at once and nothing would be searched for.
  if (found.size() != 1 || found.front().empty() ||
      found.front().find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return failure(fmt::format("BuildMain launch property `{}` is missing or ambiguous", name));
  }
  return std::string(found.front());
}

// Without an expected value the property must only be present once and not empty. With one, the
// comparison is exact and case-sensitive.
Status require_property(const std::vector<std::string>& jvm_options, std::string_view name,
                        const std::optional<std::string_view>& expected) {
  const std::string value = TRY(unique_property(jvm_options, name));
  if (expected && value != *expected) {
    return failure(fmt::format("BuildMain property `{}` has an unsupported value", name));
  }
  return ok();
}

namespace build_main_arguments {

// Both sides are made canonical before the comparison, so a different spelling of the same
// directory passes. A value that cannot be resolved fails before anything is compared.
Status validate_path_property(const std::vector<std::string>& jvm_options, std::string_view name,
                              const fs::path& expected_directory) {
  const std::string value = TRY(unique_property(jvm_options, name));
  const fs::path actual = TRY(canonical_directory(value, name));
  const fs::path expected = TRY(canonical_directory(expected_directory, name));
  if (!same_path_components(actual, expected)) {
    return failure(fmt::format("BuildMain path property `{}` does not match the project", name));
  }
  return ok();
}

// Keeps the order and any repeats of the entries, since class lookup depends on the order. The
// first entry that cannot be resolved fails the whole list.
Result<std::vector<fs::path>> resolve_bounded_builder_classpath(std::string_view classpath) {
  std::vector<std::string_view> entries;
  for (std::size_t start = 0;;) {
    const std::size_t colon = classpath.find(':', start);
    entries.push_back(
        classpath.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    // One entry above the bound is enough to prove the excess, so the rest of an overlong text is
    // not split.
    if (entries.size() > MAX_BUILDER_CLASSPATH_ENTRIES) break;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Splitting an empty text still yields one empty entry, so emptiness needs its own test.
  if (classpath.empty() || entries.size() > MAX_BUILDER_CLASSPATH_ENTRIES) {
    return failure("JPS builder classpath entry count is invalid");
  }
  std::vector<fs::path> canonical;
  canonical.reserve(entries.size());
  for (const std::string_view entry : entries) {
    canonical.push_back(TRY(canonical_file(fs::path(entry), "JPS builder classpath entry")));
  }
  return canonical;
}

Result<fs::path> explicit_contents(const std::string& explicit_ide_path) {
  return canonical_explicit_ide_contents(explicit_ide_path);
}

// The loop admits each option by its form and refuses what fits no branch. The checks after it
// then look up required properties and compare their values with the project and the IDE. ide_home
// must already be canonical, because canonical paths are compared with it.
Status validate_vm(const std::vector<std::string>& jvm_options, const fs::path& project_root,
                   const fs::path& ide_home) {
  std::size_t heaps = 0;
  std::size_t assertions = 0;
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> opens;
  for (std::size_t i = 0; i < jvm_options.size(); ++i) {
    const std::string_view option = jvm_options[i];
    // Only the two-argument form is known. "--add-opens=..." fits no branch and is refused.
    if (option == "--add-opens") {
      if (i + 1 == jvm_options.size()) return failure("BuildMain reflection-open flag has no target");
      // Moves the index on so that the loop does not judge the target as an option of its own.
      const std::string_view target = jvm_options[++i];
      const std::size_t equals = target.find('=');
      if (equals == std::string_view::npos) return failure("BuildMain reflection-open target is malformed");
      // "jdk.compiler/com.sun.tools.javac.api=ALL-UNNAMED" splits into the module "jdk.compiler",
      // the package "com.sun.tools.javac.api" and the receiver "ALL-UNNAMED".
      const std::string_view source = target.substr(0, equals);
      const std::size_t slash = source.find('/');
      if (slash == std::string_view::npos) return failure("BuildMain reflection-open package is malformed");
      const std::string_view module = source.substr(0, slash);
      const std::string_view package = source.substr(slash + 1);
      const bool package_ok = package.size() >= 20 && package.size() <= 256 &&
                              package.starts_with("com.sun.tools.javac.") &&
                              std::all_of(package.begin(), package.end(), [](char c) {
                                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                       c == '.' || c == '_' || c == '-';
                              });
      // The insert stands last, so only a target that passed the other tests is recorded; a
      // repeated target makes it fail.
      if (module != "jdk.compiler" || target.substr(equals + 1) != "ALL-UNNAMED" || !package_ok ||
          !opens.emplace(target).second) {
        return failure("BuildMain reflection-open target is outside the probed compiler capability");
      }
    } else if (option.starts_with("-Xmx")) {
      const std::string_view rest = option.substr(4);
      if (rest.empty()) return failure("BuildMain maximum heap is empty");
      const std::string_view digits = rest.substr(0, rest.size() - 1);
      const char unit = rest.back();
      const auto number = all_digits(digits) ? parse_number<std::uint64_t>(digits) : std::nullopt;
      // Tests only the form and that the number is not zero. The range belongs to
      // parse_build_main_max_heap_mebibytes, which validate runs before this function.
      if (!number || *number == 0 || (unit != 'g' && unit != 'G' && unit != 'm' && unit != 'M')) {
        return failure("BuildMain maximum heap is outside the supported manifest");
      }
      ++heaps;
    } else if (option == "-ea") {
      ++assertions;
    } else if (option.starts_with("-D")) {
      const std::size_t equals = option.find('=');
      if (equals == std::string_view::npos) return failure("BuildMain JVM property has no explicit value");
      // For "-Dcompiler.type=gw" the sign is at 15, so 13 characters from index 2 form the name.
      // The first "=" splits, so the value may contain more of them.
      const std::string_view name = option.substr(2, equals - 2);
      const std::string_view value = option.substr(equals + 1);
      const bool allowed =
          std::find(kAllowedProperties.begin(), kAllowedProperties.end(), name) != kAllowedProperties.end();
      // The insert into names comes last and fails for a name seen before. A repeated property is
      // refused even when both values agree, so no rule about which one wins is needed.
      if (!allowed || value.size() > MAX_PROPERTY_VALUE_BYTES || has_control(value) || !names.emplace(name).second) {
        return failure(fmt::format(
            "BuildMain JVM property `{}` is duplicated, malformed, or outside the tested capability manifest",
            text::lossy_utf8(name)));
      }
    } else {
      return failure(fmt::format("BuildMain JVM argument `{}` is outside the tested capability manifest",
                                 text::lossy_utf8(option)));
    }
  }
  // Counted in the loop and compared here, so a missing flag and a repeated one are both caught.
  if (heaps != 1 || assertions != 1) {
    return failure("BuildMain JVM manifest requires one maximum heap and one assertion flag");
  }

  for (const FixedValue& fixed : kFixedValues) TRY(require_property(jvm_options, fixed.name, fixed.value));
  const std::string seed = TRY(unique_property(jvm_options, "io.netty.initialSeedUniquifier"));
  // Parsed as a signed 64-bit number, so a negative seed is valid while one with a leading "+" is
  // not.
  if (!parse_number<std::int64_t>(seed)) return failure("BuildMain Netty seed is invalid");
  if (!looks_like_uuid(TRY(unique_property(jvm_options, "session.id")))) {
    return failure("BuildMain Zedorizid session id is invalid");
  }
  const fs::path jna =
      TRY(canonical_directory(TRY(unique_property(jvm_options, "jna.boot.library.path")), "JNA boot library path"));
  // The directory may be lib/jna itself or lie below it, and it is canonical, so the comparison
  // uses its real place.
  if (!inside(jna, ide_home / "lib/jna")) return failure("BuildMain JNA path escapes the selected IDE bundle");
  const fs::path fallback =
      TRY(canonical_directory(TRY(unique_property(jvm_options, "jps.fallback.jdk.home")), "JPS fallback JDK"));
  if (!inside(fallback, ide_home)) return failure("BuildMain fallback JDK escapes the selected IDE bundle");
  const fs::path log_directory = TRY(unique_property(jvm_options, "jps.log.dir"));
  TRY(validate_planned_project_directory(project_root, log_directory, "JPS log root"));
  // Compared as exact text, without resolving either side. Another spelling of the same directory,
  // for example with a trailing slash, is refused.
  if (log_directory.native() != (project_root / ".idea/settings/system/log/build-log").native()) {
    return failure("BuildMain JPS log root does not match this project");
  }
  const std::string location = TRY(unique_property(jvm_options, "codegen.displayProperties.location"));
  if (!location.starts_with("file:")) return failure("Zedorizid display-properties location is not a file URL");
  const fs::path display = TRY(canonical_directory(location.substr(5), "Zedorizid display-properties directory"));
  if (!inside(display, project_root / "modules/configuration")) {
    return failure("Zedorizid display-properties directory escapes the project");
  }
  return ok();
}

// Takes project_root by value because it is moved into the result at the very end. The numbered
// steps build on one another: positions come before options, and options before the IDE home that
// later path checks need.
Result<ValidatedBuildMainLaunch> validate(fs::path project_root, const std::vector<std::string>& arguments,
                                          const std::optional<std::string>& explicit_ide_path,
                                          std::uint64_t expected_heap_mebibytes) {
  // 1. The Java executable, alone or behind the one supported nice wrapper. A relative "java"
  // would be found through the caller's working directory, so it is no exact executable.
  std::size_t java = arguments.size();
  // The first argument whose file name is "java" wins. An index equal to the size means none was
  // found.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (fs::path(arguments[i]).filename().native() == "java") {
      java = i;
      break;
    }
  }
  if (java == arguments.size() || !fs::path(arguments[java]).is_absolute()) {
    return failure("BuildMain launch does not contain an absolute Java executable");
  }
  // The wrapper must fill exactly indexes 0 to 2, which is also what supported_wrapper needs in
  // order to read them.
  if (java != 0 && (java != 3 || !supported_wrapper(arguments))) {
    return failure("BuildMain launch has an unsupported executable wrapper before Java");
  }

  // 2. Java and javac of one real JDK.
  const fs::path java_executable = TRY(canonical_file(arguments[java], "JPS Java"));
  // Looks beside the resolved java and then resolves javac too. If javac is a link into another
  // JDK, its home differs and the comparison below refuses it.
  const fs::path javac_executable =
      TRY(canonical_file(java_executable.parent_path() / "javac", "JPS javac executable"));
  const auto java_home = jdk_home_of(java_executable);
  if (!java_home) return failure("JPS Java has no exact JDK home");
  const auto javac_home = jdk_home_of(javac_executable);
  if (!javac_home) return failure("JPS javac has no exact JDK home");
  const std::string shared = "JPS Java and javac do not share one exact real JDK home";
  if (!same_path_components(*java_home, *javac_home)) return failure(shared);
  if (!same_path_components(TRY(canonical_directory(*java_home, "JPS JDK home")), *java_home)) return failure(shared);

  // 3. and 4. The one BuildMain behind the JPS Launcher and its class path.
  const auto build_main_count = std::count(arguments.begin(), arguments.end(), kBuildMain);
  // Counted over the whole list, so a second BuildMain among the trailing arguments is refused
  // too.
  if (build_main_count != 1) return failure("BuildMain launch must contain exactly one BuildMain entry point");
  const std::size_t build_main =
      static_cast<std::size_t>(std::find(arguments.begin(), arguments.end(), kBuildMain) - arguments.begin());
  // With Java at 0 and two options, the flag is at 3, the launcher archive at 4, the Launcher at
  // 5, the builder classpath at 6 and BuildMain at 7; four more arguments make 12. This test keeps
  // all fixed offsets below in range and the subtractions from build_main above zero.
  if (build_main < java + 5 || arguments.size() != build_main + 5) {
    return failure("BuildMain launch has an unexpected controller argument shape");
  }
  if (arguments[build_main - 2] != kLauncher) {
    return failure("BuildMain launch is not mediated by the supported JPS Launcher");
  }
  std::optional<std::size_t> classpath_flag;
  // Searches backwards, so the flag nearest to the Launcher is found. It must then stand exactly
  // four places before BuildMain; the search itself only separates a missing flag from a misplaced
  // one.
  for (std::size_t i = build_main - 3; i > java; --i) {
    if (arguments[i] == "-cp" || arguments[i] == "-classpath") {
      classpath_flag = i;
      break;
    }
  }
  if (!classpath_flag) return failure("BuildMain launch is missing the launcher classpath");
  if (*classpath_flag != build_main - 4) return failure("BuildMain launcher classpath has an unexpected shape");
  // Everything strictly between Java and the classpath flag, which may be empty. All later
  // property checks see this stretch alone.
  const std::vector<std::string> jvm_options(arguments.begin() + static_cast<std::ptrdiff_t>(java) + 1,
                                             arguments.begin() + static_cast<std::ptrdiff_t>(*classpath_flag));

  // 5. Inputs that would run code outside the tested class path.
  for (const std::string_view prefix : {"-javaagent", "-agentlib", "-agentpath", "-jar"}) {
    // Matches prefixes, so "-javaagent:x.jar" is caught. validate_vm would refuse these options as
    // well, but this earlier pass names the forbidden kind.
    for (const std::string& option : jvm_options) {
      if (option.starts_with(prefix)) {
        return failure(fmt::format("BuildMain launch contains forbidden JVM input `{}`", prefix));
      }
    }
  }

  // 6. The heap the build-memory plan resolved.
  const std::uint64_t heap = TRY(parse_build_main_max_heap_mebibytes(jvm_options));
  // Compared in MiB, so "4g" and "4096m" both match a plan of 4096.
  if (heap != expected_heap_mebibytes) {
    return failure(
        fmt::format("BuildMain maximum heap of {} MiB does not match the already-resolved build-memory plan of {} MiB",
                    heap, expected_heap_mebibytes));
  }

  // 7. to 9. The IDE, the JVM manifest and the explicit IDE.
  const fs::path ide_home = TRY(canonical_directory(TRY(unique_property(jvm_options, "idea.home.path")), "IDE home"));
  // The IDE home comes from the checked options themselves, so it has to pass as a supported
  // product before other paths are measured against it.
  std::string product_build = TRY(validate_supported_product(ide_home));
  TRY(validate_vm(jvm_options, project_root, ide_home));
  if (explicit_ide_path) {
    const fs::path contents = TRY(explicit_contents(*explicit_ide_path));
    if (!same_path_components(contents, ide_home)) {
      return failure(
          fmt::format("explicit IDE `{}` does not match BuildMain owner `{}`", text_of(contents), text_of(ide_home)));
    }
  }

  // 10. and 11. The launcher archive and the builder classpath.
  const fs::path launcher = TRY(canonical_file(arguments[*classpath_flag + 1], "JPS launcher classpath"));
  // Both conditions are needed: the suffix fixes which archive it is, and the containment ties it
  // to this IDE and not to another installation.
  if (!inside(launcher, ide_home) || !path_ends_with(launcher, "plugins/java/lib/jps-launcher.jar")) {
    return failure("BuildMain launch uses an unexpected jps-launcher.jar");
  }
  std::vector<fs::path> classpath = TRY(resolve_bounded_builder_classpath(arguments[build_main - 1]));
  // Each entry must be acceptable on its own; the tests that follow ask whether the needed
  // archives are there at all.
  for (const fs::path& entry : classpath) TRY(validate_builder_classpath_entry(entry, ide_home, project_root));
  for (const std::string_view suffix : {"plugins/java/lib/jps-builders.jar", "lib/protobuf.jar", "lib/jps-model.jar"}) {
    if (std::none_of(classpath.begin(), classpath.end(),
                     [&](const fs::path& entry) { return path_ends_with(entry, suffix); })) {
      return failure(fmt::format("JPS builder classpath is missing `{}`", suffix));
    }
  }
  const auto has_builders_in = [&](const fs::path& directory) {
    return std::any_of(classpath.begin(), classpath.end(),
                       [&](const fs::path& entry) { return jps_archive_in(entry, directory); });
  };
  // One matching archive in each of the two directories is required; archives in only one of them
  // are not enough.
  if (!has_builders_in(project_root / "studio/plugins/ij-gosu/lib") ||
      !has_builders_in(project_root / "studio/plugins/ij-studio/lib")) {
    return failure("JPS builder classpath is missing the Zedorizid Gosu/Studio builders");
  }

  // 12. The Zedorizid properties and the project's own paths.
  for (const FixedValue fixed : std::initializer_list<FixedValue>{
           {"java.awt.headless", "true"}, {"io.netty.noUnsafe", "true"}, {"compiler.type", "gw"}}) {
    // The first two pairs were already enforced by validate_vm through kFixedValues. The value of
    // "compiler.type" is checked only here.
    TRY(require_property(jvm_options, fixed.name, fixed.value));
  }
  for (const std::string_view name :
       {"gw.gosu.exclude.errant", "app.code", "app.version", "app.groupId", "platform.version", "pcf.generateTestStubs",
        "app.customerBuild", "session.id", "codegen.displayProperties.location", "codegen.locale", "gosu.compile.tests",
        "pcf.ignore.errors", "ide.propagate.context"}) {
    // Without an expected value, these must be present once and not empty, while their content is
    // left open.
    TRY(require_property(jvm_options, name, std::nullopt));
  }
  TRY(validate_path_property(jvm_options, "preload.project.path", project_root));
  TRY(validate_path_property(jvm_options, "gosu.jar.projectRoot", project_root));
  TRY(validate_path_property(jvm_options, "idea.config.path", project_root / ".idea/settings/config"));
  TRY(validate_path_property(jvm_options, "idea.plugins.path", project_root / "studio/plugins"));

  // 13. The project's state directories and the four BuildMain arguments.
  const fs::path preload_config =
      TRY(canonical_directory(TRY(unique_property(jvm_options, "preload.config.path")), "global options path"));
  const fs::path fallback_jdk =
      TRY(canonical_directory(TRY(unique_property(jvm_options, "jps.fallback.jdk.home")), "JPS fallback JDK"));
  if (!inside(fallback_jdk, ide_home)) return failure("BuildMain fallback JDK escapes the selected IDE bundle");
  const fs::path project_options =
      TRY(canonical_directory(project_root / ".idea/settings/config/options", "project global options"));
  // The options name a preload directory, and it must be this project's own options directory, so
  // a launch set up for another project is refused.
  if (!same_path_components(project_options, preload_config)) {
    return failure("BuildMain preload config path does not match this project");
  }
  const fs::path compile_server_root = project_root / ".idea/settings/system/compile-server";
  TRY(validate_planned_project_directory(project_root, compile_server_root, "compile-server root"));
  const std::string endpoint = "BuildMain controller endpoint/session record is invalid";
  // An exact text match, so "localhost" is refused although it usually means the same host.
  if (arguments[build_main + 1] != "127.0.0.1") return failure(endpoint);
  const std::string_view port = arguments[build_main + 2];
  // The digits are tested first, then parsed as 16 bits: "65536" overflows and gives none, and
  // port 0 is refused in the next line.
  const auto port_number = all_digits(port) ? parse_number<std::uint16_t>(port) : std::nullopt;
  if (!port_number || *port_number == 0 || !looks_like_uuid(arguments[build_main + 3])) return failure(endpoint);
  const fs::path recorded_root = arguments[build_main + 4];
  TRY(validate_planned_project_directory(project_root, recorded_root, "recorded compile-server root"));
  // The fourth argument must name the same directory that was derived from the project root, so
  // the process cannot keep its state under another project.
  if (!same_path_components(recorded_root, compile_server_root)) {
    return failure("BuildMain compile-server root does not match this project");
  }
  const fs::path temporary = TRY(unique_property(jvm_options, "java.io.tmpdir"));
  TRY(validate_planned_project_directory(project_root, temporary, "JPS temporary directory"));
  // The last component must be "_temp_", because its parent is taken as the data root.
  // "compile-server/app_1/_temp_" gives "compile-server/app_1", and the state file path becomes
  // "compile-server/app_1/fs_state.dat".
  if (temporary.filename().native() != "_temp_") {
    return failure("JPS temporary directory does not identify the compile target");
  }
  const fs::path data_root = temporary.parent_path();
  if (data_root.empty() || data_root == temporary) return failure("JPS temporary directory has no data root");
  // Strict, because a "_temp_" directly below the compile-server root would make that whole root
  // the data root.
  if (!strictly_inside(data_root, compile_server_root)) {
    return failure("JPS data root escapes the project compile-server root");
  }

  // 14. The normalised builder arguments.
  std::string joined;
  for (const fs::path& entry : classpath) {
    // Splitting at ":" cannot leave one in an entry, but resolving a link can bring one in. Joined
    // again, such a path would read as two entries.
    if (entry.native().find(':') != std::string::npos) {
      return failure(
          fmt::format("cannot render validated JPS builder classpath: entry `{}` contains the path-list "
                      "separator `:`",
                      text_of(entry)));
    }
    if (!joined.empty()) joined += ':';
    // The text is rebuilt from the resolved entries, so the stored launch names the very paths
    // that were checked.
    joined += entry.native();
  }
  if (!text::is_valid_utf8(joined)) return failure("validated JPS builder classpath is not UTF-8");

  ValidatedBuildMainLaunch launch;
  // Starts with the options as given and appends a fixed tail, so "-cp" becomes "-classpath". The
  // wrapper, the Java path and the four arguments after BuildMain are left out.
  launch.builder_arguments = jvm_options;
  for (std::string tail :
       {std::string("-classpath"), text_of(launcher), std::string(kLauncher), joined, std::string(kBuildMain)}) {
    launch.builder_arguments.push_back(std::move(tail));
  }
  // Moved only now because the checks above still read it; compile_server_root was built from it
  // earlier.
  launch.project_root = std::move(project_root);
  launch.product_build = std::move(product_build);
  launch.ide_home = ide_home;
  launch.java_executable = java_executable;
  launch.javac_executable = javac_executable;
  launch.fallback_jdk_home = fallback_jdk;
  launch.preload_config_path = preload_config;
  launch.compile_server_root = compile_server_root;
  // Only derived from the data root; whether the file exists is not tested here.
  launch.fs_state_path = data_root / "fs_state.dat";
  launch.builder_classpath = std::move(classpath);
  launch.build_process_heap_mebibytes = heap;
  return launch;
}

Result<std::string> read_jdk_version(const fs::path& jdk_home) {
  const fs::path release_path = jdk_home / "release";
  const std::string text = TRY(read_bounded_regular_utf8(release_path, "JDK release"));
  const auto release = TRY(metadata_properties::parse_jdk_release(text, release_path));
  const auto found = release.find("JAVA_VERSION");
  if (found == release.end()) return VelmoraError::message("JPS metadata is missing `JAVA_VERSION`");
  // A view into the parsed release map, which lives until the function returns; the result is
  // copied out of it at the end.
  std::string_view version = found->second;
  while (!version.empty() && version.front() == '"') version.remove_prefix(1);
  while (!version.empty() && version.back() == '"') version.remove_suffix(1);
  // Tested after the quotes are stripped, so a value of just two quotes counts as empty. Up to 64
  // bytes are accepted.
  if (version.empty() || version.size() > 64 || metadata_properties::contains_control(version)) {
    return VelmoraError::message("IDE fallback JDK version is invalid");
  }
  return std::string(version);
}

}  // namespace build_main_arguments
}  // namespace velmora::headless_jps
