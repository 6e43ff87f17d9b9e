/*
 * Checks the bounded directory listing and the helpers around it: the record check for raw
 * listings, the breadth-first tree walk, the index of path roots and the metadata budget. Most
 * tests work at a limit, showing that the last permitted value passes and the next is refused. The
 * listing passes each path to a visitor whose error ends it, and the tree walk charges its entries
 * to a budget owned by the caller.
 */
#include "jps_capability/directory_inventory.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>

#include "jps_capability/captured_directory.hpp"
#include "jps_capability/directory_inventory_tree.hpp"
#include "jps_capability/metadata_graph_budget.hpp"
#include "jps_state/path_root_index.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using directory_inventory::visit_bounded;

// Relative names keep the expectations free of the temporary path; the root itself comes out as
// ".".
std::vector<std::string> names_of(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> names;
  for (const fs::path& path : paths) names.push_back(path.lexically_relative(root).string());
  return names;
}

TEST(HeadlessJpsDirectoryInventory, VisitsEveryEntryWithinTheBoundAndRefusesOneMore) {
  testing::TempDir dir;
  for (const char* name : {"a.jar", "b.jar", "c.txt"}) testing::write_file(dir / name, "x");
  std::vector<fs::path> seen;
  const auto collect = [&](fs::path path) -> Status {
    seen.push_back(std::move(path));
    return ok();
  };
  ASSERT_TRUE(visit_bounded(dir.path(), "probe library", 3, false, collect));
  // A directory listing has no fixed order, so the paths are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(names_of(seen, dir.path()), (std::vector<std::string>{"a.jar", "b.jar", "c.txt"}));

  seen.clear();
  // Three files against a bound of 2: the visitor has already received two paths when the error
  // comes, so a caller must not take what it collected as complete.
  const auto over = visit_bounded(dir.path(), "probe library", 2, false, collect);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "probe library inventory exceeds its complete entry bound");
  EXPECT_EQ(seen.size(), 2u);

  fs::create_directory(dir / "empty");
  seen.clear();
  ASSERT_TRUE(visit_bounded(dir / "empty", "probe library", 3, true, collect));
  // With the flag set to true, an empty directory yields its own path as the one entry.
  EXPECT_EQ(seen, std::vector<fs::path>{dir / "empty"});

  // The bound of 10 is not reached, so the visitor's own error comes back unchanged.
  const auto failing = visit_bounded(dir.path(), "probe library", 10, false,
                                     [](fs::path) -> Status { return VelmoraError::message("visitor said no"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "visitor said no");
}

TEST(HeadlessJpsDirectoryInventory, RefusesLongRootsLinksAndChangesDuringTheListing) {
  // The slash and 8,192 letters make 8,193 characters, one too many; dropping the last letter
  // below gives exactly the permitted 8,192.
  const std::string long_root = "/" + std::string(8'192, 'r');
  const auto too_long = visit_bounded(long_root, "probe library", 10, false, [](fs::path) { return ok(); });
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "probe library inventory root exceeds its path bound");
  const auto at_bound =
      visit_bounded(long_root.substr(0, 8'192), "probe library", 10, false, [](fs::path) { return ok(); });
  ASSERT_FALSE(at_bound);  // within the bound, so it fails only where the file system does
  EXPECT_NE(at_bound.error().text(), "probe library inventory root exceeds its path bound");

  testing::TempDir dir;
  fs::create_directory(dir / "lib");
  testing::write_file(dir / "lib/a.jar", "x");
  fs::create_directory_symlink(dir / "lib", dir / "linked");
  EXPECT_FALSE(visit_bounded(dir / "linked", "probe library", 10, false, [](fs::path) { return ok(); }));

  // The visitor adds a file to the very directory being listed. Either of two checks may notice it
  // first, hence the two accepted messages.
  const auto raced = visit_bounded(dir / "lib", "probe library", 10, false, [&](fs::path) {
    testing::write_file(dir / "lib/new.jar", "y");
    return ok();
  });
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().text() == "probe library inventory descriptor changed" ||
              raced.error().text().ends_with("changed while its JPS manifest was fingerprinted"))
      << raced.error().text();
}

TEST(HeadlessJpsDirectoryInventory, MalformedRecordBatchesAreRefused) {
  // One getdents64 record: inode, offset, length, type, then the name and its zero.
  const auto record = [](std::string name, std::uint16_t length) {
    // The zero fill supplies the inode, offset and type as well as the name's terminator. The
    // length sits at byte 16, after two 8-byte fields, and the name starts at 19.
    std::vector<std::uint8_t> bytes(length, 0);
    std::memcpy(bytes.data() + 16, &length, 2);
    // The copy is cut to the room in the record: 13 letters in a 32-byte record fill bytes 19 to
    // 31 and leave no terminating zero.
    std::memcpy(bytes.data() + 19, name.data(), std::min<std::size_t>(name.size(), length - 19u));
    return bytes;
  };
  namespace captured = input_capture::captured_directory;
  EXPECT_TRUE(captured::valid_record_batch(record("a.jar", 32)));
  EXPECT_FALSE(captured::valid_record_batch(record("a/b", 32)));                 // a slash
  EXPECT_FALSE(captured::valid_record_batch(record(std::string(13, 'n'), 32)));  // no terminating zero
  EXPECT_FALSE(captured::valid_record_batch(record("a.jar", 28)));               // not 8-aligned
  EXPECT_FALSE(captured::valid_record_batch(record("", 24)));                    // empty name
  auto beyond = record("a.jar", 32);
  beyond.resize(24);
  EXPECT_FALSE(captured::valid_record_batch(beyond));                                  // leaves the batch
  EXPECT_FALSE(captured::valid_record_batch(record(std::string(1'024, 'n'), 1'048)));  // 1,025 with its zero
  // 1,023 letters and the zero make 1,024 bytes, the longest name accepted. From byte 19 they end
  // at 1,043, which rounds up to the 8-aligned length of 1,048.
  EXPECT_TRUE(captured::valid_record_batch(record(std::string(1'023, 'n'), 1'048)));
}

TEST(HeadlessJpsDirectoryInventoryTree, CollectsBreadthFirstWithinDepthAndBudget) {
  testing::TempDir dir;
  const fs::path root = dir / "classes";
  fs::create_directories(root / "a/b");
  testing::write_file(root / "a/b/C.class", "c");
  testing::write_file(root / "top.txt", "t");
  fs::create_directory(dir / "elsewhere");
  testing::write_file(dir / "elsewhere/hidden.class", "h");
  fs::create_directory_symlink(dir / "elsewhere", root / "link");

  directory_inventory::tree::TreeBudget budget;
  auto all = directory_inventory::tree::collect_tree(root, "class directory", UINT64_MAX, budget);
  ASSERT_TRUE(all) << all.error().text();
  auto names = names_of(*all, root);
  EXPECT_EQ(names.front(), ".");
  std::sort(names.begin(), names.end());
  // The link is listed as an entry but not entered, so hidden.class is absent.
  EXPECT_EQ(names, (std::vector<std::string>{".", "a", "a/b", "a/b/C.class", "link", "top.txt"}));
  EXPECT_EQ(budget.entries, 6u);

  // The walk adds to the budget it is given, so each call needs a fresh one to be judged by
  // itself.
  budget = {};
  auto shallow = directory_inventory::tree::collect_tree(root, "class directory", 1, budget);
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->size(), 4u);  // the root, a, link, top.txt
  budget = {};
  auto root_only = directory_inventory::tree::collect_tree(root, "class directory", 0, budget);
  ASSERT_TRUE(root_only);
  EXPECT_EQ(*root_only, std::vector<fs::path>{root});

  // Only two entries are left, while the walk to depth 1 needs four.
  budget = {directory_inventory::tree::BUDGET_MAX_ENTRIES - 2, 0};
  const auto over = directory_inventory::tree::collect_tree(root, "class directory", 1, budget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "JPS generation classpath manifest exceeds its safety bound");
}

TEST(HeadlessJpsPathRootIndex, RootsCollapseAndIntersectAboveOrBelow) {
  // "/a/b" disappears because "/a" covers it, and the repeated "/a" is kept once.
  const auto index = path_root_index::PathRootIndex::from({"/a/b", "/a", "/a", "/c"});
  EXPECT_EQ(index.roots(), (std::vector<fs::path>{"/a", "/c"}));
  // A path intersects when it lies below a root, equals one or lies above one, as "/" does.
  for (const char* yes : {"/a/b/c", "/", "/c", "/a"}) EXPECT_TRUE(index.intersects(yes)) << yes;
  // Whole components are compared: "/ab" begins with the letters of "/a" but is not beneath it.
  for (const char* no : {"/ab", "/b", "/c0"}) EXPECT_FALSE(index.intersects(no)) << no;
  EXPECT_FALSE(path_root_index::PathRootIndex::from({}).intersects("/"));
}

TEST(HeadlessJpsMetadataGraphBudget, AdmitsUpToItsLimitsAndNoMore) {
  metadata_graph_budget::GraphBudget text;
  // 33,554,431 and 1 add up to exactly 33,554,432 bytes, which is still admitted; one more byte is
  // not.
  ASSERT_TRUE(text.admit(33'554'431));
  ASSERT_TRUE(text.admit(1));
  const auto over = text.admit(1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "generation metadata graph exceeds its retained entry/text bound");
  // The refused call has changed neither counter.
  EXPECT_EQ(text.entries(), 2u);
  EXPECT_EQ(text.text_bytes(), 33'554'432u);

  metadata_graph_budget::GraphBudget entries;
  // An admission of zero bytes still counts as an entry, so this reaches the entry limit with no
  // text used.
  for (std::uint64_t i = 0; i < 250'000; ++i) ASSERT_TRUE(entries.admit(0));
  EXPECT_FALSE(entries.admit(0));
  EXPECT_EQ(entries.entries(), 250'000u);
}

}  // namespace
}  // namespace velmora::headless_jps
