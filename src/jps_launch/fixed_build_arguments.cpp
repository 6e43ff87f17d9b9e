/*
 * Turns borrowed paths and project settings into the argument vector that starts the standalone
 * builder JVM. The input counts are checked first, then a byte estimate is summed and compared
 * with its limit, so oversized input is refused before the class path or the option texts are
 * built. The class path is then joined and checked as UTF-8, the random values are drawn, and the
 * list is filled in the order the JVM reads it. A failure at any step returns an error and no
 * partial list.
 */
#include "jps_launch/fixed_build_arguments.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>

#include "jps_state/broker_paths.hpp"
#include "platform/random.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps::fixed_build_arguments {
namespace {

// The byte estimate of what render allocates, every sum checked.
class Estimate {
 public:
  // Charges four bytes for each path byte, so a 100-byte path adds 400. Dividing the maximum first
  // keeps the product from wrapping round to a small number that would pass the limit.
  Status add_path(const std::filesystem::path& path) {
    const std::uint64_t length = path.native().size();
    if (length > std::numeric_limits<std::uint64_t>::max() / 4) {
      return VelmoraError::message("fixed compiler path size overflow");
    }
    return add(4 * length);
  }
  // Scalars are charged twice their length: a 10-byte version text adds 20.
  Status add_text(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) / 2) {
      return VelmoraError::message("fixed compiler scalar size overflow");
    }
    return add(2 * static_cast<std::uint64_t>(text.size()));
  }
  // Compares with the room that is left instead of adding first, because an unsigned sum would
  // wrap silently. On failure the total stays as it was.
  Status add(std::uint64_t bytes) {
    if (bytes > std::numeric_limits<std::uint64_t>::max() - total_) {
      return VelmoraError::message("fixed compiler argument size overflow");
    }
    total_ += bytes;
    return ok();
  }
  std::uint64_t total() const noexcept { return total_; }

 private:
  // Starts at 16 KiB rather than zero; render charges only its inputs, not the literal option
  // names or the random values.
  std::uint64_t total_ = 16'384;
};

std::string text_of(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }
std::string_view flag(bool value) { return value ? "true" : "false"; }

}  // namespace

Result<std::vector<std::string>> FixedArguments::render(const std::vector<std::filesystem::path>& builder_classpath,
                                                        const std::vector<std::string>& extra_jvm_arguments) const {
  // An empty class path is refused together with an oversized one, while the extra arguments may
  // be empty.
  if (builder_classpath.empty() || builder_classpath.size() > MAX_CLASSPATH_ENTRIES ||
      extra_jvm_arguments.size() > MAX_EXTRA_JVM_ARGUMENTS) {
    return VelmoraError::message("fixed compiler argument inputs exceed their count bound");
  }
  const BuildProcessMetadata& m = metadata;
  Estimate estimate;
  for (const std::filesystem::path* path :
       {&java_executable, &project_root, &ide_home, &config_directory, &plugins_directory, &preload_config_path,
        &system_directory, &temporary_directory, &log_directory, &jna_boot_library_path, &fallback_jdk_home,
        &launcher_classpath, &m.display_properties_directory}) {
    TRY(estimate.add_path(*path));
  }
  for (const std::string* text :
       {&m.app_code, &m.app_version, &m.app_group_id, &m.platform_version, &m.pcf_generate_test_stubs,
        &m.codegen_locale, &m.user_language, &m.user_country, &fallback_jdk_version}) {
    TRY(estimate.add_text(*text));
  }
  if (m.dynamic_compile_property) TRY(estimate.add_text(*m.dynamic_compile_property));
  // Class path entries count their raw length plus one byte for the separator, so `/a/b.jar` adds
  // 9.
  for (const std::filesystem::path& entry : builder_classpath) {
    TRY(estimate.add(entry.native().size()));
    TRY(estimate.add(1));
  }
  for (const std::string& argument : extra_jvm_arguments) TRY(estimate.add(argument.size()));
  if (estimate.total() > MAX_ARGUMENT_BYTES) {
    return VelmoraError::message("fixed compiler argument inputs exceed their byte bound");
  }

  std::string classpath;
  for (const std::filesystem::path& entry : builder_classpath) {
    // The JVM splits a class path at `:` and knows no escape for it: `/a:b.jar` would be read as
    // the two entries `/a` and `b.jar`.
    if (entry.native().find(':') != std::string::npos) {
      return VelmoraError::message(
          fmt::format("cannot encode standalone JPS builder classpath: entry `{}` contains the path-list separator `:`",
                      text_of(entry)));
    }
    // The separator goes in front of later entries only, so `/a` and `/b` become `/a:/b` with no
    // empty entry at either end.
    if (!classpath.empty()) classpath += ':';
    classpath += entry.native();
  }
  if (!text::is_valid_utf8(classpath)) return VelmoraError::message("standalone JPS builder classpath is not UTF-8");

  // Copies eight random bytes into a signed integer. Every bit pattern is a valid value, so the
  // seed may be negative.
  std::array<unsigned char, 8> seed_bytes{};
  TRY(platform::fill_random(seed_bytes));
  std::int64_t seed = 0;
  std::memcpy(&seed, seed_bytes.data(), sizeof seed);
  // The two ids are independent: this one becomes the `session.id` property, the next one a
  // positional argument of BuildMain.
  const std::string session_id = TRY(random_uuid());
  const std::string build_main_session = TRY(random_uuid());

  std::vector<std::string> arguments{
      text_of(java_executable),
      fmt::format("-Xmx{}m", m.build_process_heap_mebibytes),
      "-Djava.awt.headless=true",
      "-Djna.boot.library.path=" + text_of(jna_boot_library_path),
      "-Djna.nosys=true",
      "-Djna.noclasspath=true",
      "-Dpreload.project.path=" + text_of(project_root),
      "-Dpreload.config.path=" + text_of(preload_config_path),
      "-Dcompile.parallel=false",
      "-Drebuild.on.dependency.change=true",
      "-Didea.IntToIntBtree.page.size=32768",
      "-Djdt.compiler.useSingleThread=true",
      "-Daether.connector.resumeDownloads=false",
      fmt::format("-Dio.netty.initialSeedUniquifier={}", seed),
      "-ea",
      "-Dfile.encoding=UTF-8",
      "-Duser.language=" + m.user_language,
      "-Duser.country=" + m.user_country,
      "-Didea.home.path=" + text_of(ide_home),
      "-Didea.config.path=" + text_of(config_directory),
      "-Didea.plugins.path=" + text_of(plugins_directory),
      "-Djps.log.dir=" + text_of(log_directory),
      "-Djps.fallback.jdk.home=" + text_of(fallback_jdk_home),
      "-Djps.fallback.jdk.version=" + fallback_jdk_version,
      "-Dio.netty.noUnsafe=true",
      "-Djava.io.tmpdir=" + text_of(temporary_directory),
      "-Dgw.gosu.exclude.errant=true",
      "-Dapp.code=" + m.app_code,
      "-Dapp.version=" + m.app_version,
      "-Dapp.groupId=" + m.app_group_id,
      "-Dplatform.version=" + m.platform_version,
      "-Dpcf.generateTestStubs=" + m.pcf_generate_test_stubs,
      fmt::format("-Dapp.customerBuild={}", flag(m.customer_build)),
      "-Dsession.id=" + session_id,
      "-Dcompiler.type=gw",
      "-Dcodegen.displayProperties.location=file:" + text_of(m.display_properties_directory) + "/",
      "-Dcodegen.locale=" + m.codegen_locale,
      fmt::format("-Dgosu.compile.tests={}", flag(m.compile_tests)),
      "-Dgosu.jar.projectRoot=" + text_of(project_root),
      fmt::format("-Dpcf.ignore.errors={}", flag(m.pcf_ignore_errors)),
      "-Dide.propagate.context=false",
  };
  // These follow the fixed options but precede the main class, since the JVM treats what comes
  // after the main class as program arguments. When a `-D` name is repeated the later one wins, so
  // an extra argument can override a fixed setting.
  if (m.dynamic_compile_property) arguments.push_back(*m.dynamic_compile_property);
  arguments.insert(arguments.end(), extra_jvm_arguments.begin(), extra_jvm_arguments.end());
  // The order is positional: Launcher is the JVM's main class and receives the joined class path,
  // BuildMain and BuildMain's arguments. These nine elements and the 41 above make 50. Each text
  // is copied out of the initializer list, whose elements are const, and the copy is then moved.
  for (std::string tail :
       {std::string("-classpath"), text_of(launcher_classpath), std::string("org.jetbrains.jps.cmdline.Launcher"),
        classpath, std::string("org.jetbrains.jps.cmdline.BuildMain"), std::string("127.0.0.1"), std::string("1"),
        build_main_session, text_of(system_directory)}) {
    arguments.push_back(std::move(tail));
  }
  return arguments;
}

}  // namespace velmora::headless_jps::fixed_build_arguments
