/*
 * Launch records are written to a JSON store in a temporary directory and read back, with the file
 * checked both through the repository and as raw bytes. The repository takes a lock file beside
 * the store, reads and validates the snapshot, merges a launch or removes a profile, and replaces
 * the file. Several tests plant a damaged, oversized, linked or foreign-owned path first and
 * expect an exact error text. A table of edits drives snapshot validation without any file. The
 * last test lets another process hold the lock to exercise the timeout.
 */
#include "server_memory_tuning/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "server_memory_tuning/launch_fixtures.hpp"
#include "server_memory_tuning/recommendation.hpp"
#include "support/outcome_text.hpp"
#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server_memory_tuning {
namespace {

namespace fs = std::filesystem;
using testing::completed_launch;
using testing::outcome_text;
using testing::profile_key;
using testing::ScopedEnv;
using testing::TempDir;

// The members build on each other in declaration order: the directory comes from `temp_`, the
// store path from the directory, and the repository from the store path. `dir_` is only a path at
// this point, so a test that writes a file by hand must create the directory first.
class ServerMemoryStore : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path dir_ = temp_ / "Velmora";
  fs::path store_ = dir_ / "server-memory-tuning.json";
  ServerMemoryProfileRepository repository_{store_};
};

// Each source is taken away in turn, so the next one has to answer. The inner blocks end an
// environment override before the following source is tried.
TEST(DefaultServerMemoryProfilePath, OverrideThenHomeThenUserProfileAndNoTemporaryFallback) {
  ScopedEnv user_profile("USERPROFILE", "/profiles/u");
  {
    ScopedEnv override_path("VELMORA_SERVER_MEMORY_TUNING_PATH", "");
    EXPECT_EQ(default_server_memory_profile_path().value(), fs::path(""));
  }
  // A null value leaves the variable unset for the rest of the test, which lets the lookup move on
  // to `HOME`.
  ScopedEnv override_path("VELMORA_SERVER_MEMORY_TUNING_PATH", nullptr);
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(default_server_memory_profile_path().value(),
              fs::path("/home/u/Library/Application Support/Velmora/server-memory-tuning.json"));
  }
  // With `HOME` gone too, the `USERPROFILE` value set at the top is used, and its path has a
  // different layout from the `HOME` one.
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(default_server_memory_profile_path().value(), fs::path("/profiles/u/.velmora/server-memory-tuning.json"));
  ScopedEnv no_profile("USERPROFILE", nullptr);
  EXPECT_EQ(outcome_text(default_server_memory_profile_path()),
            "server-memory profile store has no location: set HOME or VELMORA_SERVER_MEMORY_TUNING_PATH");
}

TEST_F(ServerMemoryStore, EmptyPathHasNoParent) {
  ServerMemoryProfileRepository empty{fs::path()};
  EXPECT_EQ(outcome_text(empty.inspect()), "server-memory profile path `` has no parent");
  EXPECT_EQ(outcome_text(empty.reset_profile(profile_key())), "server-memory profile path `` has no parent");
}

TEST_F(ServerMemoryStore, MissingStoreReadsEmptyAndCreatesOnlyAPrivateDirectoryAndTheLock) {
  // This read runs before `inspect()` has created anything, so a missing directory counts as an
  // empty store just as a missing file does.
  EXPECT_EQ(read_snapshot_unlocked(store_).value(), ServerMemoryTuningSnapshot{});
  EXPECT_EQ(repository_.inspect().value(), ServerMemoryTuningSnapshot{});
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_TRUE(fs::is_regular_file(repository_.lock_path()));
  EXPECT_EQ(fs::path(store_.string() + ".lock"), repository_.lock_path());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well, so a stray special bit would
  // also fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  ASSERT_EQ(::stat(repository_.lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST_F(ServerMemoryStore, DirectoryOfTheUserIsNarrowedAndAnyOtherOwnerRefused) {
  fs::create_directories(dir_);
  // An explicit `chmod` is needed because the umask would otherwise decide the mode that
  // `create_directories` leaves.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_TRUE(repository_.inspect());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);

  // The narrowing has been checked by now; what follows needs the right to give a directory away.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  // Root can still enter the directory afterwards, so the refusal must come from the owner check
  // and not from file permissions. Reading and recording have to give the same text.
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  const std::string refused =
      "server-memory profile directory `" + dir_.string() + "` is not owned by the current user";
  EXPECT_EQ(outcome_text(repository_.inspect()), refused);
  EXPECT_EQ(outcome_text(repository_.record_launch(completed_launch("a", 100'000))), refused);
}

TEST_F(ServerMemoryStore, LinksAndOtherFileTypesAreRefused) {
  fs::create_directories(dir_);
  // The link target is a valid snapshot, so the link itself is the sole reason for the refusal.
  ASSERT_TRUE(write_snapshot_atomically(ServerMemoryTuningSnapshot{}, dir_ / "real.json"));
  fs::create_symlink(dir_ / "real.json", store_);
  EXPECT_EQ(outcome_text(repository_.inspect()),
            "refusing symlink server-memory profile path `" + store_.string() + "`");
  EXPECT_EQ(outcome_text(reject_symlink_if_present(store_, "profile")),
            "refusing symlink server-memory profile path `" + store_.string() + "`");
  // The link has to go first, otherwise its error would hide the one for the lock path.
  fs::remove(store_);
  fs::create_directory(repository_.lock_path());
  EXPECT_EQ(outcome_text(repository_.inspect()),
            "server-memory lock path `" + repository_.lock_path().string() + "` is not a regular file");
  // An absent path is accepted, because a store that has not been written yet is a normal state.
  EXPECT_TRUE(reject_symlink_if_present(dir_ / "absent", "profile"));
  // The directory itself may not be a link either.
  fs::remove(repository_.lock_path());
  // The target is the user's own directory, so this fails because the last component is a link,
  // not because of ownership.
  fs::create_directory_symlink(dir_, temp_ / "linked");
  EXPECT_EQ(
      outcome_text(ServerMemoryProfileRepository(temp_ / "linked/s.json").inspect()),
      "server-memory profile directory `" + (temp_ / "linked").string() + "` is not a directory of the current user");
}

TEST_F(ServerMemoryStore, ReadsUpToEightMebibytesExactly) {
  fs::create_directories(dir_);
  std::string text = snapshot_file_text(ServerMemoryTuningSnapshot{}).value();
  // Spaces after the closing brace are legal JSON, so the padded text still parses and size is the
  // one thing under test. The limit is 8 * 1024 * 1024 = 8388608 bytes; that size is read, and one
  // more byte is refused.
  text.resize(kStoreByteLimit, ' ');
  testing::write_file(store_, text, 0600);
  EXPECT_TRUE(repository_.inspect());
  text.push_back(' ');
  testing::write_file(store_, text, 0600);
  EXPECT_EQ(outcome_text(repository_.inspect()),
            "server-memory profile store `" + store_.string() + "` exceeds 8388608 bytes");
}

TEST_F(ServerMemoryStore, InvalidStoreIsRefusedAndKept) {
  fs::create_directories(dir_);
  // The schema is checked before anything is written, so a store in a format that is not
  // understood keeps its exact bytes even when a launch is being recorded.
  const std::string kept = R"({"schema_version":"server_memory_tuning.v2","updated_at_unix_ms":0,"profiles":[]})";
  testing::write_file(store_, kept, 0600);
  EXPECT_EQ(outcome_text(repository_.record_launch(completed_launch("a", 100'000))),
            "unsupported server-memory tuning schema `server_memory_tuning.v2`");
  EXPECT_EQ(testing::read_file(store_), kept);
  // Column 67 is the closing brace: the missing field is noticed when the object ends.
  testing::write_file(store_, R"({"schema_version":"server_memory_tuning.v1","updated_at_unix_ms":0})", 0600);
  EXPECT_EQ(outcome_text(repository_.inspect()), "json error: missing field `profiles` at line 1 column 67");
}

TEST_F(ServerMemoryStore, UnknownKeysAreSkippedAndNotWrittenBack) {
  fs::create_directories(dir_);
  ServerMemoryTuningSnapshot snapshot;
  snapshot.updated_at_unix_ms = 500'000;
  snapshot.profiles.push_back({profile_key(), {completed_launch("a", 100'000)}});
  std::string text = snapshot_file_text(snapshot).value();
  // Replacing zero characters inserts text in front of the found key. One unknown key, with a
  // nested value, lands inside a launch and the next one at the top level, so skipping is tested
  // at both depths.
  text.replace(text.find("\"launch_id\""), 0, "\"future\": [1, {\"x\": 2}],\n");
  text.replace(text.find("\"profiles\""), 0, "\"note\": \"x\",\n");
  testing::write_file(store_, text, 0600);
  EXPECT_EQ(repository_.inspect().value(), snapshot);
  // Recording rewrites the file from the parsed snapshot, which has no place for unknown keys, so
  // they are lost at the first write.
  ASSERT_TRUE(repository_.record_launch(completed_launch("b", 200'000)));
  const std::string written = testing::read_file(store_);
  EXPECT_EQ(written.find("future"), std::string::npos);
  EXPECT_EQ(written.find("note"), std::string::npos);
}

TEST(ServerMemorySnapshotValidation, FirstFailingRuleIsReported) {
  using Edit = std::function<void(ServerMemoryTuningSnapshot&)>;
  // Wraps an edit of one launch as an edit of the whole snapshot, applied to the first launch of
  // the first profile. The inner function is captured by value because the parameter is gone by
  // the time the table runs.
  const auto launch_edit = [](std::function<void(CompletedServerMemoryLaunch&)> edit) -> Edit {
    return [edit](ServerMemoryTuningSnapshot& s) { edit(s.profiles[0].launches[0]); };
  };
  // Each edit breaks a valid snapshot in one place, so the expected text names the rule that was
  // hit. Rows that expect "ok" mark the permitted side of a limit, such as 1000 per mille against
  // 1001.
  const std::pair<Edit, std::string> cases[] = {
      {[](auto&) {}, "ok"},
      {launch_edit([](auto& l) { l.peak_heap_utilization_per_mille = 1000; }), "ok"},
      {launch_edit([](auto& l) { l.peak_heap_utilization_per_mille = 1001; }),
       "stored server-memory launch `a` has invalid heap telemetry"},
      {launch_edit([](auto& l) { l.last_sample_at_unix_ms.reset(); }),
       "stored server-memory launch `a` has inconsistent sample timestamps"},
      {launch_edit([](auto& l) {
         // A launch without samples is valid when both sample times are absent and the heap
         // figures are zero.
         l.first_sample_at_unix_ms.reset();
         l.last_sample_at_unix_ms.reset();
         l.sample_count = 0;
         l.peak_heap_used_bytes = l.peak_heap_capacity_bytes = l.peak_heap_utilization_per_mille = 0;
       }),
       "ok"},
      {launch_edit([](auto& l) {
         // Here the heap figures stay, and figures with no sample behind them are contradictory.
         l.first_sample_at_unix_ms.reset();
         l.last_sample_at_unix_ms.reset();
         l.sample_count = 0;
       }),
       "stored server-memory launch `a` has telemetry without samples"},
      {launch_edit([](auto& l) { l.configured_xms_bytes = l.configured_xmx_bytes + 1; }),
       "stored server-memory launch `a` has invalid Xms/Xmx"},
      {launch_edit([](auto& l) { l.finished_at_unix_ms = l.started_at_unix_ms - 1; }),
       "stored server-memory launch `a` has invalid timestamps"},
      {launch_edit([](auto& l) { l.process.process_instance_id = " id"; }),
       "server-memory process instance id must be non-empty exact text"},
      {launch_edit([](auto& l) { l.key.application_name = " Server"; }),
       "server-memory launch `a` is stored under the wrong profile"},
      {[](auto& s) { s.profiles[0].key.application_name = std::string("Ser\0ver", 7); },
       "server-memory profile Application must be non-empty exact text"},
      {[](auto& s) { s.profiles[0].key.project_root = "work"; },
       "server-memory profile project root must be absolute: `work`"},
      {[](auto& s) { s.profiles[0].launches.push_back(s.profiles[0].launches[0]); },
       "duplicate server-memory launch id `a`"},
      {[](auto& s) {
         // The second profile has no launches, so the repeated key is reported and not a repeated
         // launch id.
         s.profiles.push_back({s.profiles[0].key, {}});
       },
       "duplicate server-memory profile for `/work/project` / `Server`"},
      {[](auto& s) {
         // The copy gets a new regime in both the profile key and its launch. Changing just one
         // would trip the wrong-profile rule before the shared launch id could be noticed.
         auto other = s.profiles[0];
         other.key.runtime_regime = "jdk:/other:def";
         other.launches[0].key = other.key;
         s.profiles.push_back(other);
       },
       "server-memory launch id `a` occurs in multiple profiles"},
      {[](auto& s) {
         // One launch plus 13 makes 14, above the twelve that recording keeps. The new ids are
         // numbers and do not clash with `a`.
         for (int i = 0; i < 13; ++i) s.profiles[0].launches.push_back(completed_launch(std::to_string(i), 1000 + i));
       },
       "server-memory profile `Server` retains too many launches"},
      {[](auto& s) { s.updated_at_unix_ms = 0; },
       "server-memory profile store update timestamp predates retained telemetry"},
  };
  for (const auto& [edit, expected] : cases) {
    ServerMemoryTuningSnapshot snapshot;
    // The store time equals the finish time of the launch, the smallest value allowed. The last
    // row of the table sets it to 0 and so falls before the retained launch.
    snapshot.updated_at_unix_ms = 100'000;
    snapshot.profiles.push_back({profile_key(), {completed_launch("a", 100'000)}});
    edit(snapshot);
    EXPECT_EQ(outcome_text(snapshot.validate()), expected);
  }
}

TEST_F(ServerMemoryStore, StoreFileIsIndentedPrivateAndEndsWithALineFeed) {
  ASSERT_TRUE(repository_.record_launch(completed_launch("a", 100'000)));
  const std::string text = testing::read_file(store_);
  // The update time is the finish time of the launch, not the clock, which makes the start of the
  // file predictable.
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema_version\": \"server_memory_tuning.v1\",\n  \"updated_at_unix_ms\": 100000,"))
      << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  // A failed search returns the largest `size_t`, so being below the text size means the outcome
  // was found.
  EXPECT_LT(text.find("\"outcome\": \"succeeded\""), text.size());
  struct stat st {};
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  // The snapshot is written atomically, and no temporary file may stay behind in the directory.
  for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_FALSE(entry.path().string().ends_with(".tmp"));
}

TEST_F(ServerMemoryStore, RecordingMergesRepeatsOfOneLaunch) {
  // The first record has the higher peak and the graver outcome, the second more samples and later
  // times, so neither can simply replace the other.
  auto checkpoint = completed_launch("a", 100'000, 1000, LaunchOutcome::out_of_memory, 3);
  ASSERT_TRUE(repository_.record_launch(checkpoint));
  auto final_record = completed_launch("a", 100'000, 800, LaunchOutcome::cancelled, 9);
  // The start time is part of what identifies a launch, so both records must carry the same one to
  // be merged.
  final_record.started_at_unix_ms = checkpoint.started_at_unix_ms;
  final_record.finished_at_unix_ms = 120'000;
  final_record.last_sample_at_unix_ms = 110'000;
  final_record.young_gc_events_observed = 4;
  const auto profile = repository_.record_launch(final_record).value();
  ASSERT_EQ(profile.launches.size(), 1U);
  const auto& merged = profile.launches[0];
  // Sample counts are cumulative: the larger one is kept, 9, and not the sum of 3 and 9. The peak
  // of 1000 likewise survives the later 800.
  EXPECT_EQ(merged.sample_count, 9U);
  EXPECT_EQ(merged.peak_heap_used_bytes, 1000U);
  EXPECT_EQ(merged.finished_at_unix_ms, 120'000U);
  EXPECT_EQ(merged.last_sample_at_unix_ms, 110'000U);
  EXPECT_EQ(merged.first_sample_at_unix_ms, checkpoint.first_sample_at_unix_ms);
  EXPECT_EQ(merged.young_gc_events_observed, 4U);
  // An out-of-memory result is not overwritten by a later, milder outcome.
  EXPECT_EQ(merged.outcome, LaunchOutcome::out_of_memory);
  EXPECT_EQ(repository_.inspect().value().updated_at_unix_ms, 120'000U);

  // A start time one millisecond off is enough to make this another launch, and it is refused
  // instead of merged.
  auto reused = final_record;
  reused.started_at_unix_ms -= 1;
  EXPECT_EQ(outcome_text(repository_.record_launch(reused)),
            "server-memory launch id `a` was reused for a different exact launch");
  // Launch ids are unique across the store, not just within a profile, so the same id under
  // another key is an error.
  auto elsewhere = final_record;
  elsewhere.key.runtime_regime = "jdk:/other:def";
  EXPECT_EQ(outcome_text(repository_.record_launch(elsewhere)),
            "server-memory launch id `a` already belongs to another profile");
}

TEST_F(ServerMemoryStore, KeepsTheNewestTwelveLaunchesAndResetsOneProfile) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(repository_.record_launch(completed_launch(std::to_string(i), 200'000 + i)));
  // The store is full with finish times 200'000 to 200'011. A launch from 150'000 is older than
  // all of them, so it is accepted without error but dropped at once.
  const auto kept = repository_.record_launch(completed_launch("old", 150'000)).value();
  ASSERT_EQ(kept.launches.size(), 12U);
  EXPECT_EQ(kept.launches.front().launch_id, "0");
  // A newer launch pushes out `0`, the oldest, so the front moves on to `1`.
  const auto newer = repository_.record_launch(completed_launch("new", 300'000)).value();
  EXPECT_EQ(newer.launches.front().launch_id, "1");
  EXPECT_EQ(newer.launches.back().launch_id, "new");

  auto other = completed_launch("x", 100'000);
  other.key = profile_key("Other");
  ASSERT_TRUE(repository_.record_launch(other));
  const auto snapshot = repository_.inspect().value();
  ASSERT_EQ(snapshot.profiles.size(), 2U);
  EXPECT_EQ(snapshot.profiles[0].key.application_name, "Other");  // ascending key order

  const auto before = testing::read_file(store_);
  // The report gives profiles removed, launches removed and profiles left, in that order. A reset
  // that matches nothing must leave the file bytes alone.
  EXPECT_EQ(repository_.reset_profile(profile_key("Missing")).value(), (ServerMemoryResetReport{0, 0, 2}));
  EXPECT_EQ(testing::read_file(store_), before);
  EXPECT_EQ(repository_.reset_profile(profile_key()).value(), (ServerMemoryResetReport{1, 12, 1}));
  EXPECT_FALSE(repository_.profile(profile_key()).value());
  EXPECT_EQ(repository_.recommendation(profile_key("Other"), 0).value().retained_launch_count, 1U);
}

TEST_F(ServerMemoryStore, ResettingWithoutAStoreWritesNothing) {
  // Resetting when there is no store is a success with zero counts, not an error.
  EXPECT_EQ(repository_.reset_profile(profile_key()).value(), (ServerMemoryResetReport{0, 0, 0}));
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(ServerMemoryStore, LockWaitEndsAfterItsLimit) {
  // This call creates the directory and the lock file that the other process is about to lock.
  ASSERT_TRUE(repository_.inspect());
  // flock(1) hands its descriptor to its sleep child: a session of its own ends both at once.
  testing::ScopedChild holder({"flock", repository_.lock_path().string(), "sleep", "30"}, true);
  // Waits until the child really has the lock. If the attempt here succeeds, closing the
  // descriptor at the end of the lambda gives the lock back, so polling does not shut the child
  // out.
  ASSERT_TRUE(testing::eventually([&] {
    platform::UniqueFd fd(::open(repository_.lock_path().c_str(), O_RDONLY | O_CLOEXEC));
    const bool held = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    return held;
  }));
  ServerMemoryProfileRepository impatient(store_, std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_text(impatient.record_launch(completed_launch("a", 100'000))),
            "failed to lock server-memory profile store `" + store_.string() +
                "`: timed out after 200 ms waiting for an exclusive file lock");
  // The child would hold the lock for 30 seconds, so returning within 5 shows that the 200 ms
  // limit ended the wait and not a release.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(store_));
  // The lock lasts while a process still has the descriptor open, so both processes must be gone
  // before the retry.
  holder.kill_all();
  ASSERT_TRUE(holder.reap());
  EXPECT_TRUE(impatient.record_launch(completed_launch("a", 100'000)));
}

}  // namespace
}  // namespace velmora::server_memory_tuning
