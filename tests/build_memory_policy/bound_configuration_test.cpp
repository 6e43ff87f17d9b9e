/*
 * Tests how a project's directory and settings files are pinned at one moment and later checked
 * for change. Binding opens the real directory and reads the files; revalidate then compares what
 * is on disk with what was bound. Each scenario builds a throwaway project, binds it, alters one
 * thing and expects the exact message naming what moved. The tests thereby fix which check speaks
 * first: path components, then the root directory, then the files inside it. They rely on POSIX
 * calls and on Linux error numbers in the expected texts.
 */
#include "build_memory_policy/bound_configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "build_memory_policy/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_memory_policy {
namespace {

namespace fs = std::filesystem;
using testing::make_project;
using testing::put;
using velmora::testing::TempDir;

// Folds success and failure into one string, so a single comparison shows the actual error text
// when a check unexpectedly passes or fails.
std::string error_of(const Status& status) { return status ? std::string("ok") : status.error().text(); }

// The last component must itself be a directory, so `link` is refused although it leads to one. A
// link higher up, as in `alias/proj`, is accepted.
TEST(BoundProjectDirectory, BindsRealDirectoriesOnly) {
  TempDir tmp;
  fs::create_directories(tmp / "real" / "proj");
  fs::create_directory_symlink(tmp / "real", tmp / "alias");
  fs::create_directory_symlink(tmp / "real" / "proj", tmp / "link");

  EXPECT_EQ(BoundProjectDirectory::open("rel/proj").error().text(), "project root must be an absolute path");
  EXPECT_EQ(BoundProjectDirectory::open(tmp / "link").error().text(),
            "project root `" + (tmp / "link").string() +
                "` must be a real directory, not a symbolic link or another file type");
  EXPECT_EQ(BoundProjectDirectory::open(tmp / "none").error().text(),
            "cannot inspect project root `" + (tmp / "none").string() + "`: No such file or directory (os error 2)");
  // A link in an earlier component is resolved; the given path stays the one shown.
  const auto bound = BoundProjectDirectory::open(tmp / "alias" / "proj");
  ASSERT_TRUE(bound) << bound.error().text();
  // The caller's spelling is kept instead of the resolved `real/proj`, so later messages show the
  // path the user gave.
  EXPECT_EQ(bound->path(), tmp / "alias" / "proj");
  EXPECT_TRUE(bound->revalidate());
  // The root path has no named component to walk and must still open.
  EXPECT_TRUE(BoundProjectDirectory::open("/"));
}

// The same path can come to mean another directory. Revalidation walks the components and names
// the first one that no longer matches.
TEST(BoundProjectDirectory, ReplacedParentOrRootFailsRevalidation) {
  TempDir tmp;
  fs::create_directories(tmp / "a" / "proj");
  const auto bound = BoundProjectDirectory::open(tmp / "a" / "proj");
  ASSERT_TRUE(bound);
  // The old tree is moved aside and not deleted, so both directories exist at once and the new one
  // cannot reuse the old one's inode number.
  fs::rename(tmp / "a", tmp / "a-old");
  fs::create_directories(tmp / "a" / "proj");
  EXPECT_EQ(error_of(bound->revalidate()), "project-root path component `a` changed during build-memory resolution");

  fs::remove_all(tmp / "a");
  // Putting the original back makes the same binding valid again. What counts here is which
  // directory each name leads to, not that entries were renamed in between.
  fs::rename(tmp / "a-old", tmp / "a");
  EXPECT_TRUE(bound->revalidate());
  // Now `a` is the original and just its child differs, so the message must move on to `proj`.
  fs::rename(tmp / "a" / "proj", tmp / "a" / "proj-old");
  fs::create_directories(tmp / "a" / "proj");
  EXPECT_EQ(error_of(bound->revalidate()), "project-root path component `proj` changed during build-memory resolution");
}

TEST(BuildMemoryConfigurationEpoch, BindsCompilerSettingsAndOptionalGradleProperties) {
  TempDir tmp;
  // The lone byte E9 is not valid UTF-8. Properties files are read as ISO-8859-1, so it must come
  // out as é in the bound text, whereas the same byte in compiler.xml is refused.
  const fs::path root = make_project(tmp / "p", "2048", "a=\xE9\n");
  const auto epoch = BuildMemoryConfigurationEpoch::bind(root);
  ASSERT_TRUE(epoch) << epoch.error().text();
  EXPECT_EQ(epoch->compiler_settings_path, root / ".idea" / "compiler.xml");
  EXPECT_NE(epoch->compiler_settings.text.find("BUILD_PROCESS_HEAP_SIZE"), std::string::npos);
  ASSERT_TRUE(epoch->gradle_properties);
  EXPECT_EQ(epoch->gradle_properties->text, "a=é\n");
  // Checked twice to show that revalidating reads the files without spoiling the recorded state
  // for the next call.
  EXPECT_TRUE(epoch->revalidate());
  EXPECT_TRUE(epoch->revalidate());

  // gradle.properties is optional: a missing file binds as an empty optional and not as an error.
  // A new bind is needed because the first epoch recorded the file as present.
  fs::remove(root / "gradle.properties");
  const auto without = BuildMemoryConfigurationEpoch::bind(root);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->gradle_properties);
}

// Each step mends the previous fault and plants the next, so the order of the statements matters:
// first the `.idea` directory, then compiler.xml inside it.
TEST(BuildMemoryConfigurationEpoch, BindingRefusals) {
  TempDir tmp;
  const fs::path root = tmp / "p";
  fs::create_directories(root);
  EXPECT_EQ(BuildMemoryConfigurationEpoch::bind(root).error().text(),
            "cannot inspect IntelliJ configuration directory `" + (root / ".idea").string() +
                "`: No such file or directory (os error 2)");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", root / ".idea");
  EXPECT_EQ(BuildMemoryConfigurationEpoch::bind(root).error().text(),
            "IntelliJ configuration directory `" + (root / ".idea").string() +
                "` must be a real directory, not a symbolic link or another file type");
  fs::remove(root / ".idea");
  fs::create_directories(root / ".idea");
  const std::string compiler = (root / ".idea" / "compiler.xml").string();
  EXPECT_EQ(BuildMemoryConfigurationEpoch::bind(root).error().text(),
            "required compiler settings `" + compiler + "` does not exist");
  // The link's target holds valid settings, so the refusal can come just from the link. The text
  // is the system's ELOOP message, as given when a file is opened without following links.
  put(tmp / "elsewhere" / "compiler.xml", testing::compiler_xml("2048"));
  fs::create_symlink(tmp / "elsewhere" / "compiler.xml", root / ".idea" / "compiler.xml");
  EXPECT_EQ(BuildMemoryConfigurationEpoch::bind(root).error().text(),
            "cannot open compiler settings `" + compiler + "` safely: Too many levels of symbolic links (os error 40)");
  fs::remove(root / ".idea" / "compiler.xml");
  // Unlike Gradle properties, this file gets no ISO-8859-1 reading: a stray E9 byte fails the
  // bind.
  put(root / ".idea" / "compiler.xml", "<a>\xE9</a>");
  EXPECT_EQ(BuildMemoryConfigurationEpoch::bind(root).error().text(),
            "compiler settings `" + compiler + "` is not valid UTF-8");
  fs::remove(root / ".idea" / "compiler.xml");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. If this test
  // hangs, the bind has begun to use a blocking open before checking the file type.
  ASSERT_EQ(::mkfifo((root / ".idea" / "compiler.xml").c_str(), 0600), 0);
  EXPECT_EQ(BuildMemoryConfigurationEpoch::bind(root).error().text(),
            "compiler settings `" + compiler + "` must be a regular file and must not be a symbolic link");
}

// A file of exactly 2097152 bytes is accepted and one byte more is refused, so the limit is
// inclusive. The message prints the number, so changing the constant means changing this text too.
TEST(BuildMemoryConfigurationEpoch, ReadBoundIsExactlyTwoMebibytes) {
  TempDir tmp;
  const fs::path root = make_project(tmp / "p", "2048", std::string(kConfigurationReadBound, '#'));
  EXPECT_TRUE(BuildMemoryConfigurationEpoch::bind(root));
  put(root / "gradle.properties", std::string(kConfigurationReadBound + 1, '#'));
  EXPECT_EQ(BuildMemoryConfigurationEpoch::bind(root).error().text(), "Zedorizid Gradle properties `" +
                                                                          (root / "gradle.properties").string() +
                                                                          "` exceeds the 2097152 byte safety limit");
}

// Any trace of a change counts, even when the settings read the same afterwards. Each row holds an
// edit and a function that builds the expected message, since the temporary path is known only at
// run time.
TEST(BuildMemoryConfigurationEpoch, AnyChangeAfterBindingFailsRevalidation) {
  const struct {
    std::string_view name;
    std::function<void(const fs::path&)> change;
    std::function<std::string(const fs::path&)> message;
  } cases[] = {
      {"touched compiler.xml",
       [](const fs::path& root) { ::utimensat(AT_FDCWD, (root / ".idea/compiler.xml").c_str(), nullptr, 0); },
       [](const fs::path& root) {
         return "compiler settings `" + (root / ".idea/compiler.xml").string() +
                "` changed during build-memory resolution";
       }},
      {"rewritten gradle.properties with the same bytes",
       [](const fs::path& root) { velmora::testing::write_file(root / "gradle.properties", "a=1\n"); },
       [](const fs::path& root) {
         return "Zedorizid Gradle properties `" + (root / "gradle.properties").string() +
                "` changed during build-memory resolution";
       }},
      {"file created in .idea", [](const fs::path& root) { velmora::testing::write_file(root / ".idea/x", ""); },
       [](const fs::path& root) {
         return "IntelliJ configuration directory `" + (root / ".idea").string() +
                "` changed during build-memory resolution";
       }},
      {"gradle.properties deleted", [](const fs::path& root) { fs::remove(root / "gradle.properties"); },
       [](const fs::path& root) {
         return "project root `" + root.string() + "` changed during build-memory resolution";
       }},
      {"root replaced",
       [](const fs::path& root) {
         // The new project has the same name and the same settings, but it is another directory,
         // so the component check answers before any file is compared.
         fs::rename(root, root.string() + "-old");
         make_project(root, "2048", "a=1\n");
       },
       [](const fs::path&) {
         return std::string("project-root path component `p` changed during build-memory resolution");
       }},
  };
  for (const auto& c : cases) {
    // A new project for each row keeps one destructive edit from affecting the next.
    TempDir tmp;
    const fs::path root = make_project(tmp / "p", "2048", "a=1\n");
    const auto epoch = BuildMemoryConfigurationEpoch::bind(root);
    ASSERT_TRUE(epoch) << c.name;
    c.change(root);
    EXPECT_EQ(error_of(epoch->revalidate()), c.message(root)) << c.name;
  }
}

// Calls the file check directly, without the directory checks that would otherwise answer first.
// The last two arguments are the snapshot and text seen at bind time; two empty ones mean that the
// file was absent then.
TEST(BoundConfigurationFile, AppearedDisappearedAndChanged) {
  TempDir tmp;
  const fs::path root = make_project(tmp / "p");
  const auto bound = BoundProjectDirectory::open(root);
  ASSERT_TRUE(bound);
  const fs::path path = root / "gradle.properties";
  const std::string_view label = "Zedorizid Gradle properties";
  EXPECT_TRUE(revalidate_bound_configuration_file(bound->descriptor(), "gradle.properties", path, label, true,
                                                  std::nullopt, std::nullopt));
  put(path, "a=1\n");
  EXPECT_EQ(error_of(revalidate_bound_configuration_file(bound->descriptor(), "gradle.properties", path, label, true,
                                                         std::nullopt, std::nullopt)),
            "Zedorizid Gradle properties `" + path.string() + "` appeared during build-memory resolution");
  const auto read = read_bound_optional_configuration_file(bound->descriptor(), "gradle.properties", path, label, true);
  // Two layers are tested: the outer result says that the read worked, the inner optional that the
  // file exists.
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(revalidate_bound_configuration_file(bound->descriptor(), "gradle.properties", path, label, true,
                                                  (*read)->snapshot, (*read)->text));
  // The snapshot is the true one and just the expected text differs, so the check must compare
  // content as well as metadata.
  EXPECT_EQ(error_of(revalidate_bound_configuration_file(bound->descriptor(), "gradle.properties", path, label, true,
                                                         (*read)->snapshot, std::string("a=2\n"))),
            "Zedorizid Gradle properties `" + path.string() + "` changed during build-memory resolution");
  fs::remove(path);
  EXPECT_EQ(error_of(revalidate_bound_configuration_file(bound->descriptor(), "gradle.properties", path, label, true,
                                                         (*read)->snapshot, (*read)->text)),
            "Zedorizid Gradle properties `" + path.string() + "` disappeared during build-memory resolution");
}

// This epoch needs no `.idea` directory and binds the Gradle properties alone, so a project
// without IntelliJ settings still works.
TEST(FocusedRavuzMemoryConfigurationEpoch, BindsGradlePropertiesWithoutIdea) {
  TempDir tmp;
  const fs::path root = tmp / "p";
  fs::create_directories(root);
  put(root / "gradle.properties", "custDistRunSuiteMaxHeapSize=1g\n");
  testing::age(root);
  const auto epoch = FocusedRavuzMemoryConfigurationEpoch::bind(root);
  ASSERT_TRUE(epoch) << epoch.error().text();
  ASSERT_TRUE(epoch->gradle_properties);
  EXPECT_TRUE(epoch->revalidate());
  // The new text has the same length as the old one, so comparing file sizes would not reveal the
  // change.
  velmora::testing::write_file(root / "gradle.properties", "custDistRunSuiteMaxHeapSize=2g\n");
  EXPECT_EQ(error_of(epoch->revalidate()), "Zedorizid Gradle properties `" + (root / "gradle.properties").string() +
                                               "` changed during build-memory resolution");
}

}  // namespace
}  // namespace velmora::build_memory_policy
