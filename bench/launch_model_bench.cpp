// Launch discovery on generated fixtures, against bare loops that make the same system calls per
// input: lstat, realpath, open and fstat of every input, a second lstat as its revalidation, and
// the read and SHA-256 of every streamed file.
//
// Frozen rediscovery of a prepared generation (what runs before every Build): an IDE with 600
// JARs and 150 plugins, a project with 60 modules reaching 400 library JARs. Target: a ratio of
// at most 1.5.
//
// Cold capability resolution (the capture and the capability probe's JVM, what a discovery
// without a frozen capability adds): the fake IDE built for the tests, against its bare loop plus
// a `java -Xms16m -Xmx256m` run of an empty single-file program. Target: a ratio of at most 1.3.
//
// Run: launch_model_bench [rounds] [fake IDE directory] (default 20 rounds; the cold figure needs
// the fake IDE, build/fake-ide, and takes a fifth of the rounds); prints medians and ratios.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

#include "digest/sha256_hasher.hpp"
#include "jps_capability/capability_probe.hpp"
#include "jps_capability/capability_witness.hpp"
#include "jps_launch/launch_discovery.hpp"
#include "jps_capability/product_identity.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::headless_jps;

void put(const fs::path& path, const std::string& text,
         fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

struct Fixture {
  bench::Scratch scratch;
  fs::path root = scratch.root / "project";
  fs::path ide = scratch.root / "Idea.app/Contents";
  fs::path jdk = scratch.root / "jdk";
  std::vector<fs::path> streamed;  // read whole by the fingerprints
  std::vector<fs::path> inputs;    // every other input touched

  Fixture() {
    const auto exec = fs::perms::owner_all;
    put(ide / "Resources/product-info.json",
        R"({"name":"IntelliJ IDEA","version":"2024.3.6","buildNumber":"243.26574.91","productCode":"IC",)"
        R"("bundledPlugins":["com.intellij.java"],"modules":["com.intellij.modules.java"]})");
    streamed.push_back(ide / "Resources/product-info.json");
    for (int i = 0; i < 598; ++i) put(ide / "lib" / ("ide-" + std::to_string(i) + ".jar"), "jar");
    for (const char* name : {"protobuf.jar", "jps-model.jar"}) put(ide / "lib" / name, "jar");
    put(ide / "lib/jna/amd64/libjnidispatch.so", "so");
    for (const char* name : {"jps-builders.jar", "jps-launcher.jar"}) put(ide / "plugins/java/lib" / name, "jar");
    for (int i = 0; i < 150; ++i) {
      const fs::path plugin = ide / "plugins" / ("plugin-" + std::to_string(i));
      put(plugin / "lib" / ("plugin-" + std::to_string(i) + ".jar"), "jar");
      inputs.push_back(plugin / "lib" / ("plugin-" + std::to_string(i) + ".jar"));
    }
    for (const auto& entry : fs::directory_iterator(ide / "lib")) inputs.push_back(entry.path());
    for (const fs::path& home : {jdk, ide / "jbr/Contents/Home"}) {
      put(home / "release", "JAVA_VERSION=\"21.0.4\"\n");
      put(home / "bin/java", "#!/bin/sh\n", exec);
      put(home / "bin/javac", "#!/bin/sh\n", exec);
      put(home / "lib/jrt-fs.jar", "jar");
      put(home / "lib/modules", "modules");
      put(home / "lib/server/libjvm.so", "so");
      for (const char* file : {"release", "bin/java", "bin/javac", "lib/jrt-fs.jar"}) streamed.push_back(home / file);
      for (const char* file : {"lib/modules", "lib/server/libjvm.so"}) inputs.push_back(home / file);
    }
    const fs::path options = root / ".idea/settings/config/options";
    put(root / ".idea/settings/idea.properties", "idea.config.path=" + (root / ".idea/settings/config").string() +
                                                     "\nidea.plugins.path=" + (root / "studio/plugins").string() +
                                                     "\nidea.system.path=" + (root / ".idea/settings/system").string() +
                                                     "\n");
    fs::create_directories(root / ".idea/settings/system");
    put(options / "studio_settings.xml", "<application/>");
    put(options / "jdk.table.xml", R"(<application><component name="ProjectJdkTable"><jdk version="2">)"
                                   R"(<name value="project-jdk"/><type value="JavaSDK"/><homePath value=")" +
                                       jdk.string() + R"("/></jdk></component></application>)");
    put(root / ".idea/misc.xml",
        R"(<project><component name="ProjectRootManager" project-jdk-name="project-jdk" project-jdk-type="JavaSDK"/>)"
        R"(</project>)");
    put(root / ".idea/compiler.xml", R"(<project><component name="CompilerConfiguration">)"
                                     R"(<option name="BUILD_PROCESS_HEAP_SIZE" value="2048"/></component></project>)");
    put(root / ".idea/gosu_compiler.xml",
        R"(<project><component name="GosuCompilerSettings" GenPCFStubs="ALL_STUBS" DynamicGosuCompile="COMPILE_ALL" )"
        R"(ExcludeTestsFromCompile="false" SuppressPCFErrors="true"/></project>)");
    put(root / "modules/configuration/product.properties", "product.code=cc\n");
    put(root / "project-version.properties", "version=10.2.0\nplatform-version=2024.3\n");
    fs::create_directories(root / "modules/configuration/config/locale");
    for (const char* jar : {"ij-gosu/lib/jps-gosu.jar", "ij-studio/lib/jps-studio.jar"}) {
      put(root / "studio/plugins" / jar, "jar");
    }
    for (int i = 0; i < 400; ++i) put(root / "lib" / ("library-" + std::to_string(i) + ".jar"), "jar");
    std::string registry;
    for (int m = 0; m < 60; ++m) {
      const std::string name = m == 0 ? "configuration" : "module-" + std::to_string(m);
      std::string entries = R"(<orderEntry type="inheritedJdk"/>)";
      for (int j = m; j < 400; j += 60) {
        entries +=
            R"(<orderEntry type="module-library"><library><CLASSES><root url="jar://$PROJECT_DIR$/lib/library-)" +
            std::to_string(j) + R"(.jar!/"/></CLASSES></library></orderEntry>)";
        inputs.push_back(root / "lib" / ("library-" + std::to_string(j) + ".jar"));
      }
      const fs::path file = root / "modules" / name / (name + ".iml");
      // Only the configuration module names an output: a customer project's other modules write to
      // their content roots' gclasses, and the output roots are a set of at most 64.
      put(file, std::string(R"(<module><component name="NewModuleRootManager">)") +
                    (m == 0 ? R"(<output url="file://$MODULE_DIR$/out"/>)" : "") +
                    R"(<content url="file://$MODULE_DIR$"><sourceFolder url="file://$MODULE_DIR$/src"/></content>)" +
                    entries + "</component></module>");
      fs::create_directories(root / "modules" / name / "out");
      streamed.push_back(file);
      registry += R"(<module filepath="$PROJECT_DIR$/modules/)" + name + "/" + name + R"(.iml"/>)";
    }
    put(root / ".idea/modules.xml", "<project><component><modules>" + registry + "</modules></component></project>");
    for (const char* file : {".idea/modules.xml", ".idea/misc.xml", ".idea/compiler.xml", ".idea/gosu_compiler.xml",
                             ".idea/settings/idea.properties", ".idea/settings/config/options/studio_settings.xml",
                             ".idea/settings/config/options/jdk.table.xml", "modules/configuration/product.properties",
                             "project-version.properties"}) {
      streamed.push_back(root / file);
    }
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void touch(const fs::path& path, bool read) {
  {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) ::abort();
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) ::abort();
    ::free(real);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fstat(fd, &status) != 0) ::abort();
    if (read) {
      velmora::digest::Sha256Hasher hasher;
      char buffer[65536];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) hasher.update(std::string_view(buffer, n));
      (void)hasher.finish();
    }
    ::close(fd);
    if (::lstat(path.c_str(), &status) != 0) ::abort();
  }
}

void bare_loop(const Fixture& fixture) {
  for (const fs::path& path : fixture.inputs) touch(path, false);
  for (const fs::path& path : fixture.streamed) touch(path, true);
}

extern "C" char** environ;

// Runs the program to its end with its output discarded; false when it does not exit with 0.
bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A private copy of the tests' fake IDE with its Studio plugins and an empty IDE config folder.
struct FakeIde {
  bench::Scratch scratch;
  fs::path ide = scratch.root / "FakeIdea.app/Contents";
  fs::path plugins = scratch.root / "studio/plugins";
  fs::path config = scratch.root / "config";
  fs::path cache = scratch.root / "controller-cache";
  std::vector<fs::path> inputs, streamed;

  explicit FakeIde(const fs::path& built) {
    fs::create_directories(ide.parent_path());
    fs::copy(built / "FakeIdea.app/Contents", ide, fs::copy_options::recursive);
    fs::create_directories(plugins);
    fs::copy(built / "studio-plugins", plugins, fs::copy_options::recursive);
    fs::create_directories(config);
    for (const fs::path& root : {ide, plugins}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const bool read = entry.path().extension() == ".json" || entry.path().extension() == ".xml";
        (read ? streamed : inputs).push_back(entry.path());
      }
    }
  }
};

// Cold capability resolution against its floor; false when either fails.
bool cold_capability(const fs::path& built, const fs::path& java, int rounds) {
  FakeIde fake(built);
  namespace dc = dynamic_capability;
  const auto identity = dc::read_product_identity(fake.ide);
  if (!identity) {
    std::fprintf(stderr, "fake IDE identity: %s\n", identity.error().text().c_str());
    return false;
  }
  const fs::path empty = fake.scratch.root / "Empty.java";
  std::ofstream(empty) << "class Empty { public static void main(String[] arguments) {} }\n";
  std::vector<double> cold, floor;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    const auto capability = dc::resolve(fake.ide, fake.plugins, fake.config, java, fake.cache, *identity);
    cold.push_back(seconds_since(start));
    if (!capability) {
      std::fprintf(stderr, "cold capability: %s\n", capability.error().text().c_str());
      return false;
    }
    start = std::chrono::steady_clock::now();
    for (const fs::path& path : fake.inputs) touch(path, false);
    for (const fs::path& path : fake.streamed) touch(path, true);
    if (!run({java.string(), "-Xms16m", "-Xmx256m", empty.string()})) {
      std::fprintf(stderr, "the empty program failed\n");
      return false;
    }
    floor.push_back(seconds_since(start));
  }
  const double c = median(cold), f = median(floor);
  std::printf("cold capability median %.1f ms; bare loop and empty JVM median %.1f ms; ratio %.2f (target <= 1.3)\n",
              c * 1e3, f * 1e3, c / f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  Fixture fixture;
  namespace fp = dynamic_capability::fingerprint;
  const auto inventory =
      fp::inventory(fixture.ide, fixture.root / "studio/plugins", fixture.root / ".idea/settings/config");
  if (!inventory) {
    std::fprintf(stderr, "inventory: %s\n", inventory.error().text().c_str());
    return 1;
  }
  ValidatedBuildMainLaunch frozen;
  dynamic_capability::CapabilityInputWitness witness;
  witness.digest = dynamic_capability::combine_capability_fingerprints(inventory->digest, *fp::optional_candidates({}),
                                                                       *fp::contributions({}));
  frozen.capability_witness = witness;
  frozen.capability_fingerprint = witness.digest;
  frozen.builder_classpath = {fixture.ide / "plugins/java/lib/jps-builders.jar", fixture.ide / "lib/protobuf.jar",
                              fixture.ide / "lib/jps-model.jar",
                              fixture.root / "studio/plugins/ij-gosu/lib/jps-gosu.jar",
                              fixture.root / "studio/plugins/ij-studio/lib/jps-studio.jar"};
  const std::string ide_path = fixture.ide.parent_path().string();
  auto prepared = discover_build_main_launch_with_frozen_capability(fixture.root, ide_path, std::nullopt, frozen);
  if (!prepared) {
    std::fprintf(stderr, "discovery: %s\n", prepared.error().text().c_str());
    return 1;
  }
  std::vector<double> discovery, bare;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto again = discover_build_main_launch_with_frozen_capability(fixture.root, ide_path, std::nullopt, *prepared);
    discovery.push_back(seconds_since(start));
    if (!again || again->generation_fingerprint != prepared->generation_fingerprint) {
      std::fprintf(stderr, "rediscovery changed: %s\n", again ? "fingerprint" : again.error().text().c_str());
      return 1;
    }
    start = std::chrono::steady_clock::now();
    bare_loop(fixture);
    bare.push_back(seconds_since(start));
  }
  const double d = median(discovery), b = median(bare);
  std::printf("frozen rediscovery median %.2f ms; bare loop median %.2f ms; ratio %.2f (target <= 1.5)\n", d * 1e3,
              b * 1e3, d / b);
  if (argc <= 2) {
    std::printf("cold capability not measured: pass the fake IDE directory (build/fake-ide)\n");
    return 0;
  }
  const fs::path java = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
  return cold_capability(argv[2], java, std::max(rounds / 5, 3)) ? 0 : 1;
}
