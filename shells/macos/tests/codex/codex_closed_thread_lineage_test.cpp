// Closed-thread lineage proofs: when the removal of the windows that last showed a thread proves it
// closed, and which newer log records undo that proof.

#include "codex_routing/codex_closed_thread_lineage.hpp"

#include <gtest/gtest.h>

#include "codex_fixtures.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

namespace L = CodexClosedThreadLineagePolicy;
using Proof = CodexClosedThreadLineageProof;
using Snapshot = CodexLogWindowSnapshot;
using namespace testing::codex;

// The earliest time accepted for evidence. The times below are offsets from it, so t(-1) is one
// millisecond too early.
const CodexDate kMinimum = at("2026-03-04T10:00:00.000Z");
CodexDate t(int milliseconds) { return kMinimum + std::chrono::milliseconds(milliseconds); }

// A negative origin means that the window's own id is the sender. The route path names kThread
// whatever conversation is given, so a sync meant to have nothing to do with the thread needs its
// path replaced as well.
Snapshot::OwnerSync owner(std::int64_t window, const std::string& conversation, CodexDate when,
                          std::int64_t origin = -1) {
  return {window, conversation, origin < 0 ? window : origin, "/local/" + kThread, when, 0};
}
// Not visible and explicitly removed. The proof needs both, since a window that is merely hidden
// may come back.
Snapshot::PrimaryRendererVisibility removal(std::int64_t window, CodexDate when) { return {window, false, when, true}; }

// Window 4 owned the thread at t(100) and was removed at t(200).
Snapshot direct() {
  Snapshot s;
  s.latestOwnerSyncByWindowID = {{4, owner(4, kThread, t(100))}, {6, owner(6, kOtherThread, t(50))}};
  // Without this the live window 6 would still name kThread in its route path.
  s.latestOwnerSyncByWindowID.at(6).ownerRoutePath = "/index.html";
  s.latestPrimaryRendererVisibilityByWindowID = {{4, removal(4, t(200))}};
  s.livePrimaryRendererWindowIDs = {6};
  return s;
}

// The route moved from window 3 to 5 at t(1000); both were removed afterwards.
Snapshot rebound() {
  Snapshot s;
  s.latestOwnerSyncByWindowID = {{3, owner(3, kThread, t(900))}, {5, owner(5, kThread, t(1500))}};
  // Window 5 and its web contents are the new side of the move, window 3 and its web contents the
  // old side.
  s.latestCapturedSessionRouteReboundByConversationID = {{kThread, {kThread, 5, 3, 3, 5, t(1000), 0}}};
  // The old window is removed last, at t(3000), so a proof that took the new window's removal at
  // t(2000) would show up as a wrong closing time.
  s.latestPrimaryRendererVisibilityByWindowID = {{3, removal(3, t(3000))}, {5, removal(5, t(2000))}};
  return s;
}

TEST(CodexClosedThreadLineage, ADirectOwnerRemovedAfterItsLastSync) {
  const auto upper = L::makeProof(text::ascii_upper(kThread), direct(), kMinimum);
  ASSERT_TRUE(upper);
  // The proof keeps the thread id in lower case and closes at the removal, t(200), not at the last
  // sync, t(100).
  EXPECT_EQ(*upper, (Proof{text::ascii_lower(kThread), {4}, t(200), Proof::Source::directOwner}));
  EXPECT_FALSE(L::makeProof("not a uuid", direct(), kMinimum));

  // Each change breaks one condition of a snapshot that otherwise proves the thread closed. The
  // removal must come strictly after the sync, so equal times of t(100) are refused.
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> change;
  } refusals[] = {
      {"removed at the sync's own time", [](Snapshot& s) { s.latestPrimaryRendererVisibilityByWindowID.at(4).timestamp = t(100); }},
      {"hidden, not removed", [](Snapshot& s) { s.latestPrimaryRendererVisibilityByWindowID.at(4).isExplicitRemoval = false; }},
      {"removed but still live", [](Snapshot& s) { s.livePrimaryRendererWindowIDs.insert(4); }},
      {"a second window shows it", [](Snapshot& s) { s.latestOwnerSyncByWindowID.emplace(7, owner(7, kThread, t(120))); }},
      {"another web contents sent the sync", [](Snapshot& s) { s.latestOwnerSyncByWindowID.at(4).originWebContentsID = 9; }},
      {"the sync is before the minimum", [](Snapshot& s) { s.latestOwnerSyncByWindowID.at(4).timestamp = t(-1); }},
      {"a key that disagrees with its sync", [](Snapshot& s) { s.latestOwnerSyncByWindowID.at(4).windowID = 8; }},
  };
  for (const auto& c : refusals) {
    // A fresh snapshot for each case, so that one refusal cannot hide behind the change made by
    // another.
    auto s = direct();
    c.change(s);
    EXPECT_FALSE(L::makeProof(kThread, s, kMinimum)) << c.name;
  }
}

TEST(CodexClosedThreadLineage, BothWindowsOfARebound) {
  const auto proof = L::makeProof(kThread, rebound(), kMinimum);
  ASSERT_TRUE(proof);
  // Closed at the later removal, whichever window it belongs to.
  EXPECT_EQ(*proof, (Proof{text::ascii_lower(kThread), {3, 5}, t(3000), Proof::Source::capturedRouteRebound}));

  // The new window's sync may follow the rebound by up to one second, inclusive. With the rebound
  // at t(1000), a sync at t(2000) still proves and one at t(2500) does not. Both cases move the
  // removal of window 5 past the new sync, so the gap alone decides.
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> change;
    bool proves;
  } cases[] = {
      {"the new window's sync exactly 1 s after the rebound", [](Snapshot& s) { s.latestOwnerSyncByWindowID.at(5).timestamp = t(2000); s.latestPrimaryRendererVisibilityByWindowID.at(5).timestamp = t(2500); }, true},
      {"the new window's sync 1.5 s after the rebound", [](Snapshot& s) { s.latestOwnerSyncByWindowID.at(5).timestamp = t(2500); s.latestPrimaryRendererVisibilityByWindowID.at(5).timestamp = t(2600); }, false},
      {"a third window showed the thread", [](Snapshot& s) { s.latestOwnerSyncByWindowID.emplace(8, owner(8, kThread, t(1100))); }, false},
      {"the old window removed before its last sync", [](Snapshot& s) { s.latestPrimaryRendererVisibilityByWindowID.at(3).timestamp = t(950); }, false},
      {"the old window never removed", [](Snapshot& s) { s.latestPrimaryRendererVisibilityByWindowID.erase(3); }, false},
      {"the new window still live", [](Snapshot& s) { s.livePrimaryRendererWindowIDs.insert(5); }, false},
      {"a rebound keyed under another spelling", [](Snapshot& s) {
         // Copied out first because the next line replaces the whole map. The record still names
         // the thread; its key alone no longer agrees.
         auto r = s.latestCapturedSessionRouteReboundByConversationID.at(kThread);
         s.latestCapturedSessionRouteReboundByConversationID = {{"other-key", r}};
       }, false},
  };
  for (const auto& c : cases) {
    auto s = rebound();
    c.change(s);
    EXPECT_EQ(L::makeProof(kThread, s, kMinimum).has_value(), c.proves) << c.name;
  }
}

TEST(CodexClosedThreadLineage, NewerRecordsThatUndoAProof) {
  // This proof covers window 4, closed at t(200). The records tried below are dated t(5000), well
  // after it, apart from the two verdicts, which carry no time.
  const auto proof = *L::makeProof(kThread, direct(), kMinimum);
  CodexLogWindowSnapshotDelta delta;
  EXPECT_TRUE(L::remainsValid(proof, delta));
  auto unrelated = owner(9, kOtherThread, t(5000));
  // The helper's path names kThread, and a sync that names the thread would undo the proof.
  unrelated.ownerRoutePath = "/index.html";
  delta.latestOwnerSyncByWindowID = {{9, unrelated}};
  EXPECT_TRUE(L::remainsValid(proof, delta));

  // A record undoes the proof when it touches a removed window or the thread in a way that could
  // mean it is open again. A second removal and a hidden verdict agree with the window being gone,
  // so they leave the proof valid.
  struct Case {
    std::string name;
    std::function<void(CodexLogWindowSnapshotDelta&)> change;
    bool valid;
  } cases[] = {
      {"a sync of a removed window, whatever it shows", [](auto& d) { d.latestOwnerSyncByWindowID = {{4, owner(4, kOtherThread, t(5000))}}; }, false},
      {"another window given the thread", [](auto& d) { d.latestOwnerSyncByWindowID = {{9, owner(9, kThread, t(5000))}}; }, false},
      {"a sync under another key", [](auto& d) { d.latestOwnerSyncByWindowID = {{10, owner(9, kOtherThread, t(5000))}}; }, false},
      {"a rebound of the thread", [](auto& d) { d.latestCapturedSessionRouteReboundByConversationID = {{kThread, {kThread, 9, 8, 8, 9, t(5000), 0}}}; }, false},
      {"a rebound whose key alone spells the thread", [](auto& d) { d.latestCapturedSessionRouteReboundByConversationID = {{text::ascii_lower(kThread), {"x", 9, 8, 8, 9, t(5000), 0}}}; }, false},
      {"the window shown again", [](auto& d) { d.latestPrimaryRendererVisibilityByWindowID = {{4, {4, true, t(5000), false}}}; }, false},
      {"the window removed again", [](auto& d) { d.latestPrimaryRendererVisibilityByWindowID = {{4, removal(4, t(5000))}}; }, true},
      {"a live verdict for the window", [](auto& d) { d.latestRendererVisibilityByWindowID = {{4, true}}; }, false},
      {"a hidden verdict for the window", [](auto& d) { d.latestRendererVisibilityByWindowID = {{4, false}}; }, true},
  };
  for (const auto& c : cases) {
    // Starts empty, so each verdict comes from the one record that the case adds.
    CodexLogWindowSnapshotDelta d;
    c.change(d);
    EXPECT_EQ(L::remainsValid(proof, d), c.valid) << c.name;
  }
  // A proof that names no windows is refused even when there are no newer records, because it
  // rests on no removal.
  auto empty = proof;
  empty.rendererWindowIDs.clear();
  EXPECT_FALSE(L::remainsValid(empty, CodexLogWindowSnapshotDelta{}));
}

}  // namespace
}  // namespace velmora::mac
