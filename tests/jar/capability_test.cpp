#include "jar/capability.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "confined_fs/stage_hook.hpp"
#include "digest/sha256.hpp"
#include "jar/fast_server_mode.hpp"
#include "jar/helper.hpp"
#include "jar/jar_fixture.hpp"
#include "jar/zip_archive.hpp"
#include "process/bounded_output.hpp"
#include "support/temp_dir.hpp"

namespace velmora::jar {
namespace {

using namespace testing;
using velmora::testing::TempDir;

constexpr std::string_view kImplEntry = "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class";
constexpr std::string_view kFactoryEntry = "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl$2.class";

struct FixtureProject {
  TempDir root;
  std::filesystem::path jar;
  std::filesystem::path companion;

  explicit FixtureProject(int release = 17, std::string product = "PolicyCenter") {
    velmora::testing::write_file_creating_parents(
        root / "modules/configuration/product.properties",
        "product.name=" + product + "\nproduct.majorversion=10\nproduct.minorversion=2\nproduct.patchversion=3\n");
    std::filesystem::create_directories(root / "repository/com/zedorizid/pc");
    std::filesystem::copy(release_dir(release) / "repository/com/zedorizid/pc", root / "repository/com/zedorizid/pc",
                          std::filesystem::copy_options::recursive);
    jar = root / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar";
    companion = root / "repository/com/zedorizid/pc/pc-typeloader/10.2.3/pc-typeloader-10.2.3.jar";
  }
  std::filesystem::path sibling(const std::string& suffix) const { return jar.string() + suffix; }
};

struct StageAction {
  StageAction(std::string stage, std::function<void()> action) {
    confined_fs::set_stage_hook([stage, action](std::string_view reached, std::string_view) {
      if (reached == stage) action();
    });
  }
  ~StageAction() { confined_fs::set_stage_hook({}); }
};

std::string java_harness(const FixtureProject& project, const std::string& properties) {
  return run_tool("java -Xshare:off -XX:TieredStopAtLevel=1 " + properties + " -cp " + quoted(project.jar) + ":" +
                  quoted(project.companion) + ":" + quoted(release_dir(17) / "harness.jar") + " fixture.Harness")
      .output;
}

TEST(FastServerModeCapability, DryRunInspectsWithoutWriting) {
  const FixtureProject project;
  const auto report = ensure_fast_server_mode_capability(project.root.path(), true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->capability_status, "managed_available");
  EXPECT_EQ(report->boost_status, "managed_available");
  EXPECT_EQ(report->skip_validation_status, "managed_available");
  EXPECT_TRUE(report->supported);
  EXPECT_EQ(report->jar_path, project.jar.string());
  EXPECT_EQ(report->backup_path, project.sibling(".velmora-fast-server-mode.original"));
  EXPECT_EQ(report->message,
            "The PolicyCenter bytecode matches the managed Fast Server Mode recipe and can be instrumented safely.");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(project.jar.parent_path()), {}), 1);

  const auto app = inspect_fast_server_mode_for_application(project.root.path(),
                                                            "-Dgw.pm.boost=true -Dgw.pm.skipvalidation=true");
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->boost_property_enabled);
  EXPECT_FALSE(app->effective_enabled);

  // javac 8 calls the private gate through invokespecial: the skip path has no managed shape.
  const FixtureProject release8(8);
  const auto old = ensure_fast_server_mode_capability(release8.root.path(), true).value();
  EXPECT_EQ(old.capability_status, "unsupported");
  EXPECT_EQ(old.boost_status, "managed_available");
  EXPECT_EQ(old.skip_validation_status, "unsupported");

  const TempDir empty;
  velmora::testing::write_file_creating_parents(empty / "modules/configuration/product.properties",
                                                "product.name=PolicyCenter\n");
  EXPECT_EQ(ensure_fast_server_mode_capability(empty.path(), true)->capability_status, "unsupported_no_jar");
  const FixtureProject billing(17, "BillingCenter");
  EXPECT_FALSE(ensure_fast_server_mode_capability(billing.root.path(), true));
}

TEST(FastServerModeCapability, RealJvmInstallsVerifiesAndProvesBothProperties) {
  const FixtureProject project;
  const std::string pre_image = velmora::testing::read_file(project.jar);
  const auto installed = ensure_fast_server_mode_capability(project.root.path(), false);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->capability_status, "managed");
  EXPECT_FALSE(installed->dry_run);
  EXPECT_EQ(installed->changed_entries,
            (std::vector<std::string>{std::string(kFactoryEntry), std::string(kImplEntry),
                                      std::string(kFastServerModeHelperEntry)}));
  EXPECT_EQ(velmora::testing::read_file(project.sibling(".velmora-fast-server-mode.original")), pre_image);

  // Every entry but the two rewritten ones is copied raw; the helper is the embedded class.
  const std::string post_image = velmora::testing::read_file(project.jar);
  const auto before = ZipArchive::open(pre_image).value();
  const auto after = ZipArchive::open(post_image).value();
  ASSERT_EQ(after.size(), before.size() + 1);
  for (std::uint64_t i = 0; i < before.size(); ++i) {
    const auto name = before.name(i).value();
    ASSERT_EQ(after.name(i).value(), name);
    if (name == kImplEntry || name == kFactoryEntry) continue;
    EXPECT_EQ(after.read_raw(i).value(), before.read_raw(i).value()) << name;
    EXPECT_EQ(after.stat(i)->crc, before.stat(i)->crc) << name;
  }
  EXPECT_EQ(after.read(before.size(), 1 << 20).value(), fast_server_mode_helper_bytes().value());

  EXPECT_EQ(java_harness(project, ""),
            "ProductModel ready\nVERIFY ProductModel\nVERIFY locked entities 0\nLOADED 2 unlocks=2 locked=true\n");
  EXPECT_EQ(java_harness(project, "-Dgw.pm.skipvalidation=true"),
            "ProductModel ready\nSKIP ProductModel verification\nLOADED 2 unlocks=2 locked=true\n");
  EXPECT_EQ(java_harness(project, "-Dgw.pm.boost=true -Dgw.pm.skipvalidation=true"),
            "ProductModel ready\nSKIP ProductModel verification\nLOADED 2 unlocks=1 locked=true\n");

  // A second run finds it managed and writes nothing.
  const auto again = ensure_fast_server_mode_capability(project.root.path(), false).value();
  EXPECT_EQ(again.capability_status, "managed");
  EXPECT_TRUE(again.changed_entries.empty());
  EXPECT_EQ(velmora::testing::read_file(project.jar), post_image);
  const auto app = inspect_fast_server_mode_for_application(project.root.path(),
                                                            "-Dgw.pm.boost=true -Dgw.pm.skipvalidation= True ");
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->effective_enabled);
}

// A run killed while it replaces the JAR or writes its backup leaves a hidden temporary beside
// them; the next run removes it and installs. A live writer's temporary stays.
TEST(FastServerModeCapability, TheNextRunRemovesWhatAKilledRunLeftBesideTheJar) {
  for (const std::string name : {"pc-10.2.3.jar", "pc-10.2.3.jar.velmora-fast-server-mode.original"}) {
    SCOPED_TRACE(name);
    const FixtureProject project;
    const auto hidden = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(project.jar.parent_path())) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with(".")) names.push_back(file);
      }
      return names;
    };
    process::CommandSpec spec(velmora::testing::helper_path("fast_server_mode_crash_driver").string());
    spec.args = {project.root.path().string(), "immediately before commit", name};
    auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 16, 1 << 16);
    ASSERT_TRUE(ran) << ran.error().text();
    ASSERT_EQ(ran->exit_code, -1) << ran->stderr_bytes;
    ASSERT_EQ(hidden().size(), 1u);
    // A temporary of a writer that is still running (this process) is no leftover.
    const std::string live = fmt::format(".{}.velmora-{}-1-0", project.jar.filename().string(), ::getpid());
    velmora::testing::write_file(project.jar.parent_path() / live, "in use");

    const auto installed = ensure_fast_server_mode_capability(project.root.path(), false);
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(installed->capability_status, "managed");
    EXPECT_EQ(hidden(), std::vector<std::string>{live});
  }
}

TEST(FastServerModeCapability, RollsBackExactlyOrPreservesWhatChanged) {
  {
    // The backup changes after the write: the post-image is rolled back to the pre-image.
    const FixtureProject project;
    const std::string pre_image = velmora::testing::read_file(project.jar);
    const StageAction tamper("before the post-write inspection", [&] {
      velmora::testing::write_file(project.sibling(".velmora-fast-server-mode.original"), "not the pre-image");
    });
    const auto failed = ensure_fast_server_mode_capability(project.root.path(), false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "Fast Server Mode backup changed during post-write verification: Fast Server Mode backup `" +
                  project.sibling(".velmora-fast-server-mode.original").string() +
                  "` no longer matches the exact uninstrumented source; the exact app-written post-image was "
                  "atomically rolled back to the analyzed pre-image");
    EXPECT_EQ(velmora::testing::read_file(project.jar), pre_image);
  }
  {
    // Another writer changes the JAR after the analysis: nothing of ours is written over it.
    const FixtureProject project;
    std::string foreign;
    const StageAction tamper("before the managed JAR rewrite", [&] {
      foreign = velmora::testing::read_file(project.jar) + "tail";
      velmora::testing::write_file(project.jar, foreign);
    });
    const auto failed = ensure_fast_server_mode_capability(project.root.path(), false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "refusing to rewrite `" + project.jar.string() +
                  "` because it no longer matches the analyzed JAR snapshot; `" + project.jar.string() +
                  "` no longer matches the analyzed pre-image and no verified app-written post-image exists, so its "
                  "current bytes were preserved");
    EXPECT_EQ(velmora::testing::read_file(project.jar), foreign);
  }
}

TEST(FastServerModeCapability, RefusesSignedMultiReleaseAndDuplicateJars) {
  const FixtureProject project;
  const TempDir work;
  // Multi-release: a versions/ entry added by the jar tool.
  std::filesystem::create_directories(work / "v11/com");
  velmora::testing::write_file(work / "v11/com/Extra.class", "x");
  const auto mr = run_tool("cp " + quoted(project.jar) + " " + quoted(work / "mr.jar") + " && jar --update --file " +
                           quoted(work / "mr.jar") + " --release 11 -C " + quoted(work / "v11") + " .");
  ASSERT_EQ(mr.status, 0) << mr.output;
  std::filesystem::copy_file(work / "mr.jar", project.jar, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(ensure_fast_server_mode_capability(project.root.path(), true).error().text(),
            "refusing to instrument multi-release Zedorizid jar `" + project.jar.string() +
                "` because `META-INF/versions/11/` can override runtime bytecode");

  // Signed with a real key.
  std::filesystem::copy_file(release_dir(17) / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar", project.jar,
                             std::filesystem::copy_options::overwrite_existing);
  const auto signed_ = run_tool("keytool -genkeypair -keystore " + quoted(work / "ks") +
                                " -storepass secret -keypass secret -alias fixture -dname CN=fixture -keyalg RSA "
                                "-keysize 2048 >/dev/null && jarsigner -keystore " + quoted(work / "ks") +
                                " -storepass secret " + quoted(project.jar) + " fixture");
  ASSERT_EQ(signed_.status, 0) << signed_.output;
  EXPECT_EQ(ensure_fast_server_mode_capability(project.root.path(), true).error().text(),
            "refusing to patch signed Zedorizid jar `" + project.jar.string() +
                "` because signature entry `META-INF/FIXTURE.SF` is present");
}

}  // namespace
}  // namespace velmora::jar
