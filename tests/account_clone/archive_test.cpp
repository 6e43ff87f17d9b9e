// Clone archives: what the writer puts in them (order, exclusions, refusals) and that Debian's
// unzip reads them, the budget every archive passes before a byte of it is trusted, and the
// extraction that writes only below its target, never through a link or over a file.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "account_clone/archive_budget.hpp"
#include "account_clone/archive_file.hpp"
#include "account_clone/archive_writer.hpp"
#include "account_clone/clone_fixture.hpp"
#include "account_clone/target_reservation.hpp"
#include "account_clone/zip_writer.hpp"
#include "support/zip_writer.hpp"

namespace velmora::transfer::clone_test {
namespace {

// What the tests compare of an entry, copied out so that it outlives the reader it came from.
struct Entry {
  std::string name;
  std::optional<std::uint32_t> mode;
  std::uint64_t size = 0;
};

// Lists the entries in the reader's own order, unsorted, so that callers can check the order as
// well as the names.
std::vector<Entry> entries_of(std::string_view archive) {
  const auto file = memory_file(archive);
  EXPECT_TRUE(file);
  auto reader = project_import::ZipReader::open(file->get(), archive.size(), 0);
  EXPECT_TRUE(reader) << reader.error().text();
  std::vector<Entry> entries;
  // EXPECT does not leave the function, so the loop tests the reader again: an archive that does
  // not open records a failure and yields an empty list.
  for (std::size_t i = 0; reader && i < reader->size(); ++i) {
    const auto entry = reader->entry(i);
    entries.push_back({entry->name, entry->unix_mode, entry->uncompressed_size});
  }
  return entries;
}

std::vector<std::string> names_of(std::string_view archive) {
  std::vector<std::string> names;
  for (const Entry& entry : entries_of(archive)) names.push_back(entry.name);
  return names;
}

// Folds success and refusal into one string, so that a single comparison covers both and a
// mismatch prints the actual error.
std::string validation_outcome(std::string_view archive, bool metadata_required) {
  const auto file = memory_file(archive);
  const auto totals = validate_zip_archive_entries_with_progress(file->get(), archive.size(), metadata_required, nullptr);
  return totals ? "(ok)" : totals.error().text();
}

// Captures standard output only. The pipe is read to its end before pclose, so the command can
// finish writing, and any exit status but 0 fails the test.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// Builds a tree in which left-out entries sit beside similar ones that must stay, then checks the
// list with the project's reader and with unzip.
TEST(CloneArchiveWriter, NamesInByteOrderWithoutGeneratedOutputOrPerLaunchLogs) {
  testing::TempDir dir;
  const fs::path root = dir / "p";
  testing::write_file_creating_parents(root / "b.txt", "b");
  testing::write_file_creating_parents(root / "B.txt", "B");
  testing::write_file_creating_parents(root / "a/z.txt", "z");
  testing::write_file_creating_parents(root / "ab.txt", "ab");
  testing::write_file_creating_parents(root / "modules/configuration/generated/x.java", "x");
  // A link makes the writer refuse a whole tree, as the next test shows. This one and the one in
  // tmp therefore prove that left-out entries do not trigger that refusal.
  fs::create_directory_symlink("/etc", root / "modules/configuration/generated/link");
  // The name only begins like the left-out folder, so leaving out must not work by that prefix.
  testing::write_file_creating_parents(root / "modules/configuration/generated_classesX/kept.class", "k");
  testing::write_file_creating_parents(root / "modules/configuration/.gradle/cache", "c");
  fs::create_directories(root / "modules/configuration/tmp");
  fs::create_symlink("/nowhere", root / "modules/configuration/tmp/pc.mv.db");
  // This log and the link beside it must go while their folder stays: the expected list ends with
  // tmp/ and has nothing below it.
  testing::write_file(root / "modules/configuration/tmp/velmora-server-claims--0123456789abcdef--"
                             "0123456789abcdef0123456789abcdef.log",
                      "launch log");
  fs::create_directory(root / "empty");

  const auto archive = zip_project_tree(root);
  ASSERT_TRUE(archive) << archive.error().text();
  // Byte order puts B (0x42) before a (0x61), and a/z.txt before ab.txt because the slash (0x2F)
  // sorts below b (0x62). Folders have entries of their own, ending in a slash, even when empty.
  const std::vector<std::string> expected = {"B.txt",
                                             "a/",
                                             "a/z.txt",
                                             "ab.txt",
                                             "b.txt",
                                             "empty/",
                                             "modules/",
                                             "modules/configuration/",
                                             "modules/configuration/generated_classesX/",
                                             "modules/configuration/generated_classesX/kept.class",
                                             "modules/configuration/tmp/"};
  EXPECT_EQ(names_of(*archive), expected);
  for (const Entry& entry : entries_of(*archive)) {
    // The modes are octal with the file type in front: 040000 is a directory, 0100000 a regular
    // file. The test sets no modes on disk and expects one fixed mode for each kind.
    EXPECT_EQ(entry.mode, entry.name.ends_with('/') ? 040755u : 0100644u) << entry.name;
  }
  // Debian's unzip reads the same entries and finds every one intact.
  testing::write_file(dir / "p.zip", *archive);
  std::string listed;
  for (const std::string& name : expected) listed += name + "\n";
  // The option -Z1 prints one name per line in archive order, so this compares the order too.
  EXPECT_EQ(shell_output("unzip -Z1 " + (dir / "p.zip").string()), listed);
  EXPECT_EQ(std::system(("unzip -tq " + (dir / "p.zip").string() + " >/dev/null").c_str()), 0);
}

TEST(CloneArchiveWriter, LinksAndSpecialFilesAreRefusedAndAnEmptyProjectIsAnEmptyArchive) {
  testing::TempDir dir;
  fs::create_directory(dir / "empty");
  const auto empty = zip_project_tree(dir / "empty");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(names_of(*empty).empty());
  EXPECT_EQ(validation_outcome(*empty, false), "(ok)");

  testing::write_file_creating_parents(dir / "linked/a.txt", "a");
  // The link leads to a regular file in the same tree, so it is refused for being a link and not
  // for where it points.
  fs::create_symlink("a.txt", dir / "linked/b.txt");
  EXPECT_EQ(zip_project_tree(dir / "linked").error().text(),
            "symlinks are not supported in secure transfer archives: " + (dir / "linked/b.txt").string());
  fs::create_directory(dir / "fifo");
  // Nothing ever writes to this pipe, so a writer that opened it with a plain blocking read would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo/pipe").c_str(), 0600), 0);
  EXPECT_EQ(zip_project_tree(dir / "fifo").error().text(),
            "special filesystem entries are not supported in secure transfer archives: " + (dir / "fifo/pipe").string());
  testing::write_file_creating_parents(dir / "hard/a.txt", "a");
  fs::create_hard_link(dir / "hard/a.txt", dir / "hard/b.txt");
  // Both names belong to one file with a link count of two. Matching a part of the message leaves
  // open which path it reports.
  EXPECT_THAT(zip_project_tree(dir / "hard").error().text(),
              ::testing::HasSubstr("hard-linked files are not supported in secure transfer archives"));
}

TEST(CloneArchiveWriter, ManyEntriesTakeZip64EndRecordsThatBothReadersAccept) {
  testing::TempDir dir;
  StringZipSink sink;
  ZipWriter zip(sink);
  // An end record counts entries in 16 bits, at most 65,535. With last.txt the archive has 70,001,
  // so the true count only fits the ZIP64 end record.
  constexpr int kEntries = 70'000;
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(zip.add_directory("d" + std::to_string(i)));
  ASSERT_TRUE(zip.start_file("last.txt"));
  ASSERT_TRUE(zip.write("the end"));
  // The bytes are read only after finish, since a ZIP archive's directory and end records come
  // behind its entries.
  ASSERT_TRUE(zip.finish());
  EXPECT_EQ(entries_of(sink.bytes()).size(), static_cast<std::size_t>(kEntries + 1));
  EXPECT_EQ(validation_outcome(sink.bytes(), false), "(ok)");
  testing::write_file(dir / "many.zip", sink.bytes());
  EXPECT_EQ(std::system(("unzip -tq " + (dir / "many.zip").string() + " >/dev/null").c_str()), 0);

  // A repeated name is refused when its entry starts.
  StringZipSink other;
  ZipWriter twice(other);
  ASSERT_TRUE(twice.start_file("a"));
  EXPECT_TRUE(twice.start_file("a").error().is<VelmoraError::Zip>());
}

// One row of the table below, filled by position, so the order of the members matters. The name
// labels a failure, and error is a part of the expected message.
struct HostileArchive {
  std::string name;
  testing::ZipSpec spec;
  bool metadata_required = false;
  std::string error;
};

// An entry with one byte of data unless told otherwise. Directory entries, whose names end in a
// slash, pass empty data.
testing::ZipEntrySpec file(std::string name, std::string data = "x") {
  testing::ZipEntrySpec entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

testing::ZipSpec spec_of(std::vector<testing::ZipEntrySpec> entries) {
  testing::ZipSpec spec;
  spec.entries = std::move(entries);
  return spec;
}

// Every row goes through validation, which must give the named reason, and then through
// extraction, which must refuse it as well.
TEST(CloneArchiveBudget, HostileArchivesAreRefusedBeforeAnyByteIsTrusted) {
  testing::ZipEntrySpec link = file("link", "/etc/passwd");
  // A ZIP archive stores a link as an entry whose mode has type 0120000 and whose data is the
  // link's target.
  link.unix_mode = 0120777;
  // This is 67,108,864 zero bytes, which deflate packs at close to its limit of about 1,000 to 1.
  testing::ZipEntrySpec bomb = file("bomb.bin", std::string(64 << 20, '\0'));
  bomb.deflate = true;
  testing::ZipEntrySpec lying = file("big.bin");
  // One byte of data claims 4,294,967,280. That is 15 below the ZIP64 marker 0xFFFFFFFF, so it
  // counts as an ordinary size.
  lying.central_size = 0xFFFFFFF0u;
  testing::ZipEntrySpec locked = file("secret.txt");
  // Bit 0 of the flags marks an entry as encrypted.
  locked.flags = 1;
  // The path a/../../b enters one folder and climbs two, so it ends outside. The names a/b and
  // a//b mean the same path, as do a/ and a, which would have to be a folder and a file at once.
  // The last row includes the metadata entry, so its refusal comes from the other private file and
  // not from missing metadata.
  const std::vector<HostileArchive> archives = {
      {"zip slip", spec_of({file("../outside.txt")}), false, "archive entry ../outside.txt is not safe to extract"},
      {"absolute name", spec_of({file("/etc/passwd")}), false, "archive entry /etc/passwd is not safe to extract"},
      {"climbing back in", spec_of({file("a/../../b")}), false, "archive entry a/../../b is not safe to extract"},
      {"link entry", spec_of({link}), false, "archive entry link is not safe to extract"},
      {"duplicate", spec_of({file("a/b"), file("a//b")}), false, "archive entry a//b is duplicated"},
      {"directory and file", spec_of({file("a/", ""), file("a")}), false, "archive entry a is duplicated"},
      {"compression bomb", spec_of({bomb}), false, "clone archive compression ratio exceeds the safe limit"},
      {"declared size beyond its data", spec_of({lying}), false,
       "clone archive compression ratio exceeds the safe limit"},
      {"encrypted entry", spec_of({locked}), false, "unsupported Zip archive: Password required to decrypt file"},
      {"missing metadata", spec_of({file("a.txt")}), true, "encrypted clone metadata is missing"},
      {"foreign private entry", spec_of({file(".velmora-clone/other.bin"), file(std::string(kCloneMetadataEntry))}),
       true, "encrypted clone archive contains unsupported private metadata"},
  };
  for (const HostileArchive& archive : archives) {
    SCOPED_TRACE(archive.name);
    const std::string bytes = testing::build_zip(archive.spec);
    EXPECT_THAT(validation_outcome(bytes, archive.metadata_required), ::testing::HasSubstr(archive.error));
    // A new directory for each row keeps what one extraction leaves behind from affecting the
    // next.
    testing::TempDir dir;
    EXPECT_FALSE(extract_zip_archive(bytes, dir / "out", archive.metadata_required, nullptr, nullptr));
    // The target itself must be absent, not just empty.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside.txt"));
  }
}

TEST(CloneArchiveExtraction, NamesDifferingInCaseStayTwoFilesAndNothingIsOverwrittenOrFollowed) {
  testing::TempDir dir;
  // The different contents show whether one file replaced the other, which the names alone would
  // not.
  const std::string cased = testing::build_zip(spec_of({file("A.txt", "upper"), file("a.txt", "lower")}));
  ASSERT_TRUE(extract_zip_archive(cased, dir / "cased"));
  EXPECT_EQ(testing::read_file(dir / "cased/A.txt"), "upper");
  EXPECT_EQ(testing::read_file(dir / "cased/a.txt"), "lower");
  // The same archive and target worked a moment ago, so the only reason left to refuse is that the
  // target now exists.
  EXPECT_THAT(extract_zip_archive(cased, dir / "cased").error().text(), ::testing::StartsWith("destination already exists"));

  // A link planted in a reserved target is never written through.
  fs::create_directory(dir / "dest");
  fs::create_directory(dir / "elsewhere");
  const auto ownership = reserve_account_clone_target(dir / "dest", dir / "dest/project");
  ASSERT_TRUE(ownership) << ownership.error().text();
  // The link goes in after the reservation because it needs dest/project to exist. Followed, it
  // would send src/Main.gs to elsewhere/Main.gs, so the check that elsewhere stays empty is the
  // one that counts.
  fs::create_directory_symlink(dir / "elsewhere", dir / "dest/project/src");
  const std::string archive = testing::build_zip(spec_of({file("src/Main.gs", "code")}));
  EXPECT_FALSE(extract_zip_archive(archive, dir / "dest/project", false, nullptr, &*ownership));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // The reserved target is still the caller's to remove after the failed extraction, and the
  // planted link must not stop that.
  ASSERT_TRUE(remove_reserved_account_clone_target(*ownership));
  EXPECT_FALSE(fs::exists(dir / "dest/project"));
}

TEST(CloneArchiveFile, AnArchiveSwappedAfterValidationIsRefused) {
  testing::TempDir dir;
  make_project(dir / "p");
  const auto archive = zip_project_tree(dir / "p");
  ASSERT_TRUE(archive);
  testing::write_file(dir / "clone.zip", *archive);
  const auto pinned = SecureCloneArchiveFile::open(dir / "clone.zip");
  ASSERT_TRUE(pinned) << pinned.error().text();
  // Passing here first shows that the later refusal comes from the swap.
  EXPECT_TRUE(pinned->verify_unchanged());
  // The replacement has the same bytes but is another file, so comparing contents would miss the
  // swap. The rename puts it under the old name in one step.
  testing::write_file(dir / "other.zip", *archive);
  fs::rename(dir / "other.zip", dir / "clone.zip");
  EXPECT_EQ(pinned->verify_unchanged().error().text(), "clone archive changed after validation");
  // The link leads to a complete archive, so only its being a link can explain the refusal.
  fs::create_symlink(dir / "clone.zip", dir / "link.zip");
  EXPECT_FALSE(SecureCloneArchiveFile::open(dir / "link.zip"));
}

}  // namespace
}  // namespace velmora::transfer::clone_test
