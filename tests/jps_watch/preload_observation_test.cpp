/*
 * Checks the pieces that tie preload evidence to one scratch directory. A binding holds on to the
 * scratch and its ancestors and notices when one is replaced, a wait check ends the phase on a
 * stop or a deadline, and reconciliation compares the builder's own evidence with the events
 * admitted by the native window. The two sides number their events independently, so they are
 * matched by path and flags, and a receipt is given when they agree.
 */
#include "jps_watch/preload_observation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace preload_observation_cases {

namespace fs = std::filesystem;

const std::string kPhase = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";

// The members build on one another from top to bottom: `root` resolves the temporary directory and
// `scratch` extends `root`, so their order matters. The constructor then creates the scratch with
// all its parents.
struct ScratchTree {
  testing::TempDir temp;
  fs::path root = fs::canonical(temp.path()) / "project";
  fs::path scratch = root / ".idea/settings/system/compile-server/p/_temp_";
  ScratchTree() { fs::create_directories(scratch); }
};

TEST(ScratchBinding, AnAncestorReplacedByAnotherDirectoryOfTheSameNameIsNoticed) {
  ScratchTree tree;
  auto binding = ScratchBinding::open(tree.root, {tree.root / "src", tree.root / "out"}, tree.scratch);
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_TRUE(binding->revalidate());
  const fs::path parent = tree.scratch.parent_path();
  // After the rename and the new directories the scratch path reads exactly as before and exists
  // again. What differs is the directory behind the name, so a check by path alone would pass.
  fs::rename(parent, parent.string() + "-old");
  fs::create_directories(tree.scratch);
  const Status changed = binding->revalidate();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "preload scratch or an ancestor changed identity");
}

TEST(ScratchBinding, ALinkInTheAncestryFailsTheBinding) {
  ScratchTree tree;
  fs::create_directory_symlink(tree.root / ".idea/settings/system/compile-server/p", tree.root / "linked");
  // This path leads to the real scratch and ends in `_temp_`, so its shape raises no objection. It
  // fails when the ancestry is opened without following links.
  auto binding = ScratchBinding::open(tree.root, {}, tree.root / "linked/_temp_");
  ASSERT_FALSE(binding);
  EXPECT_TRUE(binding.error().text().starts_with("cannot retain no-follow preload ancestry: ")) << binding.error().text();
}

TEST(ScratchBinding, AScratchThatIsNotADisjointCanonicalTempDirectoryIsRefused) {
  ScratchTree tree;
  std::string deep = tree.root.string();
  // Adds 260 one-letter directories that are never created. The refusal is about shape, not about
  // a missing directory, so it comes before the ancestry is opened.
  for (int i = 0; i < 260; ++i) deep += "/d";
  // The first two rows do not end in `_temp_`. The last two overlap with a compiler root in both
  // directions: the root contains the scratch, or the scratch contains the root.
  const std::vector<std::pair<fs::path, std::vector<fs::path>>> refused = {
      {tree.scratch.parent_path(), {}},
      {tree.root, {}},
      {fs::path(deep) / "_temp_", {}},
      {tree.scratch, {tree.root / ".idea/settings"}},
      {tree.scratch, {tree.scratch / "inner"}},
  };
  for (const auto& [scratch, roots] : refused) {
    auto binding = ScratchBinding::open(tree.root, roots, scratch);
    ASSERT_FALSE(binding) << scratch;
    EXPECT_EQ(binding.error().text(), "preload scratch is not canonical and disjoint from compiler inputs/outputs")
        << scratch;
  }
}

TEST(RequirePreloadWait, AStopOrAPassedDeadlineEndsThePhase) {
  std::atomic<bool> stop = false;
  EXPECT_TRUE(require_preload_wait(rt::Deadline::after(std::chrono::seconds(5)), stop));
  // A deadline of zero seconds has already passed, so the wait ends although nobody asked for a
  // stop.
  EXPECT_EQ(require_preload_wait(rt::Deadline::after(std::chrono::seconds(0)), stop).error().text(),
            "replacement-preload provenance was stopped or timed out");
  stop = true;
  // With a deadline that never passes, the stop flag alone has to end the wait.
  EXPECT_FALSE(require_preload_wait(rt::Deadline::never(), stop));
}

// The token's numbers rise from start 4 through authorization 5 to activation 6, so an admitted
// event with id 10 falls inside a window that closes at 30.
struct PreloadWindowCase {
  fs::path project = "/work/project";
  fs::path scratch = project / ".idea/settings/system/compile-server/p/_temp_";
  GenerationWindowToken token{.authorization = 5, .activation = 6, .sequence = 1, .start = 4, .armed = true,
                              .purpose = GenerationWindowPurpose::Preload};
  PreloadWriterIdentity writer{kPhase, "session", "generation", 4242};

  // Holds one event, counted once, with the same flags for both sides, so a mismatch between them
  // comes from the path.
  ProtectedEventMap events(std::string_view relative, std::uint64_t id) const {
    ProtectedEventMap map;
    map.emplace(*canonical_protected_event(project, project / relative, id, 0x81000), 1);
    return map;
  }
  FinalizedGenerationWindow window(std::string_view relative, std::uint64_t terminal) const {
    return {.terminal_cursor = terminal, .admitted = events(relative, 10), .boundary = {}, .late = {},
            .purpose = GenerationWindowPurpose::Preload};
  }
  // The event has id 3 here and id 10 in the window, and the bound is 77 against a close at 30.
  // None of this counts as a disagreement, because the numbers belong to separate streams.
  CollectedPreloadEvents evidence(std::string_view relative) const {
    return {kPhase, scratch, 77, events(relative, 3)};
  }
};

// The window is closed at this stream's own id of the builder's terminal canary (30); the builder's
// bound (77) numbers its own capture's events and becomes the receipt's.
TEST(ReconcilePreloadEvidence, OwnScratchWritesGiveTheReceiptAndEverythingElseIsRefused) {
  const PreloadWindowCase c;
  const std::string inside = ".idea/settings/system/compile-server/p/_temp_/f";
  auto receipt = reconcile_preload_evidence(c.project, c.token, c.writer, c.evidence(inside), c.scratch,
                                            c.window(inside, 30), 30);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_TRUE(receipt->matches(c.writer, 77));

  // An accepted case returns the word `accepted`, so a refusal that fails to happen appears as a
  // text mismatch and there is no error to read.
  const auto refused = [&](const CollectedPreloadEvents& evidence, const FinalizedGenerationWindow& window,
                           std::uint64_t closed) {
    auto outcome = reconcile_preload_evidence(c.project, c.token, c.writer, evidence, c.scratch, window, closed);
    return outcome ? std::string("accepted") : outcome.error().text();
  };
  // The window was finalized at 31 although it was closed at 30.
  EXPECT_EQ(refused(c.evidence(inside), c.window(inside, 31), 30),
            "native preload purpose/bound changed during finalization");
  // The two bounds agree this time, but 6 is also the activation, so no event can lie between
  // activation and close.
  EXPECT_EQ(refused(c.evidence(inside), c.window(inside, 6), 6),
            "preload evidence does not match its activated native phase");
  EXPECT_EQ(refused(c.evidence(".idea/settings/system/compile-server/p/stray"), c.window(inside, 30), 30),
            "preload protected evidence escapes its exact scratch descendants");
  // Both files are proper descendants of the scratch, but one side saw `f` and the other `f2`.
  EXPECT_TRUE(refused(c.evidence(inside), c.window(inside + "2", 30), 30)
                  .starts_with("BuildMain OwnEvent projection does not match Engine's protected FSEvents projection"));
  // The token's purpose is the one thing changed from the accepted case.
  GenerationWindowToken active = c.token;
  active.purpose = GenerationWindowPurpose::Active;
  EXPECT_EQ(reconcile_preload_evidence(c.project, active, c.writer, c.evidence(inside), c.scratch,
                                       c.window(inside, 30), 30)
                .error()
                .text(),
            "preload evidence does not match its activated native phase");
}

}  // namespace preload_observation_cases
}  // namespace velmora::headless_jps
