/*
 * Exercises the batch selection reader, the diagnostic shortener, the polling pause and the parent
 * check of the accelerator watcher. Selections are JSON text checked against real directories, so
 * the first test builds a small tree with a link and a plain file. The pause function carries its
 * state in a budget that the caller owns and passes in on each call. The batch entry point is run
 * only with an empty list, which ends it before any target is watched.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "build_accelerator_commands/watch.hpp"
#include "build_accelerator_commands/watch_batch.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_accelerator {
namespace {

namespace fs = std::filesystem;

// Doubled braces are fmt escapes for literal ones. The id and root are inserted without JSON
// escaping, and extra lands just before the closing brace, which is how a test adds a fifth key.
std::string target(const std::string& id, const std::string& root, const std::string& extra = "") {
  return fmt::format(R"({{"target_id":"{}","project_root":"{}","application_name":"Server",)"
                     R"("ide_app_path":"/ide/IDEA.app"{}}})",
                     id, root, extra);
}

TEST(BuildAcceleratorBatch, TheSelectionReaderRefusesWithItsReasons) {
  const testing::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_symlink(dir / "a", dir / "link");
  testing::write_file(dir / "file", "x");
  const std::string a = (dir / "a").string();
  const std::string b = (dir / "b").string();
  // Flattens success and failure into one string so that both kinds of row fit the same table.
  const auto reason = [](const std::string& text) {
    auto read = watch_batch::read_selections(text);
    return read ? std::string("ok") : read.error().text();
  };
  const std::string prefix = "Build Accelerator batch: ";
  std::string many = "[";
  // 33 targets, one over the limit. They all share one root, yet the expected reason is the count,
  // so the count is checked before the roots are compared.
  for (int index = 0; index < 33; ++index) many += (index ? "," : "") + target("t" + std::to_string(index), a);
  many += "]";
  // 65537 blanks are one byte over 64 KiB, and the size is reported rather than the bad JSON. The
  // "\\t" row puts a backslash and a t into the text, which JSON decodes to a tab inside the path.
  // The last two rows name one directory in two ways, through a link and through "/.", and show
  // that roots are compared in canonical form.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"[" + target("one", a) + "," + target("two", b) + "]", "ok"},
      {std::string(65537, ' '), "selection exceeds 64 KiB"},
      {"[" + target("one", a, R"(,"fifth":"x")") + "]", "invalid selection JSON"},
      {R"([{"target_id":"one","target_id":"two"}])", "invalid selection JSON"},
      {"[]", "requires 1 to 32 targets"},
      {many, "requires 1 to 32 targets"},
      {"[" + target(std::string(65, 'x'), a) + "]", "target ids must be distinct bounded ASCII identifiers"},
      {"[" + target("a b", a) + "]", "target ids must be distinct bounded ASCII identifiers"},
      {"[" + target("a.b", a) + "]", "target ids must be distinct bounded ASCII identifiers"},
      {"[" + target("one", a) + "," + target("one", b) + "]", "target ids must be distinct bounded ASCII identifiers"},
      {"[" + target("one", "relative") + "]", "invalid exact project/Application/IDE selection"},
      {"[" + target("one", a + "\\t") + "]", "invalid exact project/Application/IDE selection"},
      {"[" + target("one", (dir / "missing").string()) + "]", "project root must exist"},
      {"[" + target("one", (dir / "file").string()) + "]", "project roots must be distinct canonical directories"},
      {"[" + target("one", a) + "," + target("two", (dir / "link").string()) + "]",
       "project roots must be distinct canonical directories"},
      {"[" + target("one", a) + "," + target("two", b + "/.") + "," + target("three", b) + "]",
       "project roots must be distinct canonical directories"},
  };
  for (const auto& c : cases) {
    // Shortened because one of the inputs is more than 64 KiB long.
    SCOPED_TRACE(c.text.substr(0, 120));
    EXPECT_EQ(reason(c.text), c.reason == "ok" ? "ok" : prefix + c.reason);
  }
  // A link is acceptable when nothing else names the same directory; the selection then holds the
  // link's target.
  auto read = watch_batch::read_selections("[" + target("one", (dir / "link").string()) + "]");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->front().project_root, fs::canonical(dir / "a"));
}

TEST(BuildAcceleratorBatch, DiagnosticsAreBoundedAndFreeOfControlCharacters) {
  const std::string cut = watch_batch::bounded_diagnostic::bounded(std::string(5000, 'e'));
  // The 2036 kept characters and the 12 of the suffix make 2048 in total.
  EXPECT_EQ(cut, std::string(2036, 'e') + " [truncated]");
  EXPECT_EQ(watch_batch::bounded_diagnostic::bounded("a\tb\nc"), "a b c");
  EXPECT_EQ(watch_batch::bounded_diagnostic::bounded(std::string(2036, 'e')), std::string(2036, 'e'));
  // A character that does not fit whole ends the text.
  const std::string wide = watch_batch::bounded_diagnostic::bounded(std::string(2035, 'e') + "\xc3\xa9");
  EXPECT_EQ(wide, std::string(2035, 'e') + " [truncated]");
}

TEST(BuildAcceleratorWatch, TheFastPollBudgetLastsSixtyPausesAndComesBackAfterAnotherPhase) {
  unsigned budget = watch::kFastPollBudget;
  int fast = 0;
  // One call more than the budget allows: 60 calls answer one second, and the 61st falls back to
  // 30.
  for (int index = 0; index < 61; ++index) {
    if (watch::pause_after(BuildAcceleratorPhase::Preloading, budget) == std::chrono::seconds(1)) ++fast;
  }
  EXPECT_EQ(fast, 60);
  // The replacement phase gets no fast polling from a budget that is already spent.
  EXPECT_EQ(watch::pause_after(BuildAcceleratorPhase::ReplacementPreloading, budget), std::chrono::seconds(30));
  // A phase outside preloading pauses for the long interval and also refills the budget through
  // the reference.
  EXPECT_EQ(watch::pause_after(BuildAcceleratorPhase::Ready, budget), std::chrono::seconds(30));
  EXPECT_EQ(budget, watch::kFastPollBudget);
  EXPECT_EQ(watch::pause_after(BuildAcceleratorPhase::Preloading, budget), std::chrono::seconds(1));
}

TEST(BuildAcceleratorWatch, OnlyTheCurrentParentMayStartIt) {
  // Neither 0 nor the test's own pid is its parent, so both are refused.
  for (const std::int32_t parent : {0, ::getpid()}) {
    auto status = watch::require_parent(parent);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "Build Accelerator observer parent changed");
  }
  EXPECT_TRUE(watch::require_parent(::getppid()));
  // With the right parent the run gets as far as reading the selection, so the error is about the
  // target count and not about the parent.
  auto batch = watch_batch::run("[]", ::getppid());
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().text(), "Build Accelerator batch: requires 1 to 32 targets");
}

}  // namespace
}  // namespace velmora::build_accelerator
