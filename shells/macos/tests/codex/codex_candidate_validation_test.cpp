// An existing-thread candidate carried forward to the newest lines of its process's log files,
// which the tests append to.

#include "codex_routing/codex_candidate_validation.hpp"

#include <gtest/gtest.h>

#include "codex_fixtures.hpp"
#include "codex_routing/codex_log_snapshot_reader.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace testing::codex;
namespace V = CodexCandidateValidation;

const CodexDate kNow = at("2026-03-04T12:00:00.000Z");
// The first log line is written at 11:00. The appended lines fall half an hour after it or an hour
// before it, and all three times lie after the 09:00 launch given to the candidate.
const std::string kEvidenceAt = "2026-03-04T11:00:00.000Z", kLater = "2026-03-04T11:30:00.000Z",
                  kEarlier = "2026-03-04T10:00:00.000Z";

TEST(CodexCandidateValidation, ACandidateFollowsTheNewLogLines) {
  struct Case {
    const char* what;
    std::string appended;
    bool sameLaunch;
    std::optional<std::string> evidenceAt;  // none: the candidate is dropped
  } cases[] = {
      {"nothing new", "", true, kEvidenceAt},
      {"a newer owner sync of the thread", ownerSyncLine(kLater, 3, kThread, "/local/" + kThread) + "\n", true, kLater},
      {"another window's sync", ownerSyncLine(kLater, 4, kOtherThread, "/local/" + kOtherThread) + "\n", true, kEvidenceAt},
      {"the window now owns another thread", ownerSyncLine(kLater, 3, kOtherThread, "/local/" + kOtherThread) + "\n", true, std::nullopt},
      {"an older sync of the window", ownerSyncLine(kEarlier, 3, kThread, "/local/" + kThread) + "\n", true, std::nullopt},
      {"the window removed", removalLine(kLater, 3) + "\n", true, std::nullopt},
      {"the thread rebound since", reboundLine(kLater, kThread, 3, 5) + "\n", true, std::nullopt},
      {"the process relaunched", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the lines appended by one case out of the next.
    testing::TempDir root;
    // The 42 in the name is the process id given to the read, and the dated folders match the day
    // of kNow.
    const auto file = root.path() / "2026/03/04/codex-desktop-main-42-t0-1.log";
    write(file, ownerSyncLine(kEvidenceAt, 3, kThread, "/local/" + kThread) + "\n");
    // Read before anything is appended, so the checkpoint marks the end of the first line and
    // whatever follows it counts as new.
    const auto read = CodexLogWindowSnapshotReader::readWithCheckpoint(42, kNow, root.path().string(), nullptr, true,
                                                                       CodexLogWindowSnapshotReader::maximumReadBytes,
                                                                       std::nullopt);
    ASSERT_TRUE(read) << c.what;
    CodexExistingWindowCandidate candidate;
    candidate.reference = {42, 3, {":1.9", "/window/3"}, false};
    // Window 3 is the window of that first line; at throws if the read did not find its sync.
    candidate.evidence = read->snapshot.latestOwnerSyncByWindowID.at(3);
    candidate.processLaunchDate = at("2026-03-04T09:00:00.000Z");
    // With the floor at the launch, the 11:00 evidence is recent enough, and a dropped candidate
    // is due to the appended lines or to the relaunch.
    candidate.minimumOwnerSyncTimestamp = candidate.processLaunchDate;
    candidate.logCheckpoint = read->checkpoint;
    append(file, c.appended);

    auto context = CodexRoutingContext::forOpenSession(std::make_shared<CodexRoutingRequestGate>(), {});
    const auto remaining = context->logReadBudget.remainingBytes;
    // The callback stands for the check that the process is still the same launch. It also
    // confirms that the process id and launch date passed in are those of the candidate.
    const auto validated = V::incrementallyValidated(
        candidate, {kThread}, *context, kNow, root.path().string(),
        [&](std::int32_t pid, CodexDate launch) { return c.sameLaunch && pid == 42 && launch == candidate.processLaunchDate; });
    ASSERT_EQ(validated.has_value(), c.evidenceAt.has_value()) << c.what;
    if (!validated) continue;
    EXPECT_EQ(CodexExistingWindowCandidate::evidenceTimestamp(validated->evidence), at(*c.evidenceAt)) << c.what;
    EXPECT_EQ(validated->reference, candidate.reference);
    // The checkpoint moves to the end of the file even when the new line concerns another window
    // and the evidence stays as it was.
    EXPECT_EQ(validated->logCheckpoint.files.at(0).fileSize, static_cast<std::int64_t>(fs::file_size(file))) << c.what;
    // The budget is charged for the appended bytes alone, so nothing is charged when nothing is
    // new.
    EXPECT_EQ(remaining - context->logReadBudget.remainingBytes, static_cast<std::int64_t>(c.appended.size())) << c.what;
  }
}

}  // namespace
}  // namespace velmora::mac
