// `import-project`: folders admitted in place, archives checked, extracted into a private staging
// folder and published under a free name; every refusal leaves the archive's folder as it was.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "project_import/archive.hpp"
#include "project_import/import_command.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::project_import {
namespace {

namespace fs = std::filesystem;
using velmora::testing::build_zip;
using velmora::testing::TempDir;
using velmora::testing::ZipEntrySpec;
using velmora::testing::ZipSpec;

// The file that marks a project root. Tests put it at the top, under a folder, in two places or in
// the wrong letter case to steer project detection.
const std::string kMarker = "modules/configuration/product.properties";

// Describes one archive entry, by default a single stored byte. A name ending in a slash stands
// for a directory, which is why such entries pass empty data unless the data is the point of the
// case.
ZipEntrySpec file(std::string name, std::string data = "x", bool deflate = false) {
  ZipEntrySpec entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  entry.deflate = deflate;
  return entry;
}

// An archive of exactly these entries with no marker added, for cases where no project should be
// found.
ZipSpec only(std::vector<ZipEntrySpec> entries) {
  ZipSpec spec;
  spec.entries = std::move(entries);
  return spec;
}

// The marker is entry 0, so the first extra is `entries[1]`. The tests rely on that index when
// they alter sizes, flags or modes, so adding an entry ahead of the extras would make them alter
// the wrong one.
ZipSpec project(std::vector<ZipEntrySpec> extra = {}, const std::string& root = "") {
  ZipSpec spec;
  spec.entries.push_back(file(root + kMarker, "product.name=PolicyCenter\n", true));
  for (auto& entry : extra) spec.entries.push_back(std::move(entry));
  return spec;
}

// Directory iteration has no set order, so the names are sorted to make two listings comparable.
// It covers one level and names only, not contents.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

// A private folder to import from, with HOME pointing inside it. `tmp` comes first because the
// other members are built from it; the home folder itself is created in the constructor body,
// after HOME is set.
struct ImportScene {
  TempDir tmp;
  velmora::testing::ScopedEnv home{"HOME", (tmp / "home").c_str()};
  // Symbolic links in the temporary path are resolved here, so paths built from it can be compared
  // as text with those the import reports.
  fs::path folder = fs::canonical(tmp.path());
  ImportScene() { fs::create_directories(tmp / "home"); }
  fs::path write(const std::string& name, const std::string& bytes) {
    velmora::testing::write_file(folder / name, bytes);
    return folder / name;
  }
};

// Each archive breaks one rule and is otherwise a valid project, so the error text shows which
// check stopped it.
TEST(ImportArchive, EveryRefusalLeavesNoStagingFolderAndNothingOutside) {
  // The same visible name in two encodings: one precomposed letter (C3 A9), and a plain `e`
  // followed by a combining accent (CC 81). The bytes differ, so only a comparison after Unicode
  // normalization sees a duplicate.
  const std::string composed = "caf\xC3\xA9.txt", decomposed = "cafe\xCC\x81.txt";
  ZipSpec lying = project({file("data.bin", std::string(100, 'd'))});
  // The central directory promises 50 bytes but the entry holds 100, so extraction has to stop at
  // the promised bound.
  lying.entries[1].central_size = 50;
  ZipSpec short_entry = project({file("data.bin", std::string(100, 'd'))});
  // The opposite lie: 200 bytes promised and 100 present, which shows only once the data runs out.
  short_entry.entries[1].central_size = 200;
  ZipSpec encrypted = project({file("secret.txt")});
  // Bit 0 of the ZIP flags marks an entry as encrypted. The data here is plain, so the flag alone
  // causes the refusal.
  encrypted.entries[1].flags = 1;
  ZipSpec link = project({file("link", "/etc/passwd")});
  // The type bits 0120000 mean a symbolic link, and the entry's data would be its target.
  link.entries[1].unix_mode = 0120777;
  ZipSpec device = project({file("dev")});
  // The type bits 0020000 mean a character device.
  device.entries[1].unix_mode = 0020666;
  ZipSpec folder_typed = project({file("notadir", "")});
  // Directory type bits (0040000) on a name without a trailing slash, so the mode and the name
  // disagree.
  folder_typed.entries[1].unix_mode = 0040755;
  // 3 MiB of zeros is 3,145,728 bytes. At 200:1 it would need at least 15,729 compressed bytes,
  // and deflate packs such a run into far fewer.
  ZipSpec bomb = project({file("zeros.bin", std::string(3 * 1024 * 1024, '\0'), true)});
  ZipSpec ratio = project({file("claims.bin", "")});
  // An empty entry that claims one byte more than 2 MiB (2,097,152). The refusal comes from the
  // declared sizes, as there is no data to expand.
  ratio.entries[1].central_size = 2'097'153;
  ZipSpec multi_disk = project();
  multi_disk.eocd_disk = 1;
  ZipSpec directory_data = project({file("dir/", "x")});
  ZipSpec bad_crc = project({file("data.txt", "payload")});
  // The sizes are right and only the checksum is wrong, so this fails while the data is read. That
  // is why its expected text is an io error and not an import code.
  bad_crc.entries[1].central_crc = 1;
  struct Case {
    std::string label;
    std::string archive;
    std::string error;
  } cases[] = {
      {"zip slip", build_zip(project({file("../evil")})), "project_import_unsafe_archive_path: ZIP entry escapes the extraction directory: `../evil`"},
      {"absolute", build_zip(project({file("/etc/passwd")})), "project_import_unsafe_archive_path: ZIP entry escapes the extraction directory: `/etc/passwd`"},
      {"climb inside", build_zip(project({file("a/../b")})), "project_import_unsafe_archive_path: ZIP entry path is not relative and normalized: `a/../b`"},
      {"leading dot", build_zip(project({file("./a")})), "project_import_unsafe_archive_path: ZIP entry path is not relative and normalized: `./a`"},
      {"drive", build_zip(project({file("C:x")})), "project_import_unsafe_archive_path: ZIP entry path is unsafe: `C:x`"},
      {"backslash", build_zip(project({file("a\\b")})), "project_import_unsafe_archive_path: ZIP entry path is unsafe: `a\\b`"},
      {"symlink", build_zip(link), "project_import_unsupported_archive_entry: ZIP entry is a symlink, special file, or has an inconsistent type: `link`"},
      {"device", build_zip(device), "project_import_unsupported_archive_entry: ZIP entry is a symlink, special file, or has an inconsistent type: `dev`"},
      {"folder type on a file name", build_zip(folder_typed), "project_import_unsupported_archive_entry: ZIP entry is a symlink, special file, or has an inconsistent type: `notadir`"},
      {"bomb", build_zip(bomb), "project_import_compression_ratio_limit: ZIP entry `zeros.bin` exceeds the 200:1 compression-ratio limit"},
      {"ratio edge", build_zip(ratio), "project_import_compression_ratio_limit: ZIP entry `claims.bin` exceeds the 200:1 compression-ratio limit"},
      {"encrypted", build_zip(encrypted), "project_import_encrypted_archive: ZIP entry `secret.txt` is encrypted"},
      {"exact duplicate", build_zip(project({file("a"), file("a")})), "project_import_duplicate_archive_entry: ZIP archive contains duplicate entry names"},
      {"case duplicate", build_zip(project({file("Readme.txt"), file("README.TXT")})), "project_import_duplicate_archive_entry: ZIP entry `README.TXT` is duplicated"},
      {"normalization duplicate", build_zip(project({file(composed), file(decomposed)})), "project_import_duplicate_archive_entry: ZIP entry `" + decomposed + "` is duplicated"},
      {"slash duplicate", build_zip(project({file("a//b"), file("a/b")})), "project_import_duplicate_archive_entry: ZIP entry `a/b` is duplicated"},
      {"file as parent", build_zip(project({file("a"), file("a/b")})), "project_import_archive_path_conflict: ZIP file entry is also used as a parent directory: `a`"},
      {"parent as file", build_zip(project({file("a/b"), file("a")})), "project_import_archive_path_conflict: ZIP path is used as both a file and a directory: `a`"},
      {"directory with data", build_zip(directory_data), "project_import_invalid_directory_entry: ZIP directory entry `dir/` contains file data"},
      {"lying size: more bytes", build_zip(lying), "project_import_extracted_size_limit: ZIP entry exceeded its validated extraction bound: `data.bin`"},
      {"lying size: fewer bytes", build_zip(short_entry), "project_import_archive_changed: ZIP entry extracted 100 bytes instead of the validated 200 bytes: `data.bin`"},
      {"checksum", build_zip(bad_crc), "io error: invalid checksum"},
      {"trailing byte", build_zip(project()) + "x", "project_import_invalid_zip: ZIP end-of-central-directory record was not found at the end of the archive"},
      {"too short", std::string(21, 'x'), "project_import_invalid_zip: ZIP archive is shorter than its end-of-central-directory record"},
      {"empty", build_zip(ZipSpec{}), "project_import_empty_archive: ZIP archive is empty"},
      {"multi-disk", build_zip(multi_disk), "project_import_unsupported_archive: multi-disk ZIP archives are not supported"},
      {"no project", build_zip(only({file("readme.txt")})), "project_import_unsupported_project: ZIP archive does not contain a supported Zedorizid project"},
      {"upper-case marker", build_zip(only({file("MODULES/configuration/product.properties")})), "project_import_unsupported_project: ZIP archive does not contain a supported Zedorizid project"},
      {"two roots", build_zip(project({file("inner/" + kMarker, "product.name=PolicyCenter\n")})), "project_import_ambiguous_archive: ZIP archive contains 2 supported Zedorizid project roots"},
  };
  for (const auto& c : cases) {
    // A new scene for each case, so something left by one archive cannot hide or cause a failure
    // in the next.
    ImportScene scene;
    const fs::path archive = scene.write("Policy.zip", c.archive);
    // Taken after the archive is written, so the later comparison allows no staging folder, no
    // published folder and no loss of the archive.
    const auto before = listing(scene.folder);
    const auto imported = import_project(archive, std::nullopt);
    ASSERT_FALSE(imported) << c.label;
    EXPECT_EQ(imported.error().text(), c.error) << c.label;
    EXPECT_EQ(listing(scene.folder), before) << c.label;
    // The listing covers the scene folder; this looks one level higher, where `../evil` would land
    // if resolved against that folder.
    EXPECT_FALSE(fs::exists(scene.folder.parent_path() / "evil")) << c.label;
  }
}

TEST(ImportArchive, PublishesUnderAFreeNameWithTheProjectInsideOrAtTheTop) {
  ImportScene scene;
  ZipSpec spec = project({file("bin/run.sh", "#!/bin/sh\n"), file("docs/", ""), file("readme.txt", "hello", true)});
  // Entry 1 is the script and entry 3 the readme, since the marker is 0 and `docs/` is 2.
  spec.entries[1].unix_mode = 0100755;
  spec.entries[3].unix_mode = 0104777;  // set-id bits and a group-writable mode do not survive
  spec.prefix = "#!/bin/sh\nexit 0\n";  // a stub before the archive, offsets unshifted
  const fs::path archive = scene.write("Policy.zip", build_zip(spec));
  // A folder holds the first choice and a plain file the second, so either kind of entry counts as
  // taken and the result is `Policy-3`.
  fs::create_directory(scene.folder / "Policy");
  scene.write("Policy-2", "taken");
  const auto imported = import_project(archive, std::nullopt);
  ASSERT_TRUE(imported) << imported.error().text();
  const fs::path published = scene.folder / "Policy-3";
  EXPECT_EQ(imported->source_kind, "zip");
  // The marker is at the top of the archive, so the project root and the extraction root are the
  // same folder.
  EXPECT_EQ(imported->target_project_root, published.native());
  EXPECT_EQ(imported->extraction_root, published.native());
  EXPECT_TRUE(imported->extracted);
  EXPECT_EQ(velmora::testing::read_file(published / "readme.txt"), "hello");
  struct stat status {};
  ::stat((published / "bin/run.sh").c_str(), &status);
  // The mask 07777 keeps the set-id and sticky bits in view, so one that survived would fail the
  // comparison.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ::stat((published / "readme.txt").c_str(), &status);
  // From 04777, dropping set-user-id leaves 0777, and removing write for group and others leaves
  // 0755.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_directory(published / "docs"));

  // The project sits one folder down, so the two roots must differ: the extraction root is the
  // published folder and the project root is `Policy` inside it.
  ZipSpec nested = project({}, "Policy/");
  nested.zip64 = true;
  // The stem of `..zip` is a single dot, which cannot name a new folder, so the fallback name
  // `Imported Project` is used.
  const fs::path second = scene.write("..zip", build_zip(nested));
  const auto inner = import_project(second, std::nullopt);
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(inner->extraction_root, (scene.folder / "Imported Project").native());
  EXPECT_EQ(inner->target_project_root, (scene.folder / "Imported Project/Policy").native());
}

TEST(ImportArchive, CancelAndRacedDestinationAndShortVolume) {
  ImportScene scene;
  const fs::path archive = scene.write("Policy.ZIP", build_zip(project()));
  // The existence of this file is the cancel request; its content is empty. It is written before
  // the listing, so it counts as part of the starting state.
  scene.write("cancel", "");
  const auto before = listing(scene.folder);
  const auto cancelled = import_project(archive, scene.folder / "cancel");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "project_import_cancelled: project import was cancelled before publication");
  EXPECT_EQ(listing(scene.folder), before);

  // Another process takes the chosen name before the rename: that entry stays, the staging goes.
  auto staging = TemporaryDirectory::create(scene.folder);
  ASSERT_TRUE(staging);
  // Copied because `staging` is moved from below, and the path is still needed to check that the
  // folder is gone.
  const fs::path staged = staging->path();
  EXPECT_THAT(staged.filename().native(), ::testing::MatchesRegex("\\.velmora-import-extract-[0-9]+-[0-9a-f]{32}"));
  scene.write("Taken", "someone else's");
  // Called directly because a full import would pick another free name, as the previous test
  // shows, and the race could not be staged through it.
  const auto raced = publish_preselected_destination(staged, scene.folder / "Taken", staging->device(), staging->inode());
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().text(), "project_import_destination_raced: preselected ZIP destination became occupied before "
                                  "commit: `" + (scene.folder / "Taken").native() + "`");
  { auto dropped = std::move(*staging); }
  // Publication failed, so the staging object still owned its folder, and destroying the object it
  // was moved into removed it.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(velmora::testing::read_file(scene.folder / "Taken"), "someone else's");

  // All bits set is 2^64 - 1 bytes, more than any volume can have free, so the check fails on
  // every machine.
  const auto short_volume = check_staging_space(scene.folder, ~0ULL);
  ASSERT_FALSE(short_volume);
  EXPECT_THAT(short_volume.error().text(), ::testing::StartsWith("project_import_insufficient_space: "));
}

TEST(ImportArchive, CentralDirectoryBoundsAreCheckedBeforeAnyReader) {
  ImportScene scene;
  // One record of a name longer than 4096 bytes fails in the preflight.
  const fs::path archive = scene.write("Long.zip", build_zip(project({file(std::string(4097, 'n'))})));
  const auto imported = import_project(archive, std::nullopt);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().text(), "project_import_unsafe_archive_path: ZIP entry path length must be between 1 and 4096 bytes");
  // A name of exactly 4096 bytes passes it (and then fails the component rule, not the preflight).
  const fs::path edge = scene.write("Edge.zip", build_zip(project({file(std::string(4096, 'n'))})));
  const auto at_edge = import_project(edge, std::nullopt);
  ASSERT_FALSE(at_edge);
  EXPECT_THAT(at_edge.error().text(), ::testing::StartsWith("project_import_unsafe_archive_path: ZIP entry has an unsafe path component"));
  // Declared entries that the central directory cannot hold.
  ZipSpec lying_count = project();
  // Three entries are declared but one is present. A central record has a fixed part of 46 bytes,
  // so three need at least 138, while this one is 46 plus a 40-byte name.
  lying_count.eocd_total_entries = 3;
  const auto count = import_project(scene.write("Count.zip", build_zip(lying_count)), std::nullopt);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().text(), "project_import_invalid_zip: ZIP central directory is too short for its declared entry count");
}

TEST(ImportSource, FoldersAndWhatIsNotAnArchive) {
  ImportScene scene;
  // The project lies inside HOME. It is admitted, while HOME itself is refused below, so the rule
  // concerns the home folder and not what it contains.
  const fs::path project_folder = scene.folder / "home/Claims";
  velmora::testing::write_file_creating_parents(project_folder / kMarker, "product.name=PolicyCenter\n");
  // The link leads to a valid project, so its refusal is due to the link alone.
  fs::create_directory_symlink(project_folder, scene.folder / "link");
  scene.write("project.tar.gz", "x");
  scene.write("noextension", "x");
  ::mkfifo((scene.folder / "pipe").c_str(), 0600);
  const auto admitted = import_project(project_folder, std::nullopt);
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(admitted->source_kind, "folder");
  EXPECT_EQ(admitted->target_project_root, project_folder.native());
  // A folder is used where it stands: nothing is extracted, and the extraction root stays unset.
  EXPECT_FALSE(admitted->extracted);
  EXPECT_FALSE(admitted->extraction_root);
  // The pipe has no writer, so an ordinary blocking open for reading would hang the test; its type
  // has to be told without one.
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {scene.folder / "link", "project_import_unsupported_source: selected path must not be a symbolic link: `" + (scene.folder / "link").native() + "`"},
      {"/", "project_import_broad_project_root: selected project folder is too broad: `/`"},
      {scene.folder / "home", "project_import_broad_project_root: the user home directory cannot be imported as a project"},
      {scene.folder / "project.tar.gz", "project_import_unsupported_archive: only ZIP project archives are currently supported: `" + (scene.folder / "project.tar.gz").native() + "`"},
      {scene.folder / "noextension", "project_import_unsupported_archive: only ZIP project archives are currently supported: `" + (scene.folder / "noextension").native() + "`"},
      {scene.folder / "pipe", "project_import_unsupported_source: selected path must be a supported project folder or ZIP archive: `" + (scene.folder / "pipe").native() + "`"},
      {scene.folder / "missing", "project_import_source_unavailable: could not inspect selected path `" + (scene.folder / "missing").native() + "`: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto refused = import_project(c.path, std::nullopt);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().text(), c.error);
  }
}

}  // namespace
}  // namespace velmora::project_import
