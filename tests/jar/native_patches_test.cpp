#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "confined_fs/stage_hook.hpp"
#include "digest/sha256.hpp"
#include "jar/jar_fixture.hpp"
#include "jar/performance/apply.hpp"
#include "jar/performance/native_analysis.hpp"
#include "jar/performance/plans.hpp"
#include "jar/zip_archive.hpp"
#include "support/temp_dir.hpp"

namespace velmora::jar::performance {
namespace {

using namespace jar::testing;
using fast_server_mode_project::FastServerModeProjectReport;
using velmora::testing::TempDir;

std::string sha(std::string_view bytes) { return digest::sha256_hex(bytes); }

Entry adds(std::string jar, std::string name, const std::string& payload_bytes) {
  return Entry{std::move(jar), std::move(name), {std::nullopt}, sha(payload_bytes), "p/" + sha(payload_bytes), {}};
}

Unit unit(std::string id, std::vector<Variant> variants) {
  return Unit{id, "Unit " + id, "effect of " + id, std::move(variants)};
}

std::map<std::string, Jar> jars(std::map<std::string, std::map<std::string, std::string>> entries) {
  std::map<std::string, Jar> out;
  for (auto& [key, map] : entries) out[key] = Jar{"/p/" + key + ".jar", "", std::move(map)};
  return out;
}

struct Payloads {
  std::map<std::string, std::string> table;
  void add(const std::string& bytes) { table["p/" + sha(bytes)] = bytes; }
  PayloadLookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string_view> {
      const auto found = table.find(std::string(name));
      return found == table.end() ? std::nullopt : std::optional<std::string_view>(found->second);
    };
  }
};

TEST(NativeAnalysis, ChoosesVariantsAndExplainsUnsupportedUnits) {
  const std::string payload = "payload class";
  const auto located = jars({{"pc", {{"a/Here.class", "here"}, {"a/Patched.class", "done"}}}, {"pl", {{"x", "1"}}}});
  const std::map<std::string, std::string> failures = {{"core", "No unambiguous active gosu-core runtime JAR"},
                                                       {"commons-lang3", "No commons"}};
  const Requirement here{"pc", "a/Here.class", {sha("here")}};
  const Requirement elsewhere{"pc", "a/Here.class", {sha("other")}};
  const Variant v1{"v1", {adds("pc", "a/New.class", payload)}, {here}};
  const Variant v1_other_requirement{"v2", {adds("pc", "a/New.class", payload)}, {here, {"pl", "x", {sha("1")}}}};
  const Variant v2_other_effect{"v2", {adds("pc", "a/Other.class", payload)}, {here}};
  const Variant no_match{"v0", {adds("pc", "a/New.class", payload)}, {elsewhere}};
  Entry patched{"pc", "a/Patched.class", {std::string(64, 'a')}, sha("final"), "", {sha("done")}};
  Entry at_after{"pc", "a/Patched.class", {std::string(64, 'a')}, sha("done"), "", {}};
  Entry resource{"pc", "a/new.txt", {std::nullopt}, sha(payload), "", {}};
  const std::vector<Unit> units = {
      unit("only_v1", {no_match, v1}),
      unit("same_effect", {v1, v1_other_requirement}),
      unit("ambiguous", {v1, v2_other_effect}),
      unit("accepted_after", {Variant{"v1", {patched}, {}}}),
      unit("requirement_gone", {Variant{"v1", {at_after}, {elsewhere}}}),
      unit("failed_jar", {Variant{"v1", {adds("core", "c/C.class", payload)}, {}}}),
      unit("failed_requirement", {Variant{"v1", {adds("pc", "a/New.class", payload)}, {{"commons-lang3", "l", {sha("l")}}}}}),
      unit("resource", {Variant{"v1", {resource}, {}}}),
      unit("empty_requirement", {Variant{"v1", {at_after}, {{"pc", "a/Here.class", {}}}}}),
  };
  const auto analysis = analyze(units, located, failures, false);
  ASSERT_EQ(analysis.rows.size(), units.size());
  const std::string no_point = "runtime methods or companion APIs do not match a reviewed point patch";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"inactive", ""},
      {"inactive", ""},
      {"unsupported", "Unit ambiguous is not applied: ambiguous runtime signatures."},
      {"active", ""},
      {"unsupported", "Unit requirement_gone is not applied: " + no_point + "."},
      {"unsupported", "Unit failed_jar is not applied: No unambiguous active gosu-core runtime JAR."},
      {"unsupported", "Unit failed_requirement is not applied: " + no_point + "."},
      {"unsupported", "Unit resource is not applied: " + no_point + "."},
      {"unsupported", "Unit empty_requirement is not applied: " + no_point + "."},
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& row = analysis.rows[i];
    EXPECT_EQ(row.status, expected[i].first) << row.id;
    EXPECT_EQ(row.warning.value_or(""), expected[i].second) << row.id;
    EXPECT_EQ(row.active, row.status == "active") << row.id;
    EXPECT_EQ(row.scope, "runtime");
    EXPECT_EQ(row.relative_paths, row.status == "unsupported" ? std::vector<std::string>{}
                                                              : std::vector<std::string>{"/p/pc.jar"})
        << row.id;
  }
  EXPECT_EQ(entry_hash(analysis.projected, "pc", "a/Here.class"), sha("here"));
  EXPECT_EQ(entry_hash(analysis.projected, "pc", "a/Nothing.class"), std::nullopt);
  EXPECT_EQ(entry_hash(analysis.projected, "api", "a/Here.class"), std::nullopt);
}

TEST(NativeAnalysis, ProjectionLetsALaterUnitBuildOnAnEarlierOne) {
  Payloads payloads;
  const std::string first = "first class", second = "second class";
  payloads.add(first);
  payloads.add(second);
  const auto located = jars({{"pc", {{"a/Here.class", "here"}}}});
  const std::vector<Unit> units = {
      unit("first", {Variant{"v1", {adds("pc", "a/First.class", first)}, {}}}),
      unit("second", {Variant{"v1", {adds("pc", "a/Second.class", second)}, {{"pc", "a/First.class", {sha(first)}}}}}),
      unit("missing_payload", {Variant{"v1", {adds("pc", "a/Third.class", "unknown")}, {}}}),
  };
  auto current = analyze(units, located, {}, false, payloads.lookup());
  const auto projected = analyze(units, located, {}, true, payloads.lookup());
  EXPECT_EQ(current.rows[1].status, "unsupported");
  EXPECT_EQ(projected.rows[1].status, "inactive");
  EXPECT_EQ(projected.rows[2].warning, "Unit missing_payload is not applied: Missing native optimization input.");
  EXPECT_EQ(projected.projected.at("pc"), (std::map<std::string, std::string>{
                                              {"a/First.class", first}, {"a/Here.class", "here"}, {"a/Second.class", second}}));
  EXPECT_EQ(current.projected, (WorkingState{{"pc", located.at("pc").entries}}));
  merge_projected_rows(current.rows, projected.rows);
  EXPECT_EQ(current.rows[1].status, "inactive");
  EXPECT_FALSE(current.rows[1].warning);
  EXPECT_EQ(current.rows[1].relative_paths, std::vector<std::string>{"/p/pc.jar"});
  EXPECT_EQ(current.rows[2].status, "inactive");  // missing_payload only fails when projected
}

// A PolicyCenter project with the fixture runtime and a synthetic catalogue that adds classes.
struct NativeProject {
  TempDir dir;
  std::filesystem::path root;
  std::filesystem::path jar;
  std::string pre_image;
  Payloads payloads;
  std::string first = read_fixture_class(17, "com/zedorizid/pc/api/productmodel/ProductModelIndexMap");
  std::string second = read_fixture_class(8, "com/zedorizid/pc/api/productmodel/ProductModelIndexMap");
  std::vector<Unit> units;

  NativeProject() : root(std::filesystem::canonical(dir.path())) {
    velmora::testing::write_file_creating_parents(
        root / "modules/configuration/product.properties",
        "product.name=PolicyCenter\nproduct.majorversion=10\nproduct.minorversion=2\nproduct.patchversion=3\n");
    jar = root / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar";
    pre_image = velmora::testing::read_file(fixture_jar(17));
    velmora::testing::write_file_creating_parents(jar, pre_image);
    payloads.add(first);
    payloads.add(second);
    units = {unit("native_first", {Variant{"v1", {adds("pc", "com/velmora/fast/First.class", first)}, {}}}),
             unit("native_second", {Variant{"v1", {adds("pc", "com/velmora/fast/Second.class", second)},
                                            {{"pc", "com/velmora/fast/First.class", {sha(first)}}}}})};
  }
  FastServerModeProjectReport run(int mode, bool dry_run = false, const std::vector<Unit>* only = nullptr) const {
    FastServerModeProjectReport report;
    report.fully_optimized = report.projected_fully_optimized = true;
    const auto status = append_units_to_project(only ? *only : units, payloads.lookup(), root, report, mode, dry_run);
    EXPECT_TRUE(status) << status.error().text();
    return report;
  }
  std::filesystem::path receipt() const { return sidecar(jar, "json"); }
  std::filesystem::path backup() const { return sidecar(jar, "original"); }
  std::map<std::string, std::string> entries() const {
    return archive_selected_entries(velmora::testing::read_file(jar), std::nullopt).value();
  }
};

std::vector<std::string> statuses(const FastServerModeProjectReport& report) {
  std::vector<std::string> out;
  for (const auto& row : report.components) out.push_back(row.status + (row.managed ? "+managed" : ""));
  return out;
}

TEST(NativePatches, EnableAppliesEntryExactAndDisableRestoresEveryByte) {
  const NativeProject project;
  auto inspected = project.run(2);
  EXPECT_EQ(statuses(inspected), (std::vector<std::string>{"inactive", "inactive"}));
  EXPECT_FALSE(inspected.projected_fully_optimized);
  auto dry = project.run(1, true);
  EXPECT_TRUE(dry.projected_fully_optimized);
  EXPECT_FALSE(dry.changed);
  EXPECT_EQ(velmora::testing::read_file(project.jar), project.pre_image);
  EXPECT_FALSE(std::filesystem::exists(project.receipt()));

  const auto enabled = project.run(1);
  EXPECT_TRUE(enabled.changed);
  EXPECT_FALSE(enabled.restored);
  EXPECT_TRUE(enabled.fully_optimized) << (enabled.warnings.empty() ? "" : enabled.warnings[0]);
  EXPECT_EQ(statuses(enabled), (std::vector<std::string>{"active+managed", "active+managed"}));
  EXPECT_EQ(velmora::testing::read_file(project.backup()), project.pre_image);
  EXPECT_EQ(std::filesystem::status(project.receipt()).permissions(), std::filesystem::perms(0600));
  const auto receipt = read_receipt(velmora::testing::read_file(project.receipt())).value();
  EXPECT_EQ(receipt.jar, "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar");
  EXPECT_EQ(receipt.original_sha256, sha(project.pre_image));
  EXPECT_EQ(receipt.entries, (std::map<std::string, OwnedEntry>{
                                 {"com/velmora/fast/First.class", {std::nullopt, sha(project.first)}},
                                 {"com/velmora/fast/Second.class", {std::nullopt, sha(project.second)}}}));
  // Every untouched entry is copied raw; the two classes are added.
  const auto before = ZipArchive::open(project.pre_image).value();
  const auto after_bytes = velmora::testing::read_file(project.jar);
  const auto after = ZipArchive::open(after_bytes).value();
  ASSERT_EQ(after.size(), before.size() + 2);
  for (std::uint64_t i = 0; i < before.size(); ++i) EXPECT_EQ(after.read_raw(i).value(), before.read_raw(i).value());
  EXPECT_EQ(project.entries().at("com/velmora/fast/Second.class"), project.second);

  const auto again = project.run(1);  // nothing to plan: nothing written
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(velmora::testing::read_file(project.jar), after_bytes);

  const auto disabled = project.run(0);
  EXPECT_TRUE(disabled.changed);
  EXPECT_TRUE(disabled.restored);
  EXPECT_EQ(statuses(disabled), (std::vector<std::string>{"inactive", "unsupported"}));
  EXPECT_EQ(project.entries(), archive_selected_entries(project.pre_image, std::nullopt).value());
  EXPECT_FALSE(std::filesystem::exists(project.receipt()));
  EXPECT_FALSE(std::filesystem::exists(project.backup()));
  EXPECT_FALSE(project.run(0).changed);  // no receipt: nothing to restore
}

TEST(NativePatches, RefusesWhileAProcessHoldsOrMapsTheJar) {
  const NativeProject project;
  for (const bool map : {false, true}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::open(project.jar.c_str(), O_RDONLY);
      if (map) {
        if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) ::_exit(2);
        ::close(fd);  // only the mapping is left
      }
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const auto refused = project.run(1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(refused.components.size(), 2u);
    for (const auto& row : refused.components) {
      EXPECT_EQ(row.status, "warning");
      EXPECT_EQ(row.warning, row.title + ": " + std::string(kJarUsersRefusal)) << map;
    }
    EXPECT_FALSE(refused.changed);
    EXPECT_FALSE(refused.projected_fully_optimized);
    EXPECT_EQ(velmora::testing::read_file(project.jar), project.pre_image);
    EXPECT_FALSE(std::filesystem::exists(project.receipt()));
    EXPECT_FALSE(std::filesystem::exists(project.backup()));
  }
  EXPECT_TRUE(ensure_no_jar_users({project.jar}));
}

TEST(NativePatches, ReceiptsAndBackupsAreCheckedBeforeEveryChange) {
  const std::string title = "Unit native_first: ";
  {  // A stale backup with other bytes than the JAR.
    const NativeProject project;
    velmora::testing::write_file(project.backup(), "stale", 0600);
    const auto report = project.run(1);
    EXPECT_EQ(report.components[0].warning, title + "Existing native optimization backup conflicts with current baseline");
    EXPECT_EQ(velmora::testing::read_file(project.jar), project.pre_image);
  }
  const std::vector<std::pair<std::function<void(const NativeProject&)>, std::string>> tampering = {
      {[](const NativeProject& p) { std::filesystem::remove(p.backup()); }, "Native optimization original backup is missing"},
      {[](const NativeProject& p) { velmora::testing::write_file(p.backup(), p.pre_image + "x", 0600); },
       "Native optimization backup changed"},
      {[](const NativeProject& p) {
         auto text = velmora::testing::read_file(p.receipt());
         text.replace(text.find("repository/"), 11, "elsewhere/x");
         velmora::testing::write_file(p.receipt(), text, 0600);
       },
       "Native optimization ownership record does not match this JAR"},
  };
  for (const auto& [tamper, text] : tampering) {
    const NativeProject project;
    const std::vector<Unit> first_only = {project.units[0]};
    ASSERT_TRUE(project.run(1, false, &first_only).changed);
    tamper(project);
    const auto inspected = project.run(2);  // seen even when only inspecting
    EXPECT_EQ(inspected.components[0].warning, title + text);
    const auto jar = velmora::testing::read_file(project.jar);
    EXPECT_EQ(project.run(1).components[1].warning, "Unit native_second: " + text);
    EXPECT_EQ(project.run(0).components[0].warning, title + text);
    EXPECT_EQ(velmora::testing::read_file(project.jar), jar);
  }
  {  // A managed entry changed behind the engine's back; an addition on top of a managed JAR.
    const NativeProject project;
    const std::vector<Unit> first_only = {project.units[0]};
    ASSERT_TRUE(project.run(1, false, &first_only).changed);
    const auto managed = project.entries();
    auto changed = managed;
    changed["com/velmora/fast/First.class"] = "edited";
    velmora::testing::write_file(project.jar, rebuild(velmora::testing::read_file(project.jar), changed).value());
    EXPECT_EQ(project.run(0).components[0].warning,
              title + "Managed entry com/velmora/fast/First.class changed; its optimization cannot be safely restored");
    velmora::testing::write_file(project.jar, rebuild(velmora::testing::read_file(project.jar), managed).value());
    const auto both = project.run(1);
    EXPECT_EQ(statuses(both), (std::vector<std::string>{"active+managed", "active+managed"}));
    EXPECT_EQ(velmora::testing::read_file(project.backup()), project.pre_image);  // the first baseline stays
    EXPECT_EQ(read_receipt(velmora::testing::read_file(project.receipt())).value().entries.size(), 2u);
  }
}

TEST(NativePatches, AFailedWriteIsRolledBackInReverseOrder) {
  // Once the receipt is written, someone else changes the JAR (so its replacement fails) and, in
  // the second run, the backup too (so undoing the backup fails and is reported).
  for (const bool backup_changed : {false, true}) {
    const NativeProject project;
    const std::string receipt_name = project.receipt().filename().string();
    const auto previous = confined_fs::set_stage_hook([&](std::string_view stage, std::string_view name) {
      if (stage == confined_fs::kUpdateCompletedStage && name == receipt_name &&
          std::filesystem::exists(project.receipt())) {
        velmora::testing::write_file(project.jar, project.pre_image + "appended by someone else");
        if (backup_changed) velmora::testing::write_file(project.backup(), "someone else's backup", 0600);
      }
    });
    const auto report = project.run(1);
    confined_fs::set_stage_hook(previous);
    ASSERT_EQ(report.components.size(), 2u);
    const std::string warning = report.components[0].warning.value_or("");
    EXPECT_EQ(report.components[0].status, "warning");
    EXPECT_TRUE(warning.starts_with("Unit native_first: applying native optimization")) << warning;
    EXPECT_EQ(warning.find("; rollback: rolling back native optimization") != std::string::npos, backup_changed)
        << warning;
    EXPECT_FALSE(report.changed);
    EXPECT_FALSE(std::filesystem::exists(project.receipt()));
    EXPECT_EQ(velmora::testing::read_file(project.jar), project.pre_image + "appended by someone else");
    if (backup_changed) {
      EXPECT_EQ(velmora::testing::read_file(project.backup()), "someone else's backup");
    } else {
      EXPECT_FALSE(std::filesystem::exists(project.backup()));
    }
  }
}

}  // namespace
}  // namespace velmora::jar::performance
