/*
 * Covers how planned file changes are applied under a project lock, checked against guards and
 * rolled back, and how recorded provenance is later turned into a restoring change. A mutation
 * pairs the content expected before with the content wanted after, and nullopt on either side
 * means that the file is absent. Content on disk that differs from what is expected ends in an
 * error or in no change, so a user's edit survives. The first tests work on real files, while the
 * restoration tests mostly pass contents as strings.
 */
#include "fast_server_mode_project/mutations.hpp"

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/gradle_block.hpp"
#include "fast_server_mode_project/provenance.hpp"
#include "fast_server_mode_project/provenance_fixture.hpp"
#include "fast_server_mode_project/xml_edits.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::fast_server_mode_project {
namespace mutations_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::write_file_creating_parents;

// The members build on one another in declaration order: base needs tmp, and root needs base. The
// state directory given to the context is a sibling of root, so it lies outside the project tree.
struct Project {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path root = base / "project";
  ProjectContext context;

  Project() {
    write_file_creating_parents(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    fs::create_directories(root / "modules/configuration/config");
    context = ProjectContext::create(root, base / "states").value();
  }
  fs::path at(const std::string& relative) const { return root / relative; }
};

const std::string kA = "modules/configuration/config/a.xml";
const std::string kB = "modules/configuration/config/b.xml";
const std::string kC = "modules/configuration/config/c.xml";

TEST(FastServerModeMutations, AppliedUnderTheLockAndRolledBackInReverse) {
  const Project project;
  const auto lock = ProjectLock::acquire(project.context).value();
  write_file(project.at(kA), "a0");
  write_file(project.at(kB), "b0");
  // One mutation of each kind: a is replaced, b deleted and c created.
  const std::vector<FileMutation> planned = {{kA, "a0", "a1"}, {kB, "b0", std::nullopt}, {kC, std::nullopt, "c1"}};
  for (const auto& mutation : planned) ASSERT_TRUE(apply_locked_file_mutation(lock, project.root, mutation));
  EXPECT_EQ(read_file(project.at(kA)), "a1");
  EXPECT_FALSE(fs::exists(project.at(kB)));
  EXPECT_EQ(read_file(project.at(kC)), "c1");
  // Applying a creation over a file that exists changes nothing.
  EXPECT_EQ(
      apply_locked_file_mutation(lock, project.root, {kA, std::nullopt, "x"}).error().text(),
      "`" + project.at(kA).string() + "` changed before updating a Fast Server Mode project file; it was preserved");

  // The user recreated b meanwhile: c is rolled back, then the rollback stops at b and a stays.
  write_file(project.at(kB), "user");
  // Rollback expects each file to be as its mutation left it. c still holds c1 and, having been
  // created, is deleted; b should be absent but holds "user". The error therefore leaves a partly
  // rolled back project, with a1 still in a.
  EXPECT_EQ(rollback_mutations(project.root, planned).error().text(),
            "`" + project.at(kB).string() +
                "` changed before rolling back a Fast Server Mode project file; it was preserved");
  EXPECT_FALSE(fs::exists(project.at(kC)));
  EXPECT_EQ(read_file(project.at(kB)), "user");
  EXPECT_EQ(read_file(project.at(kA)), "a1");
}

TEST(FastServerModeMutations, GuardsFollowTheLatestAppliedContent) {
  const Project project;
  write_file(project.at(kA), "analysed");
  const std::vector<FileGuard> guards = {{kA, "analysed"}, {kB, std::nullopt}};
  EXPECT_TRUE(revalidate_file_guards(project.root, guards, {}));
  // Two mutations of the same path chain, so the guard on a now expects "second", the result of
  // the last one.
  const std::vector<FileMutation> applied = {{kA, "analysed", "first"}, {kA, "first", "second"}};
  const std::string changed = "`" + kA +
                              "` changed after the Fast Server Mode component atomic preflight; project and "
                              "restoration-provenance bytes were preserved.";
  // The file still holds "analysed", which satisfied the guard a moment ago but fails once the
  // applied mutations are taken into account.
  EXPECT_EQ(revalidate_file_guards(project.root, guards, applied).error().text(), changed);
  write_file(project.at(kA), "second");
  EXPECT_TRUE(revalidate_file_guards(project.root, guards, applied));
  // No mutation touches b, so its guard still demands that the file be absent.
  write_file(project.at(kB), "appeared");
  EXPECT_FALSE(revalidate_file_guards(project.root, guards, applied));
}

TEST(FastServerModeMutations, AMutationWithoutAProvedLockIsRefusedBeforeItReads) {
  const Project project;
  const auto lock = ProjectLock::acquire(project.context).value();
  write_file(project.at(kA), "a0");
  // The lock object is still alive, but its file is gone. The mutation's expected content matches
  // the disk, so the lost lock is what causes the refusal.
  fs::remove(project.context.lock_path);
  EXPECT_FALSE(apply_locked_file_mutation(lock, project.root, {kA, "a0", "a1"}));
  EXPECT_EQ(read_file(project.at(kA)), "a0");
}

}  // namespace mutations_test
}  // namespace velmora::fast_server_mode_project

namespace velmora::fast_server_mode_project {
namespace restoration_test {

namespace fs = std::filesystem;

// An empty value writes the managed values, 1800 for SessionTimeoutSecs and false for the rest;
// any other value goes into all seven parameters. extra is placed ahead of them.
std::string config(const std::string& value, const std::string& extra = "") {
  std::string text = "<config>\n" + extra;
  for (const char* name : {"ClusteringEnabled", "SessionTimeoutSecs", "RateBookPreloadEnabled", "FreeTextSearchEnabled",
                           "PreloadRestServletConfig", "PreloadBizRulesBeansCacheEnabled",
                           "PreloadSystemTableToCacheForFasterSynchronization"}) {
    const std::string managed = std::string(name) == "SessionTimeoutSecs" ? "1800" : "false";
    text += std::string("  <param name=\"") + name + "\" value=\"" + (value.empty() ? managed : value) + "\"/>\n";
  }
  return text + "</config>\n";
}

using provenance_fixture::recorded;

// Flattens the nested result: "none" means no change is proposed, "remove" means the file should
// go, and "after: " with nothing behind it would mean an empty file.
std::string outcome(const Result<std::optional<FileMutation>>& mutation) {
  if (!mutation) return "error: " + mutation.error().text();
  if (!*mutation) return "none";
  return (*mutation)->after ? "after: " + *(*mutation)->after : "remove";
}

TEST(FastServerModeRestoration, ConfigXmlResetsOnlyTheManagedValues) {
  const std::string original = config("7");
  const auto provenance = recorded(original, config(""));
  const std::string edited = config("", "  <param name=\"Mine\" value=\"1\"/>\n");
  // The added Mine parameter makes the file differ from the managed bytes, yet the seven values
  // are put back to 7 and Mine stays.
  EXPECT_EQ(outcome(restoration_mutation(kConfigXmlPath, edited, provenance)),
            "after: " + config("7", "  <param name=\"Mine\" value=\"1\"/>\n"));
  std::string user_value = config("");
  // With 1800 changed to 600, one managed value belongs to the user, and the whole file is left
  // alone although the other six still match.
  user_value.replace(user_value.find("\"1800\""), 6, "\"600\"");
  EXPECT_EQ(outcome(restoration_mutation(kConfigXmlPath, user_value, provenance)), "none");
  EXPECT_EQ(outcome(restoration_mutation(kConfigXmlPath, std::nullopt, provenance)), "none");
  // Without a recorded original there are no values to go back to, and config.xml is not removed,
  // unlike preload.txt in the next test.
  EXPECT_EQ(outcome(restoration_mutation(kConfigXmlPath, edited, recorded(std::nullopt, config("")))), "none");
}

TEST(FastServerModeRestoration, ExactContentAndTheGradleAppend) {
  const std::string preload = "modules/configuration/config/startup/preload.txt";
  // preload.txt is compared as a whole: only content equal to the managed bytes, here an empty
  // file, is restored or removed.
  EXPECT_EQ(outcome(restoration_mutation(preload, "", recorded("a.b.C\n", ""))), "after: a.b.C\n");
  EXPECT_EQ(outcome(restoration_mutation(preload, "", recorded(std::nullopt, ""))), "remove");
  EXPECT_EQ(outcome(restoration_mutation(preload, "user", recorded("a.b.C\n", ""))), "none");

  const std::string original = "apply plugin: 'java'\n";
  const std::string managed = append_managed_build_gradle_block(original, {"config/content/ZE7RateBooks"}).value();
  const auto provenance = recorded(original, managed);
  const std::string edited = "// mine\n" + managed;
  // Removing the block also takes the blank line that appending put before it, so the original
  // text comes back exactly behind the user's line.
  EXPECT_EQ(outcome(restoration_mutation(kBuildGradlePath, edited, provenance)), "after: // mine\n" + original);
  // Text behind the block blocks the restoration even though the block itself is intact; text in
  // front of it does not.
  EXPECT_EQ(outcome(restoration_mutation(kBuildGradlePath, managed + "// after\n", provenance)), "none");
  std::string inside = managed;
  inside.insert(inside.find("    }\n"), "      // edit\n");
  EXPECT_EQ(outcome(restoration_mutation(kBuildGradlePath, inside, provenance)), "none");
}

TEST(FastServerModeRestoration, AnOlderStateIsExtendedOnlyOverKnownContent) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const std::string preload = "modules/configuration/config/startup/preload.txt";
  testing::write_file_creating_parents(root / preload, "");
  ProjectState state;
  state.recipe_revision = std::string(kOlderRecipeRevision);
  state.files[preload] = recorded("a\n", "");
  // The empty file equals the managed content, so the older state can be extended without a
  // warning.
  EXPECT_EQ(older_recipe_extension_warning(root, state), std::nullopt);
  testing::write_file(root / preload, "user\n");
  EXPECT_EQ(older_recipe_extension_warning(root, state),
            "Fast Server Mode restoration provenance uses supported older recipe `policycenter_common.v5` but `" +
                preload +
                "` matches neither its managed scope nor its recorded original scope. The recipe was not extended to "
                "`policycenter_common.v6` and project bytes were preserved.");
  // The file still holds "user\n", but a state already at the current recipe needs no extension,
  // so there is nothing to warn about.
  state.recipe_revision = std::string(kRecipeRevision);
  EXPECT_EQ(older_recipe_extension_warning(root, state), std::nullopt);
}

}  // namespace restoration_test
}  // namespace velmora::fast_server_mode_project
