/*
 * Checks the walk that finds IDE bundles and Java homes on disk, the limits it keeps and the
 * helpers that classify what it finds. Most tests build bundles or homes in a temporary directory,
 * name them as roots by category, run the walk and compare the sorted results. Others call the
 * metadata reader, the retention list, bundle validation or selection directly. Whether a rejected
 * metadata file becomes a warning or ends the run depends on the LiveInputs used, so tests choose
 * between collecting and strict inputs.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ide_runtime/portable_metadata.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/toolchain_fixtures.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using testing::IdeBundleLayout;
using testing::make_ide_bundle;
using testing::make_java_home;

std::string arch() { return std::string(host_runtime_architecture()); }

// With collect_rejections set, a metadata file that is refused turns into a warning and the walk
// goes on. Default inputs make the same file fail the call.
LiveInputs collecting() {
  LiveInputs inputs;
  inputs.collect_rejections = true;
  return inputs;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns one. On failure the error is reported and the test continues with an empty result,
// so callers check sizes before they index.
GlobalRuntimeDiscovery walk(const RuntimeDiscoveryRoots& roots) {
  LiveInputs inputs = collecting();
  auto found = runtime_inventory::discover(inputs, roots);
  EXPECT_TRUE(found) << found.error().text();
  return found ? *found : GlobalRuntimeDiscovery{};
}

// Keeps the order of the list, so comparing the names also checks the sorting.
std::vector<std::string> names(const std::vector<IdeInstallation>& ides) {
  std::vector<std::string> out;
  for (const auto& ide : ides) out.push_back(ide.name);
  return out;
}

std::vector<std::string> names(const std::vector<RuntimeCandidate>& runtimes) {
  std::vector<std::string> out;
  for (const auto& runtime : runtimes) out.push_back(runtime.name);
  return out;
}

TEST(RuntimeDiscoveryRoots, KnownRootsWithAndWithoutHome) {
  // The home adds a second application root, a third JVM root and the Toolbox and .jdks roots. The
  // two system JVM roots come first and do not depend on it.
  const auto roots = RuntimeDiscoveryRoots::from_home("/h");
  ASSERT_EQ(roots.application_roots.size(), 2u);
  EXPECT_EQ(roots.application_roots[1], (RuntimeDiscoveryRoot{"/h/Applications", "home_applications"}));
  EXPECT_EQ(roots.toolbox_roots.at(0).path, "/h/Library/Application Support/JetBrains/Toolbox/apps");
  ASSERT_EQ(roots.jvm_roots.size(), 3u);
  EXPECT_EQ(roots.jvm_roots[0], (RuntimeDiscoveryRoot{"/Library/Java/JavaVirtualMachines", "java_virtual_machines"}));
  EXPECT_EQ(roots.jvm_roots[1], (RuntimeDiscoveryRoot{"/usr/lib/jvm", "system_jvm"}));
  EXPECT_EQ(roots.jvm_roots[2].label, "user_java_virtual_machines");
  EXPECT_EQ(roots.jdk_roots.at(0), (RuntimeDiscoveryRoot{"/h/.jdks", "user_jdks"}));
  EXPECT_EQ(roots.portable_roots.at(0).path, "/h/Library/Application Support/Velmora/portable-toolchains");

  // Without a home the roots below it disappear instead of being built from an empty prefix. The
  // portable root remains but becomes a relative path, which resolves against the working
  // directory.
  const auto homeless = RuntimeDiscoveryRoots::from_home(std::nullopt);
  EXPECT_EQ(homeless.application_roots, (std::vector<RuntimeDiscoveryRoot>{{"/Applications", "applications"}}));
  EXPECT_TRUE(homeless.toolbox_roots.empty());
  EXPECT_EQ(homeless.jvm_roots.size(), 2u);
  EXPECT_TRUE(homeless.jdk_roots.empty());
  EXPECT_EQ(homeless.portable_roots,
            (std::vector<RuntimeDiscoveryRoot>{{".velmora/portable-toolchains", "portable_toolchains"}}));

  // An empty HOME has to count as no home at all.
  testing::ScopedEnv home("HOME", "");
  EXPECT_EQ(RuntimeDiscoveryRoots::default_macos(), homeless);
}

TEST(RuntimeInventory, RecognisesIdesSortsThemAndLinksTheirRuntimes) {
  testing::TempDir dir;
  const fs::path apps = dir / "Applications";
  const fs::path home_apps = dir / "home" / "Applications";
  fs::create_directories(home_apps);
  // Must not be listed: the expected names leave it out in spite of the JetBrains in its own.
  make_ide_bundle(apps, "JetBrains Toolbox.app");
  make_ide_bundle(apps, "GoLand.app",
                  IdeBundleLayout().with_launcher("goland").with_product_info(
                      R"({"version":" 2024.1 ","productCode":"GO","buildNumber":"241.1.2"})"));
  const IdeBundleLayout studio =
      IdeBundleLayout()
          .with_product_info(R"({"version":"2022.3.3","productCode":"IC","buildNumber":"223.8836.41"})")
          .with_jbr("17.0.6");
  const fs::path studio_app = make_ide_bundle(home_apps, "Zedorizid Studio.app", studio);
  // Of these two files only Studio has the execute bit, and it is the one expected as the bundle's
  // executable_path.
  testing::write_file(studio_app / "Contents" / "MacOS" / "Studio", "", 0755);
  testing::write_file(studio_app / "Contents" / "MacOS" / "aaa-not-executable", "", 0644);
  make_ide_bundle(home_apps, "IntelliJ IDEA.app", IdeBundleLayout().with_build_txt("IU-241.14494.240"));
  // The name Other says nothing, so this bundle is recognised by its Info.plist alone, where the
  // vendor is matched in any letter case. Plain.app has neither a known name nor the vendor and is
  // left out.
  make_ide_bundle(apps, "Other.app", IdeBundleLayout().with_info_plist("<plist>Made by JETBRAINS s.r.o.</plist>"));
  const fs::path plain = make_ide_bundle(apps, "Plain.app", IdeBundleLayout().with_info_plist("<plist>Acme</plist>"));
  // The plist would qualify this bundle, but with its MacOS directory removed there is no
  // launcher, so it must not be listed.
  fs::remove_all(make_ide_bundle(apps, "Launcherless.app", IdeBundleLayout().with_info_plist("JetBrains")) /
                 "Contents" / "MacOS");
  // The link's name would be recognised, yet the walk must not follow it, or the studio bundle
  // would be found a second time.
  fs::create_directory_symlink(studio_app, apps / "Linked IntelliJ IDEA.app");

  RuntimeDiscoveryRoots roots;
  roots.application_roots = {{apps, "applications"}, {home_apps, "home_applications"}};
  const auto found = walk(roots);
  // The order is by ide_priority and then by name: Zedorizid Studio has 0, IntelliJ IDEA 1, and
  // GoLand and Other share 2. The root a bundle came from plays no part, as the first two are from
  // the second root.
  EXPECT_THAT(names(found.ide_installations),
              ::testing::ElementsAre("Zedorizid Studio", "IntelliJ IDEA", "GoLand", "Other"));
  // Bundles that are passed over are ordinary findings and leave no warning.
  EXPECT_TRUE(found.warnings.empty());

  const IdeInstallation& zs = found.ide_installations[0];
  EXPECT_EQ(zs.id, "ide:" + studio_app.string());
  EXPECT_EQ(zs.app_path, studio_app.string());
  EXPECT_EQ(zs.executable_path, (studio_app / "Contents" / "MacOS" / "Studio").string());
  EXPECT_EQ(zs.source, "home_applications");
  EXPECT_TRUE(zs.verified);
  EXPECT_GT(zs.last_verified_unix_ms, 0u);
  EXPECT_EQ(zs.version, "2022.3.3");
  EXPECT_EQ(zs.build_number, "223.8836.41");
  EXPECT_EQ(zs.product_code, "IC");
  EXPECT_EQ(zs.architecture, arch());
  // The id of the bundled runtime is built from its Java home, the Contents/Home inside the jbr
  // directory, and not from the jbr directory itself.
  const std::string jbr_home = (studio_app / "Contents" / "jbr" / "Contents" / "Home").string();
  EXPECT_EQ(zs.bundled_runtime_id, "jbr:" + jbr_home);

  const IdeInstallation& idea = found.ide_installations[1];
  EXPECT_EQ(idea.build_number, "241.14494.240");  // build.txt fallback, its code taken
  EXPECT_EQ(idea.product_code, "IU");
  EXPECT_FALSE(idea.version);
  // The product metadata has this version with blanks on both sides; they are trimmed.
  EXPECT_EQ(found.ide_installations[2].version, "2024.1");
  EXPECT_EQ(found.ide_installations[2].source, "applications");

  ASSERT_EQ(found.runtime_candidates.size(), 1u);
  const RuntimeCandidate& jbr = found.runtime_candidates[0];
  EXPECT_EQ(jbr.kind, RuntimeCandidateKind::Jbr);
  EXPECT_EQ(jbr.source, "ide_bundled_jbr");
  EXPECT_EQ(jbr.name, "jbr");
  EXPECT_EQ(jbr.version, "17.0.6");
  EXPECT_EQ(jbr.java_executable, jbr_home + "/bin/java");

  // The link is not listed, but validating it accepts its canonical target.
  const auto validated = validate_ide_app(apps / "Linked IntelliJ IDEA.app");
  ASSERT_TRUE(validated) << validated.error().text();
  EXPECT_EQ(validated->app_path, studio_app.string());
  EXPECT_EQ(validated->source, "explicit");
  // The two failures differ in kind: an existing bundle of another vendor gets a message that it
  // is not supported, a missing path an I/O error.
  EXPECT_EQ(validate_ide_app(plain).error().text(),
            "IDE path `" + plain.string() + "` is not a supported JetBrains IDE bundle");
  EXPECT_TRUE(validate_ide_app(apps / "missing.app").error().is<VelmoraError::Io>());
}

// The expected values list version, build number and product code. An empty version string, as in
// the case with code IC, counts as absent.
TEST(RuntimeInventory, ProductMetadataRules) {
  testing::TempDir dir;
  LiveInputs inputs;
  const auto metadata = [&](const IdeBundleLayout& bundle) {
    // The counter gives every call a bundle of its own, so no metadata file of an earlier case is
    // left lying in the next one.
    static int n = 0;
    const fs::path app = make_ide_bundle(dir.path(), "IntelliJ IDEA " + std::to_string(++n) + ".app", bundle);
    return *runtime_inventory::app_metadata(inputs, app);
  };
  using M = runtime_inventory::AppMetadata;
  // A buildNumber that is present but no string leaves the build absent and build.txt unread.
  EXPECT_EQ(metadata(IdeBundleLayout()
                         .with_product_info(R"({"productCode":"IU","buildNumber":241})")
                         .with_build_txt("IU-241.1.1")),
            (M{std::nullopt, std::nullopt, "IU"}));
  // Malformed product-info counts as missing: build.txt gives build and code.
  EXPECT_EQ(metadata(IdeBundleLayout().with_product_info("{").with_build_txt("IU-241.1.1")),
            (M{std::nullopt, "241.1.1", "IU"}));
  // Without buildNumber the build comes from build.txt; product-info's own code stays.
  EXPECT_EQ(
      metadata(IdeBundleLayout().with_product_info(R"({"version":"","productCode":"IC"})").with_build_txt("241.1.1")),
      (M{std::nullopt, "241.1.1", "IC"}));
  // A bundle without product-info.json and build.txt is no error; all three values are simply
  // absent.
  EXPECT_EQ(metadata({}), M{});
}

TEST(RuntimeInventory, FindsJavaHomesInEveryLayout) {
  testing::TempDir dir;
  const fs::path jvms = dir / "jvms";
  // The homes cover both layouts: bin/java below Contents/Home of a .jdk directory, and bin/java
  // directly in the entry. The entry not-a-jdk has no launcher and must not appear.
  make_java_home(jvms / "temurin-17.jdk" / "Contents" / "Home", std::nullopt);
  make_java_home(jvms / "zulu-21.jdk" / "Contents" / "Home", "21.0.2");
  make_java_home(jvms / "blank", "");
  fs::create_directories(jvms / "not-a-jdk");
  make_java_home(dir / "jdks" / "jbr-17.0.9", "17.0.9");
  // The target is in the same root already, so following this link would list zulu-21.jdk twice.
  fs::create_directory_symlink(jvms / "zulu-21.jdk", jvms / "linked.jdk");
  // A launcher that is a link does not count.
  fs::create_directories(jvms / "linked-java" / "bin");
  fs::create_symlink(jvms / "blank" / "bin" / "java", jvms / "linked-java" / "bin" / "java");

  RuntimeDiscoveryRoots roots;
  // The empty label is deliberate input: candidates from this root are expected to carry the
  // source java_virtual_machines instead.
  roots.jvm_roots = {{jvms, ""}};
  roots.jdk_roots = {{dir / "jdks", "user_jdks"}};
  const auto found = walk(roots);
  // Names are sorted across roots, so jbr-17.0.9 from the second root stands between two homes of
  // the first.
  ASSERT_THAT(names(found.runtime_candidates),
              ::testing::ElementsAre("blank", "jbr-17.0.9", "temurin-17.jdk", "zulu-21.jdk"));
  const auto& blank = found.runtime_candidates[0];
  EXPECT_FALSE(blank.version);  // an empty quoted value; the name is not consulted
  EXPECT_EQ(blank.source, "java_virtual_machines");
  EXPECT_EQ(blank.id, "jdk:" + (jvms / "blank").string());
  EXPECT_EQ(found.runtime_candidates[1].source, "user_jdks");
  EXPECT_EQ(found.runtime_candidates[1].kind, RuntimeCandidateKind::Jdk);  // the layout decides, not the name
  EXPECT_EQ(found.runtime_candidates[2].version, "17");                    // from the name, no release file
  EXPECT_EQ(found.runtime_candidates[2].home_path, (jvms / "temurin-17.jdk" / "Contents" / "Home").string());
  EXPECT_EQ(found.runtime_candidates[3].version, "21.0.2");
  // This id is set for portable installations only; homes found under the JVM and JDK roots leave
  // it absent.
  EXPECT_FALSE(found.runtime_candidates[3].portable_install_id);
}

TEST(RuntimeInventory, AHomeSeenTwiceKeepsTheIdesRecord) {
  testing::TempDir dir;
  const fs::path app = make_ide_bundle(dir / "apps", "IntelliJ IDEA.app", IdeBundleLayout().with_jbr("21.0.1"));
  RuntimeDiscoveryRoots roots;
  roots.application_roots = {{dir / "apps", "applications"}};
  // Using the bundle's Contents as a JVM root makes its jbr directory look like an ordinary entry,
  // so the walk reaches the same Java home by two ways.
  roots.jvm_roots = {{app / "Contents", "java_virtual_machines"}};
  const auto found = walk(roots);
  ASSERT_EQ(found.runtime_candidates.size(), 1u);
  EXPECT_EQ(found.runtime_candidates[0].source, "ide_bundled_jbr");
  // Keeping the IDE's record matters for this link: the id stored in the installation must belong
  // to a candidate that is really in the list.
  EXPECT_EQ(found.ide_installations.at(0).bundled_runtime_id, found.runtime_candidates[0].id);
}

TEST(RuntimeInventory, RetainsAt128HomesAndStopsLaterKinds) {
  testing::TempDir dir;
  // Starting at 1000 keeps every number at four digits, so that order by name equals order by
  // number. Of jdk-1000 to jdk-1129 the first 128 are kept, which makes jdk-1127 the last.
  for (int i = 0; i < 130; ++i) make_java_home(dir / "jvms" / ("jdk-" + std::to_string(1000 + i)), "17");
  // This home would sort after the jdk- names if it were taken in, so the check of the last name
  // also shows that the full list admits nothing from the later roots.
  make_java_home(dir / "jdks" / "late", "21");
  RuntimeDiscoveryRoots roots;
  roots.jvm_roots = {{dir / "jvms", "java_virtual_machines"}};
  roots.jdk_roots = {{dir / "jdks", "user_jdks"}};
  const auto found = walk(roots);
  ASSERT_EQ(found.runtime_candidates.size(), 128u);
  EXPECT_EQ(found.runtime_candidates.back().name, "jdk-1127");

  // Tests the same limit on the list itself. A push returns the id under which the home is held,
  // or nothing if the list is full and the home is new.
  auto candidates = retention::Candidates::keep_all();
  RuntimeCandidate refused;
  refused.id = "jdk:/x";
  refused.home_path = "/X";
  for (int i = 0; i < 128; ++i) {
    RuntimeCandidate c;
    c.home_path = "/h" + std::to_string(i);
    c.id = "jdk:" + c.home_path;
    EXPECT_EQ(candidates.push(c), c.id);
  }
  EXPECT_FALSE(candidates.push(refused));
  refused.home_path = "/x";  // the same key: still refused
  EXPECT_FALSE(candidates.push(refused));
  RuntimeCandidate again;
  // Homes are keyed without regard to letter case, so /H0 is the /h0 already held. Even in a full
  // list the push succeeds, and it returns the id of the first record, not the new one.
  again.home_path = "/H0";
  again.id = "other";
  EXPECT_EQ(candidates.push(again), "jdk:/h0");
}

TEST(RuntimeInventory, ToolboxTreeIsWalkedToABoundedDepth) {
  testing::TempDir dir;
  const fs::path apps = dir / "toolbox";
  // Depth 9 below the root (a child of a depth-8 directory) is found; depth 10 is not.
  fs::path nine = apps;
  // Builds d1 to d8 below the root. PyCharm.app in d8 is then at depth 9, and WebStorm.app, one
  // directory further down in d9, at depth 10.
  for (int i = 1; i <= 8; ++i) nine /= "d" + std::to_string(i);
  make_ide_bundle(nine, "PyCharm.app");
  make_ide_bundle(nine / "d9", "WebStorm.app");
  make_ide_bundle(apps / "IDEA-U" / "ch-0" / "241.1", "IntelliJ IDEA.app");
  RuntimeDiscoveryRoots roots;
  roots.toolbox_roots = {{apps, "jetbrains_toolbox"}};
  const auto found = walk(roots);
  // IntelliJ IDEA comes first because of its priority, not because it lies nearer to the root.
  EXPECT_THAT(names(found.ide_installations), ::testing::ElementsAre("IntelliJ IDEA", "PyCharm"));
  EXPECT_EQ(found.ide_installations[0].source, "jetbrains_toolbox");
}

TEST(RuntimeInventory, PortableInstallsNeedValidMetadata) {
  testing::TempDir dir;
  const fs::path root = dir / "portable";
  // Makes metadata that is valid in itself for the given id: the digest has the 64 characters of a
  // hexadecimal SHA-256 and the architecture is the host's. What varies between the cases is
  // whether the id fits the directory.
  const auto metadata_for = [&](const std::string& id) {
    PortableRuntimeInstallMetadata m;
    m.schema_version = std::string(kPortableInstallSchema);
    m.artifact_id = id;
    m.name = "Temurin 21";
    m.version = "21.0.2";
    m.sha256 = std::string(64, 'a');
    m.architecture = arch();
    m.source = "adoptium";
    return to_json_text(m, true);
  };
  // The Java home lies some levels below the installation directory, while the metadata file sits
  // at its top. The walk has to search downwards to connect the two.
  make_java_home(root / "temurin-21" / "nested" / "jdk-21.jdk" / "Contents" / "Home", "21.0.1");
  testing::write_file(root / "temurin-21" / ".zedorizid-portable-runtime.json", metadata_for("temurin-21"));
  make_java_home(root / "no-metadata", "17");
  make_java_home(root / "wrong-id", "17");
  // The file is well formed but names the artifact other, which differs from its directory
  // wrong-id. Such a home is dropped, just like the one with no metadata.
  testing::write_file(root / "wrong-id" / ".zedorizid-portable-runtime.json", metadata_for("other"));
  RuntimeDiscoveryRoots roots;
  roots.portable_roots = {{root, "portable_toolchains"}};
  const auto found = walk(roots);
  ASSERT_EQ(found.runtime_candidates.size(), 1u);
  const auto& runtime = found.runtime_candidates[0];
  EXPECT_EQ(runtime.name, "Temurin 21");
  EXPECT_EQ(runtime.source, "adoptium");
  EXPECT_EQ(runtime.version, "21.0.2");  // the artifact's version wins over the release file
  EXPECT_EQ(runtime.portable_install_id, "temurin-21");
  EXPECT_EQ(runtime.channel, "portable_toolchains");
  EXPECT_EQ(runtime.home_path, (root / "temurin-21" / "nested" / "jdk-21.jdk" / "Contents" / "Home").string());
  // Portable directories with missing or mismatched metadata are skipped silently, even though
  // this walk collects rejections.
  EXPECT_TRUE(found.warnings.empty());
}

TEST(RuntimeInventory, WarningsForUnlistableRootsAndCollectedRejections) {
  testing::TempDir dir;
  testing::write_file(dir / "not-a-directory", "");
  // The name Odd gives no hint of the vendor, so the plist has to be read to decide, and it is one
  // byte over the bound.
  make_ide_bundle(dir / "apps", "Odd.app", IdeBundleLayout().with_info_plist(std::string(kMetadataByteBound + 1, 'x')));
  RuntimeDiscoveryRoots roots;
  // A root that does not exist is normal and gives no warning. A root that exists but cannot be
  // listed, such as the plain file used as JVM root, does give one, which makes two warnings in
  // all with the oversized plist.
  roots.application_roots = {{dir / "missing", "applications"}, {dir / "apps", "applications"}};
  roots.jvm_roots = {{dir / "not-a-directory", "java_virtual_machines"}};
  const auto found = discover_global_runtime(roots);
  EXPECT_TRUE(found.ide_installations.empty());
  ASSERT_EQ(found.warnings.size(), 2u);
  EXPECT_EQ(found.warnings[0], "skipped unreadable runtime directory " + (dir / "not-a-directory").string() +
                                   ": Not a directory (os error 20)");
  // The collected rejection stands after the directory warning, although the application roots
  // hold the offending file.
  EXPECT_EQ(found.warnings[1], "skipped runtime metadata: runtime selection metadata rejected: " +
                                   (dir / "apps" / "Odd.app" / "Contents" / "Info.plist").string() +
                                   ": input exceeds the 4-MiB metadata byte bound");

  // Selection does not collect: the same file fails it.
  LiveInputs strict;
  // The filter accepts everything, so the failure can only come from reading the metadata, not
  // from a lack of candidates.
  const auto selected = runtime_inventory::select(strict, roots, [](const RuntimeCandidate&) { return true; });
  ASSERT_FALSE(selected);
  EXPECT_TRUE(selected.error().is<VelmoraError::RuntimeSelectionInputRejected>());
}

TEST(RuntimeInventory, SelectionKeepsTheBestAcceptedCandidate) {
  testing::TempDir dir;
  make_java_home(dir / "jvms" / "b-17", "17.0.2");
  make_java_home(dir / "jvms" / "a-17", "17.0.1");
  make_java_home(dir / "jvms" / "c-21", "21");
  make_ide_bundle(dir / "apps", "IntelliJ IDEA.app", IdeBundleLayout().with_jbr("17.0.9"));
  RuntimeDiscoveryRoots roots;
  roots.application_roots = {{dir / "apps", "applications"}};
  roots.jvm_roots = {{dir / "jvms", "java_virtual_machines"}};
  LiveInputs inputs;
  // The version must be checked for presence first, since a candidate may have none.
  const auto seventeen = [](const RuntimeCandidate& c) { return c.version && c.version->starts_with("17"); };
  const auto best = runtime_inventory::select(inputs, roots, seventeen);
  // Two levels are tested: the call succeeded, and it found a candidate.
  ASSERT_TRUE(best && *best);
  // A higher version does not win: 17.0.1 is chosen over 17.0.2 in b-17 and over 17.0.9 in the
  // bundled runtime. A caller that needs a certain version has to ask for it in the filter.
  EXPECT_EQ((*best)->name, "a-17");  // a Jdk before the bundled Jbr, then by name
  const auto none = runtime_inventory::select(inputs, roots, [](const RuntimeCandidate&) { return false; });
  ASSERT_TRUE(none);
  // Finding nothing is a success with an empty value, distinct from the error a rejected input
  // gives.
  EXPECT_FALSE(*none);
}

TEST(RuntimeHelpers, NamesKindsPrioritiesAndVersions) {
  // A trailing Contents/Home is dropped in any letter case, so the name is that of the directory
  // holding it. A root path or a blank last component falls back to a fixed text.
  EXPECT_EQ(runtime_name("/L/temurin-17.jdk/contents/HOME"), "temurin-17.jdk");
  EXPECT_EQ(runtime_name("/jvm/corretto-21"), "corretto-21");
  EXPECT_EQ(runtime_name("/"), "Java runtime");
  EXPECT_EQ(runtime_name("/jvm/ "), "Java runtime");
  EXPECT_EQ(infer_runtime_kind("JetBrains Runtime 17"), RuntimeCandidateKind::Jbr);
  EXPECT_EQ(infer_runtime_kind("jbrsdk-21"), RuntimeCandidateKind::Jbr);
  EXPECT_EQ(infer_runtime_kind("temurin-17"), RuntimeCandidateKind::Jdk);
  // The product name is found anywhere in the text. Smaller numbers sort first.
  EXPECT_EQ(ide_priority("My Zedorizid Studio 2"), 0u);
  EXPECT_EQ(ide_priority("IntelliJ IDEA CE"), 1u);
  EXPECT_EQ(ide_priority("GoLand"), 2u);

  testing::TempDir dir;
  make_java_home(dir / "h", std::nullopt);
  // The first line has no value and is passed over. The second is accepted despite its indent,
  // carriage return, nested quotes and blanks, and leaves 11.0.2. The third is not reached. An
  // empty quoted value behaves differently: it ends the search with no version, as the home named
  // blank shows above.
  testing::write_file(dir / "h" / "release",
                      "JAVA_VERSION=\r\n  JAVA_VERSION= \"'  11.0.2 '\"\r\nJAVA_VERSION=\"12\"\n");
  EXPECT_EQ(read_java_version(dir / "h"), "11.0.2");
  // With no release file the number comes from the directory name; 2023 is not taken for a Java
  // version, and the 11 after it is.
  make_java_home(dir / "openjdk-2023-11", std::nullopt);
  EXPECT_EQ(read_java_version(dir / "openjdk-2023-11"), "11");
  fs::create_directories(dir / "dir-release" / "release");
  EXPECT_EQ(read_java_version(dir / "dir-release"), std::nullopt);  // rejected: any error reads as nothing
}

TEST(RuntimeHelpers, AppBundleIsARealDirectoryWithTheAppExtension) {
  testing::TempDir dir;
  fs::create_directories(dir / "Tool.APP");
  fs::create_directories(dir / "Real.app");
  // To std::filesystem a name that is just .app is a stem without an extension, so it does not
  // qualify.
  fs::create_directories(dir / ".app");
  fs::create_symlink(dir / "Real.app", dir / "Link.app");
  testing::write_file(dir / "File.app", "");
  EXPECT_TRUE(is_app_bundle(dir / "Tool.APP"));
  // With the trailing slash the path's own file name is empty, so the check has to look past it to
  // see the extension.
  EXPECT_TRUE(is_app_bundle(dir / "Real.app/"));
  // The target is a proper bundle, but a link to it is still refused; this keeps the walk from
  // listing one bundle under two paths.
  EXPECT_FALSE(is_app_bundle(dir / "Link.app"));
  EXPECT_FALSE(is_app_bundle(dir / "File.app"));
  EXPECT_FALSE(is_app_bundle(dir / ".app"));
  EXPECT_FALSE(is_app_bundle(dir / "Missing.app"));
  EXPECT_EQ(path_id("ide", "/Applications/A.app"), "ide:/Applications/A.app");
}

}  // namespace
}  // namespace velmora::ide_runtime
