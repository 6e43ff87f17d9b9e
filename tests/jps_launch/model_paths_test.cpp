/*
 * Covers the path from IDEA model text to file system paths: macro expansion and URL rendering,
 * module names, the budgets that limit roots and dependency traversal, and the reading of
 * modules.xml into a list of module files. URL and name cases work on text alone, while the
 * registry and link cases need real files in a temporary directory. Limits are probed at the last
 * accepted size and one step beyond, and refusals are matched by their exact text.
 */
#include "jps_launch/model_paths.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jps_launch/application_scope.hpp"
#include "jps_launch/build_process_metadata.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Folds path and error into one string so that a table row needs a single expected value.
std::string rendered(const Result<fs::path>& path) { return path ? path->string() : path.error().text(); }

TEST(HeadlessJpsModelPaths, UrlsRenderToNormalisedAbsolutePaths) {
  const fs::path root = "/work/project";
  const fs::path module = root / "modules/configuration";
  // `$MODULE_DIR$` stands for /work/project/modules/configuration here, so `/../src` after it
  // gives /work/project/modules/src. A `..` that would climb above `/` is an error and is not
  // clamped. An archive URL must end in `!/` with nothing behind it, and that ending is cut from
  // the result.
  const struct {
    std::string url;
    bool archive;
    std::string result;
  } cases[] = {
      {"file://$MODULE_DIR$/../src", false, "/work/project/modules/src"},
      {"file://$PROJECT_DIR$/./a//b", false, "/work/project/a/b"},
      {"file:///..", false, "path `/..` escapes its root"},
      {"file://$USER_HOME$/x", false, "content root contains an unresolved path macro"},
      {"file://relative/x", false, "content root is not absolute"},
      {"file:/x", false, "content root uses an unsupported URL"},
      {"jar://$PROJECT_DIR$/lib/a.jar!/", true, "/work/project/lib/a.jar"},
      {"jar://$PROJECT_DIR$/lib/a.jar!/com", true, "content root uses an unsupported archive URL"},
      {"jar://x.jar", true, "content root uses an unsupported archive URL"},
  };
  for (const auto& c : cases) {
    const auto path = c.archive ? idea_archive_url_path(c.url, module, root, "content root")
                                : idea_file_url_path(c.url, module, root, "content root");
    EXPECT_EQ(rendered(path), c.result) << c.url;
  }
  // The macro itself is known, but its value brings in a new `$`, and a dollar sign left after
  // expansion counts as an unresolved macro.
  EXPECT_EQ(rendered(idea_file_url_path("file://$PROJECT_DIR$/a", module, "/work/pro$ject", "content root")),
            "content root contains an unresolved path macro");
  // The module path is 16,385 bytes long and is refused although the URL never uses
  // `$MODULE_DIR$`, so macro values are bounded before they are needed.
  EXPECT_EQ(rendered(idea_file_url_path("file:///a", "/" + std::string(16'384, 'm'), root, "content root")),
            "content root macro value exceeds its byte bound");
}

TEST(HeadlessJpsModelPaths, ExpansionBoundsAndModuleIdentities) {
  // Three characters replace three, so the result is 16,381 + 3 = 16,384 bytes, the largest size
  // accepted. The next case is one byte longer.
  EXPECT_EQ(bounded_model_path_replace("$X$" + std::string(16'381, 'a'), "$X$", "bcd", "path").value_or("").size(),
            16'384u);
  // The doubled word comes from the label "path" passed by the caller, which is put in front of
  // the message.
  EXPECT_EQ(bounded_model_path_replace("$X$" + std::string(16'382, 'a'), "$X$", "bcd", "path").error().text(),
            "path path expansion exceeds its byte bound");
  EXPECT_EQ(bounded_model_path_replace("a$X$b$X$", "$X$", "-", "path").value_or(""), "a-b-");

  // Only the final `.iml` is removed; the dot inside the name stays. A blank, a non-ASCII letter
  // or 257 characters make the name unusable.
  EXPECT_EQ(idea_module_name("/p/Foo.Bar-1_x.iml").value_or(""), "Foo.Bar-1_x");
  for (const std::string& bad :
       std::vector<std::string>{"/p/with space.iml", "/p/caf\xC3\xA9.iml", "/p/" + std::string(257, 'n') + ".iml"}) {
    EXPECT_EQ(idea_module_name(bad).error().text(),
              fmt::format("IntelliJ module file `{}` has an unsupported module identity", bad));
  }
}

TEST(HeadlessJpsModelPaths, RootBudgetsAndTraversalQueuesAreBounded) {
  module_roots::RootBudget small;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(small.insert(fmt::format("/out/{}", i), true));
  // Inserting a known root succeeds even when the budget is full, because a repeat takes no new
  // slot.
  EXPECT_TRUE(small.insert("/out/0", true));
  EXPECT_EQ(small.insert("/out/64", true).error().text(), "IDEA module root count exceeds its bound");
  // One root is charged four times its length plus 512, so the six bytes of /a/b/c use up this
  // budget exactly. The refused second root must leave the used amount as it was.
  module_roots::RootBudget tight(4 * 6 + 512);
  EXPECT_TRUE(tight.insert("/a/b/c", false));
  EXPECT_EQ(tight.insert("/a/b/d", false).error().text(), "IDEA module root bookkeeping exceeds its byte bound");
  EXPECT_EQ(tight.used(), 4u * 6 + 512);

  std::set<application_scope::TraversalPair> visited;
  std::deque<application_scope::TraversalPair> work;
  // The flag is part of the visited key, so 256 names with both flag values make 512 separate
  // entries.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(application_scope::queue_module(fmt::format("m{}", i), false, visited, work));
    ASSERT_TRUE(application_scope::queue_module(fmt::format("m{}", i), true, visited, work));
  }
  // A pair seen before is accepted without being queued again. The final size of 512 confirms that
  // neither this call nor the refused one added work.
  EXPECT_TRUE(application_scope::queue_module("m0", true, visited, work));
  EXPECT_EQ(application_scope::queue_module("m256", false, visited, work).error().text(),
            "Application dependency traversal exceeds the capability bound");
  EXPECT_EQ(work.size(), 512u);
}

class HeadlessJpsModuleFiles : public ::testing::Test {
 protected:
  // Replaces the whole registry on each call, so one test can step through several registries in
  // the same project.
  void write_modules(const std::string& entries) {
    fs::create_directories(dir_ / ".idea");
    testing::write_file(dir_ / ".idea/modules.xml",
                        "<project version=\"4\"><component name=\"ProjectModuleManager\"><modules>" + entries +
                            "</modules></component></project>");
  }
  std::string error() {
    const auto files = application_scope::module_files(dir_.path());
    return files ? "ok" : files.error().text;
  }
  testing::TempDir dir_;
};

TEST_F(HeadlessJpsModuleFiles, ModuleFilesAreCanonicalUniqueAndSorted) {
  fs::create_directories(dir_ / "modules/b");
  testing::write_file(dir_ / "modules/b/b.iml", "<module/>");
  testing::write_file(dir_ / "a.iml", "<module/>");
  // The second entry sits inside another element and is still found. The registry names b.iml
  // first, while the result is in path order.
  write_modules(
      R"(<module filepath="$PROJECT_DIR$/modules/b/b.iml"/><other><module filepath="$PROJECT_DIR$/a.iml"/></other>)");
  const auto files = application_scope::module_files(dir_.path());
  ASSERT_TRUE(files) << files.error().text;
  EXPECT_EQ(*files, (std::vector<fs::path>{dir_ / "a.iml", dir_ / "modules/b/b.iml"}));

  // The last case spells one file in two ways, `a.iml` and `./a.iml`, which shows that repeats are
  // found on the resolved path and not on the text.
  const struct {
    std::string entries;
    std::string error;
  } cases[] = {
      {"", "IDEA modules.xml does not contain a module"},
      {R"(<module/>)", "IDEA module registry entry has no filepath"},
      {R"(<module filepath="$MODULE_DIR$/a.iml"/>)", "IDEA module filepath contains an unresolved macro"},
      {R"(<module filepath="$PROJECT_DIR$/a.iml"/><module filepath="$PROJECT_DIR$/./a.iml"/>)",
       "IDEA modules.xml repeats a module file"},
  };
  for (const auto& c : cases) {
    write_modules(c.entries);
    EXPECT_EQ(error(), c.error) << c.entries;
  }
  // An empty module file exists but is classed as unreadable.
  testing::write_file(dir_ / "empty.iml", "");
  write_modules(R"(<module filepath="$PROJECT_DIR$/empty.iml"/>)");
  const auto empty = application_scope::module_files(dir_.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().failure_class, application_scope::ModuleFilesFailure::Class::Unreadable);
  // The file outside is real, so the refusal is about its location and not about a missing file.
  testing::TempDir outside;
  testing::write_file(outside / "x.iml", "<module/>");
  write_modules(fmt::format(R"(<module filepath="{}"/>)", (outside / "x.iml").string()));
  EXPECT_EQ(error(), fmt::format("IDEA module `{}` escapes the project", (outside / "x.iml").string()));

  std::string many;
  // The files are really written, so the number of entries is the only thing wrong with this
  // registry.
  for (int i = 0; i < 4'097; ++i) {
    testing::write_file(dir_ / fmt::format("m{}.iml", i), "<module/>");
    many += fmt::format(R"(<module filepath="$PROJECT_DIR$/m{}.iml"/>)", i);
  }
  write_modules(many);
  EXPECT_EQ(error(), "IDEA module count exceeds its bound");
}

TEST(HeadlessJpsModelPaths, LiveInputKindsDoNotFollowLinks) {
  testing::TempDir dir;
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "link");
  testing::write_file(dir / "f", "12345");
  const build_process_metadata::LiveInputs inputs;
  // The link points to an existing directory, yet the link itself is reported. A missing path is
  // an ordinary answer and not an error.
  EXPECT_TRUE(std::holds_alternative<application_scope::PathSymbolicLink>(*inputs.kind(dir / "link", "root")));
  EXPECT_TRUE(std::holds_alternative<application_scope::PathMissing>(*inputs.kind(dir / "missing", "root")));
  EXPECT_EQ(std::get<application_scope::PathRegularFile>(*inputs.kind(dir / "f", "root")).length, 5u);
}

}  // namespace
}  // namespace velmora::headless_jps
