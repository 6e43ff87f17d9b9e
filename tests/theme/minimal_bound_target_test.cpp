// Bound theme targets and the theme context: descriptor chains that refuse links and swapped
// directories, the bounded read, and the proven project files of a PolicyCenter project.

#include "theme/minimal_bound_target.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "theme/minimal_context.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

// Gives the error text, or \"(ok)\" for a success, so that a call which should have failed shows
// up as a plain string mismatch.
std::string bound_error(const auto& result) { return result ? std::string("(ok)") : result.error().text(); }

// A small project with a product file and a stylesheet, built afresh for each test so that one
// test's renames and permission changes do not reach the next.
class ThemeProject : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  // The members depend on one another in this order. Resolving the temporary directory first keeps
  // links in its own path out of the bound chain and out of the expected messages.
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path stylesheet = root / kStylesheetPath;

  // The fixed umask keeps a looser one, such as 002, from making the new directories
  // group-writable, which binding refuses.
  void SetUp() override {
    ::umask(022);
    write_file_creating_parents(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    write_file_creating_parents(stylesheet, "$a: 1;\n");
    fs::permissions(dir.path(), fs::perms(0700));
  }
};

// Each step spoils one thing about the path and then puts it back, so the next refusal has a
// single cause.
TEST_F(ThemeProject, BoundChainRefusesSwapsAndLinks) {
  auto bound = UnixBoundTarget::bind_with_project_permissions(root, stylesheet, true);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->entry_name(), "customer.scss");
  EXPECT_TRUE(bound->revalidate_path_chain());
  // The star reads the answer itself; without it the check would be about whether the lookup
  // succeeded.
  EXPECT_FALSE(*bound->entry_is_absent("customer.scss"));
  EXPECT_TRUE(*bound->entry_is_absent("other.scss"));
  write_file(stylesheet.parent_path() / "other.scss", "x", 0644);
  // Both names exist by now, so a rename that must not replace has to fail.
  EXPECT_NE(bound_error(bound->rename_entry_noreplace("other.scss", "customer.scss")), "(ok)");

  // The same name, a new directory with the same permissions.
  const fs::path sass = root / "modules/configuration/webresources/sass";
  fs::rename(sass, root / "moved");
  fs::create_directories(sass / "customer");
  // The target was bound to the directories now moved aside, so an equal path is not enough. The
  // message names `sass`, the first replaced component, not the `customer` directory below it.
  EXPECT_EQ(bound_error(bound->revalidate_path_chain()),
            fmt::format("Minimal UI Theme path `{}` changed after its no-follow directory chain was bound", sass.string()));
  fs::remove_all(sass);
  // The link leads to the genuine tree, and binding still refuses it because a component is a
  // link.
  fs::create_directory_symlink(root / "moved", sass);
  EXPECT_NE(bound_error(UnixBoundTarget::bind_with_project_permissions(root, stylesheet, true)), "(ok)");
  // Removing the link leaves the moved tree alone, which can then take its old place again.
  fs::remove(sass);
  fs::rename(root / "moved", sass);

  // 0775 differs from 0755 in the group write bit alone.
  fs::permissions(stylesheet.parent_path(), fs::perms(0775));
  EXPECT_EQ(bound_error(UnixBoundTarget::bind_with_project_permissions(root, stylesheet, true)),
            fmt::format("Minimal UI Theme path `{}` must not be writable by group or other users",
                        stylesheet.parent_path().string()));
  // With the last argument false the same group-writable directory is accepted.
  EXPECT_TRUE(UnixBoundTarget::bind_with_project_permissions(root, stylesheet, false));
  fs::permissions(stylesheet.parent_path(), fs::perms(0755));
  EXPECT_EQ(bound_error(UnixBoundTarget::bind_with_project_permissions(root, "/elsewhere/x.scss", true)),
            fmt::format("Minimal UI Theme target `/elsewhere/x.scss` escapes project root `{}`", root.string()));
  // The path would normalise to a file inside the root, but it is judged as written and refused at
  // the `..` component.
  EXPECT_EQ(bound_error(UnixBoundTarget::bind_with_project_permissions(root, root / "a/../b.scss", true)),
            fmt::format("Minimal UI Theme path `{}/a/..` has an unsupported component", root.string()));
}

TEST_F(ThemeProject, BoundedReadOfOwnedFiles) {
  auto bound = UnixBoundTarget::bind_with_project_permissions(root, stylesheet, true);
  ASSERT_TRUE(bound);
  // The limit is inclusive: a file of exactly kBoundReadLimit bytes is read whole, and one byte
  // more is refused.
  write_file(stylesheet, std::string(kBoundReadLimit, 'a'), 0644);
  auto opened = bound->open_regular_entry("customer.scss", stylesheet);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(read_bounded_open_file(opened->descriptor.get(), stylesheet, opened->metadata)->size(), kBoundReadLimit);
  write_file(stylesheet, std::string(kBoundReadLimit + 1, 'a'), 0644);
  // The entry is opened again so that the metadata handed to the reader describes the longer file.
  // Opening succeeds whatever the size; the refusal comes from the read.
  opened = bound->open_regular_entry("customer.scss", stylesheet);
  EXPECT_EQ(bound_error(read_bounded_open_file(opened->descriptor.get(), stylesheet, opened->metadata)),
            fmt::format("Minimal UI Theme file `{}` exceeds its bounded read limit", stylesheet.string()));

  // A second name raises the file's link count to two, which is refused even though that name lies
  // inside the project.
  fs::create_hard_link(stylesheet, root / "second");
  EXPECT_EQ(bound_error(bound->open_regular_entry("customer.scss", stylesheet)),
            fmt::format("Minimal UI Theme target `{}` must not be a hard link", stylesheet.string()));
  fs::remove(root / "second");
  // The directories are unchanged here, so this shows that opening an entry checks the file's own
  // mode as well.
  fs::permissions(stylesheet, fs::perms(0664));
  EXPECT_EQ(bound_error(bound->open_regular_entry("customer.scss", stylesheet)),
            fmt::format("Minimal UI Theme path `{}` must not be writable by group or other users", stylesheet.string()));
}

// Follows one project through its states: optional files absent, then present, then unsound, and
// lastly the wrong product. What is missing is tolerated, but what exists in a bad state fails the
// whole call.
TEST_F(ThemeProject, ContextProvesTheProjectFiles) {
  auto context = resolve_context(root);
  ASSERT_TRUE(context) << context.error().text();
  EXPECT_EQ(context->project_root, root);
  EXPECT_TRUE(context->supports_configuration);
  EXPECT_EQ(context->west_panel_path, std::nullopt);
  EXPECT_EQ(context->legacy_helper_path, std::nullopt);
  EXPECT_EQ(context->legacy_test_path, std::nullopt);

  const fs::path west = root / kWestPanelPath;
  write_file_creating_parents(west, "export class GwWestPanel {}\n");
  // No helper or test file is written here, yet both paths are reported below, so a path in the
  // context does not prove that its file exists.
  fs::create_directories(root / "modules/configuration/webresources/ts/test/comp");
  context = resolve_context(root);
  ASSERT_TRUE(context) << context.error().text();
  EXPECT_EQ(context->west_panel_path, west);
  EXPECT_EQ(context->legacy_helper_path, root / kLegacyHelperPath);
  EXPECT_EQ(context->legacy_test_path, root / kLegacyTestPath);

  // A west panel in a group-writable directory is an error and is not treated as an absent panel.
  fs::permissions(west.parent_path(), fs::perms(0775));
  EXPECT_EQ(bound_error(resolve_context(root)),
            fmt::format("Minimal UI Theme path `{}` must not be writable by group or other users",
                        west.parent_path().string()));
  // Restored so that the next failure can come from the stylesheet alone.
  fs::permissions(west.parent_path(), fs::perms(0755));

  // The link's target is the original stylesheet inside the project, so the refusal is due to the
  // link and not to the content or place.
  fs::rename(stylesheet, root / "real.scss");
  fs::create_symlink(root / "real.scss", stylesheet);
  EXPECT_EQ(bound_error(resolve_context(root)),
            fmt::format("Minimal UI Theme target `{}` must be a regular non-symlink file", stylesheet.string()));
  // With the directory gone as well, the same stylesheet counts as missing: the call succeeds with
  // configuration support off, and it must not create the directory.
  fs::remove_all(stylesheet.parent_path());
  context = resolve_context(root);
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->supports_configuration);
  EXPECT_FALSE(fs::exists(stylesheet.parent_path()));

  // The product name decides even when the rest resolves, as it did just above.
  write_file(root / "modules/configuration/product.properties", "product.name=BillingCenter\n");
  EXPECT_EQ(bound_error(resolve_context(root)),
            "Minimal UI Theme is supported only for a validated PolicyCenter project, not `BillingCenter`");
  // A file without the product.name key is reported as `unknown` rather than as a read error.
  write_file(root / "modules/configuration/product.properties", "other=1\n");
  EXPECT_EQ(bound_error(resolve_context(root)),
            "Minimal UI Theme is supported only for a validated PolicyCenter project, not `unknown`");
}

}  // namespace
}  // namespace velmora::theme::minimal
