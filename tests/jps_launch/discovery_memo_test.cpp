/*
 * Exercises a memo that keeps discovery results for as long as a Scope object is alive. One test
 * drives keep and find directly to pin down nesting and keys. The other goes through
 * application_scope and module_roots against a temporary project whose files are rewritten while a
 * scope is open, so an outdated answer is the evidence that the memo was used. Documents and
 * failures are checked the same way, inside a scope and then outside one.
 */
#include "jps_launch/discovery_memo.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jps_launch/application_scope.hpp"
#include "jps_launch/module_roots.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessJpsDiscoveryMemo, ListsAreKeptOnlyWithinTheOutermostScope) {
  const std::vector<fs::path> list = {"/p/a.iml"};
  discovery_memo::keep("module files", "/p", list);
  EXPECT_FALSE(discovery_memo::find("module files", "/p"));  // no scope: nothing kept
  {
    const discovery_memo::Scope outer;
    discovery_memo::keep("module files", "/p", list);
    {
      const discovery_memo::Scope inner;
      EXPECT_EQ(discovery_memo::find("module files", "/p"), list);
      // An entry is found by its kind and its root together, so changing either one of them
      // misses.
      EXPECT_FALSE(discovery_memo::find("module source roots", "/p"));
      EXPECT_FALSE(discovery_memo::find("module files", "/q"));
    }
    EXPECT_EQ(discovery_memo::find("module files", "/p"), list);  // the inner scope left it
  }
  EXPECT_FALSE(discovery_memo::find("module files", "/p"));
}

TEST(HeadlessJpsDiscoveryMemo, ModuleFilesAndRootsAreReadOncePerScopeAndFailuresAreNotKept) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // Each call rewrites modules.xml to register the given module alone. After "a" and then "b" the
  // registry names just b/b.iml, while the files of a stay on disk.
  const auto write_project = [&](const std::string& module) {
    fs::create_directories(root / ".idea");
    fs::create_directories(root / module);
    testing::write_file(root / module / (module + ".iml"),
                        R"(<module><component><output url="file://$MODULE_DIR$/out"/>)"
                        R"(<content url="file://$MODULE_DIR$"><sourceFolder url="file://$MODULE_DIR$/src"/>)"
                        "</content></component></module>");
    testing::write_file(root / ".idea/modules.xml",
                        fmt::format(R"(<project><component><modules><module filepath="$PROJECT_DIR$/{0}/{0}.iml"/>)"
                                    "</modules></component></project>",
                                    module));
  };
  {
    const discovery_memo::Scope scope;
    const auto missing = application_scope::module_files(root);
    ASSERT_FALSE(missing);  // no registry yet, and the failure is not kept
    write_project("a");
    const auto files = application_scope::module_files(root);
    ASSERT_TRUE(files) << files.error().text;
    EXPECT_EQ(*files, std::vector<fs::path>{root / "a/a.iml"});
    EXPECT_EQ(*module_roots::discover_outputs(root), std::vector<fs::path>{root / "a/out"});
    write_project("b");  // within the scope the first answers stand
    EXPECT_EQ(*application_scope::module_files(root), *files);
    // Sources are first asked for here, when the registry already names b. The answer a/src shows
    // that this call builds on what the scope kept earlier.
    EXPECT_EQ(*module_roots::discover_sources(root), std::vector<fs::path>{root / "a/src"});
    EXPECT_EQ(*module_roots::discover_outputs(root), std::vector<fs::path>{root / "a/out"});
  }
  const fs::path module = root / "b/b.iml";
  {
    const discovery_memo::Scope scope;
    const auto first = discovery_memo::module_document(module, "module model");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*discovery_memo::module_document(module, "module model"), *first);  // parsed once
    // The unreadable flag separates a file that cannot be read from one that is read but does not
    // parse, such as the unclosed element written below.
    const auto unreadable = discovery_memo::module_document(root / "absent.iml", "module model");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().unreadable);
    EXPECT_TRUE(unreadable.error().text.starts_with("cannot")) << unreadable.error().text;
    testing::write_file(root / "broken.iml", "<module>");
    const auto invalid = discovery_memo::module_document(root / "broken.iml", "module model");
    ASSERT_FALSE(invalid);
    EXPECT_FALSE(invalid.error().unreadable);
  }
  // The file is the same for both calls, so the inequality shows that documents compare by
  // identity and not by content. That is what makes the equality check inside the scope proof of a
  // single parse.
  EXPECT_NE(*discovery_memo::module_document(module, "module model"),
            *discovery_memo::module_document(module, "module model"));  // no scope: read each time

  // The next scope (the next discovery) reads the project again.
  EXPECT_EQ(*application_scope::module_files(root), std::vector<fs::path>{root / "b/b.iml"});
  EXPECT_EQ(*module_roots::discover_outputs(root), std::vector<fs::path>{root / "b/out"});
}

}  // namespace
}  // namespace velmora::headless_jps
