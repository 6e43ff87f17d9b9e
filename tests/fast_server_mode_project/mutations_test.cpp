#include "fast_server_mode_project/mutations.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::fast_server_mode_project {
namespace mutations_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::write_file_creating_parents;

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
  const std::vector<FileMutation> applied = {{kA, "analysed", "first"}, {kA, "first", "second"}};
  const std::string changed = "`" + kA +
                              "` changed after the Fast Server Mode component atomic preflight; project and "
                              "restoration-provenance bytes were preserved.";
  EXPECT_EQ(revalidate_file_guards(project.root, guards, applied).error().text(), changed);
  write_file(project.at(kA), "second");
  EXPECT_TRUE(revalidate_file_guards(project.root, guards, applied));
  write_file(project.at(kB), "appeared");
  EXPECT_FALSE(revalidate_file_guards(project.root, guards, applied));
}

TEST(FastServerModeMutations, AMutationWithoutAProvedLockIsRefusedBeforeItReads) {
  const Project project;
  const auto lock = ProjectLock::acquire(project.context).value();
  write_file(project.at(kA), "a0");
  fs::remove(project.context.lock_path);
  EXPECT_FALSE(apply_locked_file_mutation(lock, project.root, {kA, "a0", "a1"}));
  EXPECT_EQ(read_file(project.at(kA)), "a0");
}

}  // namespace mutations_test
}  // namespace velmora::fast_server_mode_project
