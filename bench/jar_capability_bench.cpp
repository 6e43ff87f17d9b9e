// The Fast Server Mode capability on a 100 MB runtime JAR of 30,000 entries: the install (backup,
// rewrite of two classes plus the helper with every other entry copied raw, compare-and-replace,
// post-write re-inspection) against `cp` of the backup plus `zip -q` updating the same three
// entries; and the stable inspection digest (two passes with identity checks) against
// `sha256sum`. The fixture runtime comes from tests/fixtures/jar/build-fixture-jars.sh (javac,
// jar); `zip` and `sha256sum` are the baselines. Run: jar_capability_bench.

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "scratch_dir.hpp"

#include "jar/analysis.hpp"
#include "jar/fast_server_mode.hpp"
#include "jar/helper.hpp"
#include "jar/inspection/stable_jar.hpp"
#include "jar/instrumentation.hpp"
#include "jar/jar_entries.hpp"
#include "jar/zip_archive.hpp"
#include "platform/read_file.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFillerEntries = 30000;
constexpr std::size_t kFillerBytes = 3400;

void die(const std::string& what) {
  std::fprintf(stderr, "jar_capability_bench: %s\n", what.c_str());
  std::exit(1);
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) die("write " + path.string());
}

std::string read(const fs::path& path) {
  auto bytes = velmora::platform::read_file_bytes(path);
  if (!bytes) die(bytes.error().text());
  return *bytes;
}

// The pristine project: product.properties, the big runtime JAR and its companion.
struct Fixture {
  bench::Scratch scratch{"velmora-jar-bench"};
  fs::path pristine_jar;
  fs::path pristine_companion;
  fs::path staged_entries;  // the three entries the install writes, laid out for `zip`

  Fixture() {
    run("sh " VELMORA_JAR_FIXTURE_SCRIPT " " + (scratch.root / "fixture").string() + " >/dev/null");
    const fs::path pc = scratch.root / "fixture/release-17/repository/com/zedorizid/pc";
    const std::string small = read(pc / "pc/10.2.3/pc-10.2.3.jar");
    std::mt19937_64 random(42);
    std::vector<velmora::jar::ZipArchive::Addition> filler;
    filler.reserve(kFillerEntries);
    for (int i = 0; i < kFillerEntries; ++i) {
      std::string bytes(kFillerBytes, '\0');
      for (auto& c : bytes) c = static_cast<char>(random());
      filler.push_back({"com/zedorizid/pc/filler/p" + std::to_string(i / 500) + "/Entry" + std::to_string(i) + ".class",
                        velmora::jar::ZipWrite{std::move(bytes), 8, 0644, std::nullopt}});
    }
    auto big = velmora::jar::ZipArchive::rebuild(small, {}, filler);
    if (!big) die(big.error().text());
    pristine_jar = scratch.root / "pristine/pc-10.2.3.jar";
    write(pristine_jar, *big);
    pristine_companion = pc / "pc-typeloader/10.2.3/pc-typeloader-10.2.3.jar";
    // The entries the install writes, for the zip baseline.
    const auto archive = velmora::jar::ZipArchive::open(*big).value();
    staged_entries = scratch.root / "staged";
    const auto impl = velmora::jar::read_required_jar_entry(
                          archive, pristine_jar, "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class")
                          .value();
    const auto factory = velmora::jar::read_required_jar_entry(
                             archive, pristine_jar, "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl$2.class")
                             .value();
    write(staged_entries / "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class",
          velmora::jar::instrument_fast_server_mode_skip_class_for_owner(impl, velmora::jar::kVelmoraHelperClass).value());
    write(staged_entries / "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl$2.class",
          velmora::jar::instrument_fast_server_mode_boost_class_for_owner(factory, velmora::jar::kVelmoraHelperClass)
              .value());
    write(staged_entries / std::string(velmora::jar::kFastServerModeHelperEntry),
          velmora::jar::fast_server_mode_helper_bytes().value());
  }

  // A fresh project holding the pristine JAR; returns its root.
  fs::path project(const std::string& name) const {
    const fs::path root = scratch.root / name;
    fs::remove_all(root);
    write(root / "modules/configuration/product.properties",
          "product.name=PolicyCenter\nproduct.majorversion=10\nproduct.minorversion=2\nproduct.patchversion=3\n");
    const fs::path pc = root / "repository/com/zedorizid/pc";
    fs::create_directories(pc / "pc/10.2.3");
    fs::create_directories(pc / "pc-typeloader/10.2.3");
    fs::copy_file(pristine_jar, pc / "pc/10.2.3/pc-10.2.3.jar");
    fs::copy_file(pristine_companion, pc / "pc-typeloader/10.2.3/pc-typeloader-10.2.3.jar");
    return root;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

fs::path jar_of(const fs::path& project) { return project / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar"; }

void BM_InstallCapability(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = fixture().project("install");
    state.ResumeTiming();
    const auto report = velmora::jar::ensure_fast_server_mode_capability(root, false);
    if (!report || report->capability_status != "managed") {
      state.SkipWithError(report ? report->capability_status.c_str() : report.error().text().c_str());
    }
  }
}

void BM_CopyBackupAndZipUpdate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = fixture().project("zip");
    const fs::path jar = jar_of(root);
    state.ResumeTiming();
    run("cp " + jar.string() + " " + jar.string() + ".bak && cd " + fixture().staged_entries.string() +
        " && zip -q " + jar.string() + " com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class "
        "'com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl$2.class' "
        "com/zedorizid/pc/api/productmodel/VelmoraFastServerMode.class");
  }
}

void BM_StableInspectionDigest(benchmark::State& state) {
  const fs::path jar = fixture().pristine_jar;
  for (auto _ : state) {
    const auto status = velmora::jar::inspection::with_stable_jar(
        jar, [](const velmora::jar::inspection::StableJarReader&, const velmora::digest::Sha256Digest&) {
          return velmora::ok();
        });
    if (!status) state.SkipWithError(status.error().text().c_str());
  }
}

// The parts of an install, to see where its time goes: one stable analysis, and the in-memory
// rebuild of the archive with the three entries written anew.
void BM_AnalyseJar(benchmark::State& state) {
  const fs::path root = fixture().project("analyse");
  for (auto _ : state) {
    const auto analysis = velmora::jar::analyse_fast_server_mode_jar(jar_of(root));
    if (!analysis) state.SkipWithError(analysis.error().text().c_str());
  }
}

void BM_RebuildArchiveInMemory(benchmark::State& state) {
  const std::string jar = read(fixture().pristine_jar);
  const std::string helper = velmora::jar::fast_server_mode_helper_bytes().value();
  for (auto _ : state) {
    const auto rebuilt = velmora::jar::ZipArchive::rebuild(
        jar, {}, {{std::string(velmora::jar::kFastServerModeHelperEntry), velmora::jar::ZipWrite{helper, 8, 0644, {}}}});
    if (!rebuilt) state.SkipWithError(rebuilt.error().text().c_str());
  }
}

void BM_Sha256sum(benchmark::State& state) {
  const fs::path jar = fixture().pristine_jar;
  for (auto _ : state) run("sha256sum " + jar.string() + " >/dev/null");
}

BENCHMARK(BM_InstallCapability)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CopyBackupAndZipUpdate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StableInspectionDigest)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_AnalyseJar)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RebuildArchiveInMemory)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
