// The clone target's reservation and its recovery journal, the progress lines the app reads, and
// the records the commands exchange with it.

#include <gtest/gtest.h>

#include "account_clone/clone_fixture.hpp"
#include "account_clone/clone_metadata.hpp"
#include "account_clone/progress.hpp"
#include "account_clone/target_reservation.hpp"

namespace velmora::transfer::clone_test {
namespace {

TEST(CloneTargetReservation, AReservedTargetIsCommittedOrRemovedAndAJournalRecoversOnlyAnUncommittedOne) {
  testing::TempDir dir;
  // Resolves symbolic links in the temporary path, so the root and the targets built from it use
  // the real location.
  const fs::path root = fs::canonical(dir.path());
  // A target has to be a direct child of the root; a/b lies one level too deep.
  EXPECT_EQ(reserve_account_clone_target(root, root / "a/b").error().text(),
            "clone target reservation refused an unexpected target");
  fs::create_directory(root / "taken");
  EXPECT_FALSE(reserve_account_clone_target(root, root / "taken"));
  // The refused reservation must not leave anything of its own in a folder it does not own.
  EXPECT_TRUE(fs::is_empty(root / "taken"));

  const auto kept = reserve_account_clone_target(root, root / "kept");
  ASSERT_TRUE(kept) << kept.error().text();
  testing::write_file(root / "kept/file.txt", "mine");
  // Taken before the commit, as a journal would be when the process stops at any later point. It
  // is used after the commit below, when it is out of date.
  const std::string kept_journal = *encode_account_clone_target_recovery_journal(account_clone_target_recovery_journal(*kept));
  ASSERT_TRUE(commit_reserved_account_clone_target(*kept));
  // One entry is left, the project's own file, so a commit may not leave anything from the
  // reservation behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "kept"), fs::directory_iterator()), 1);
  ASSERT_TRUE(recover_account_clone_target_from_journal(kept_journal));
  EXPECT_EQ(testing::read_file(root / "kept/file.txt"), "mine");  // committed: the user's project now

  const auto crashed = reserve_account_clone_target(root, root / "crashed");
  ASSERT_TRUE(crashed);
  // Stands for an extraction that stopped halfway. Recovery has to remove a folder that has
  // content, not just an empty one.
  testing::write_file_creating_parents(root / "crashed/half/extracted.txt", "x");
  const std::string journal = *encode_account_clone_target_recovery_journal(account_clone_target_recovery_journal(*crashed));
  ASSERT_TRUE(recover_account_clone_target_from_journal(journal));
  EXPECT_FALSE(fs::exists(root / "crashed"));
  EXPECT_TRUE(recover_account_clone_target_from_journal(journal));  // nothing left to do
  EXPECT_EQ(recover_account_clone_target_from_journal(R"({"schema_version":"other"})").error().text(),
            "account clone target recovery journal is invalid");

  // A folder put in the target's place is not the reserved one and stays.
  const auto replaced = reserve_account_clone_target(root, root / "replaced");
  ASSERT_TRUE(replaced);
  const std::string replaced_journal =
      *encode_account_clone_target_recovery_journal(account_clone_target_recovery_journal(*replaced));
  // The path now names a different directory from the reserved one, so recovery has to compare the
  // directory itself and not its name.
  fs::rename(root / "replaced", root / "moved");
  fs::create_directory(root / "replaced");
  EXPECT_EQ(recover_account_clone_target_from_journal(replaced_journal).error().text(),
            "account clone target recovery refused a replaced target");
  EXPECT_TRUE(fs::exists(root / "replaced"));
}

TEST(CloneProgress, LinesKeepTheirKeyOrderAndAStepWritesOnlyWhenItsPercentChanges) {
  // Both counts are given: 5 of 10 bytes is 50 percent and 1 of 4 files is 25. The line shows 50,
  // so bytes take precedence.
  EXPECT_EQ(account_clone_progress_line(AccountCloneProgressOperation::apply, AccountCloneProgressPhase::extracting,
                                        "Extracting encrypted clone", 5, 10, 1, 4),
            R"({"schema_version":"account_clone_progress.v1","operation":"apply","phase":"extracting",)"
            R"("message":"Extracting encrypted clone","current_bytes":5,"total_bytes":10,"current_files":1,)"
            R"("total_files":4,"percent":50})"
            "\n");
  // Without a usable total there is no percent at all, rather than 0 or 100. With zero bytes but 3
  // of 4 files, the file count decides and gives 75.
  EXPECT_EQ(account_clone_progress_percent(0, 0, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(account_clone_progress_percent(0, 0, 3, 4), 75);
  // Progress beyond the total, 20 of 10, is held at 100.
  EXPECT_EQ(account_clone_progress_percent(20, 10, std::nullopt, std::nullopt), 100);
  // Multiplying by 100 in 64 bits would overflow here, and rounding would give 100 for unfinished
  // work. The result has to be rounded down to 99.
  EXPECT_EQ(account_clone_progress_percent(UINT64_MAX - 1, UINT64_MAX, std::nullopt, std::nullopt), 99);

  testing::TempDir dir;
  AccountCloneProgressReporter reporter(dir / "cancel", false, AccountCloneProgressOperation::prepare);
  EXPECT_TRUE(reporter.check_cancelled());
  testing::write_file(dir / "cancel", "");
  // The same reporter passed its check a moment ago, so the marker is looked up again at each call
  // and not remembered from the start.
  EXPECT_EQ(reporter.check_cancelled().error().text(), "account clone cancelled");
}

TEST(CloneRecords, DownloadedRecordsReadStrictlyAndNamesComeOutSafe) {
  const std::string manifest =
      R"({"signed_payload":{"transfer_id":"t","sender_device_id":"s","recipient_device_id":"r",)"
      R"("ciphertext_sha256":"c","created_at_unix_seconds":1},"signature_hex":"x",)"
      R"("sender_signing_public_key_hex":"k","sender_encryption_public_key":"age1")"
      "}";
  // Left without its closing brace on purpose: each case below appends one more key and closes the
  // object.
  const std::string base = R"({"clone_request_id":"q","source_device_id":"s","target_device_id":"r",)"
                           R"("payload_version":"clone-v2","ciphertext_sha256":"c","manifest":)" +
                           manifest + R"(,"manifest_signature":"x","size_bytes":3)";
  EXPECT_TRUE(read_clone_downloaded_file_payload(base + R"(,"unknown":1})"));
  // size_bytes now appears twice, with 3 and with 4. The record is refused instead of letting one
  // of the two win, while an unknown key, as above, is tolerated.
  EXPECT_FALSE(read_clone_downloaded_file_payload(base + R"(,"size_bytes":4})"));
  EXPECT_FALSE(read_clone_downloaded_file_payload(base + R"(,"plaintext_sha256":7})"));
  EXPECT_FALSE(read_clone_downloaded_file_payload(R"({"clone_request_id":"q"})"));

  // Characters outside the accepted set turn into dashes and dashes at the ends are dropped. If
  // nothing is left, as with the accented letters or an empty name, the fallback is used. The name
  // .. comes back unchanged, so this function alone does not keep a target inside its parent; see
  // the last check below.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"--Ab c/d--", "Ab-c-d"}, {"\xC3\xA9\xC3\xA9", "zedorizid-project"}, {"a..b", "a..b"}, {"..", ".."},
      {"", "zedorizid-project"}};
  for (const auto& [raw, safe] : names) EXPECT_EQ(sanitize_directory_name(raw), safe) << raw;

  testing::TempDir dir;
  // The plain name, the name with its suffix and the first numbered one are taken, so the next
  // free number is 3. The suffix is the first eight characters of abcdefgh-1234; a shorter one
  // such as abc is used whole.
  for (const char* taken : {"Alpha", "Alpha-abcdefgh", "Alpha-abcdefgh-2"}) fs::create_directory(dir / taken);
  EXPECT_EQ(unique_target_path(dir.path(), "Alpha", "abcdefgh-1234"), dir / "Alpha-abcdefgh-3");
  EXPECT_EQ(unique_target_path(dir.path(), "Beta", "abc"), dir / "Beta");
  fs::create_directory(dir / "Beta");
  EXPECT_EQ(unique_target_path(dir.path(), "Beta", "abc"), dir / "Beta-abc");
  // The path .. exists in every directory, so it counts as taken and gets the suffix. That makes
  // it an ordinary child folder and not the parent.
  EXPECT_EQ(unique_target_path(dir.path(), "..", "abcdefgh"), dir / "..-abcdefgh");
}

}  // namespace
}  // namespace velmora::transfer::clone_test
