/*
 * Tests reading the event ordinal from the head of a JPS fs_state file, and waiting until a given
 * ordinal has been written. The tests build small binary files with a chosen version and ordinal
 * and compare the result or the exact error text. A missing file reads as ordinal 0, while a link,
 * a wrong size or an unknown version is an error.
 */
#include "jps_state/fs_state_ordinal.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps::fs_state_ordinal {
namespace {

namespace fs = std::filesystem;

// Builds the header big-endian: 4 bytes of version, 8 of ordinal, then filler. head(3, 41) is 00
// 00 00 03, seven zero bytes, 29 hex and one 'x', 13 bytes in all.
std::string head(std::uint32_t version, std::uint64_t ordinal, std::size_t rest = 1) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((ordinal >> (8 * i)) & 0xFF));
  return out + std::string(rest, 'x');
}

class FsStateOrdinalTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Canonical because the reader refuses a path that changes when links are resolved, and the
  // temporary directory may lie behind one.
  fs::path root = fs::canonical(dir.path());
  fs::path state = root / "fs_state.dat";
};

TEST_F(FsStateOrdinalTest, ReadsTheOrdinalOrZeroWithoutAFile) {
  EXPECT_EQ(*read_fs_state_ordinal(state), (FsStateOrdinal{0, 1}));
  EXPECT_TRUE(wait_for_fs_ordinal(state, 0));
  testing::write_file(state, head(3, 41));
  EXPECT_EQ(*read_fs_state_ordinal(state), (FsStateOrdinal{41, 42}));
  // 2^63-2 is the highest ordinal accepted, since the next one, 2^63-1, still fits a signed 64-bit
  // value.
  testing::write_file(state, head(3, 9'223'372'036'854'775'806ull));
  EXPECT_EQ(read_fs_state_ordinal(state)->next_ordinal, 9'223'372'036'854'775'807ull);
}

TEST_F(FsStateOrdinalTest, RefusesWhatIsNotAnOrdinaryStateFile) {
  const std::string shown = state.string();
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The 12 header bytes alone are too short. The version is read as signed, so FFFFFFFF shows as
  // -1. Ordinal 2^63-1 has no successor in 63 bits, and a set top bit is out of range too.
  const std::vector<Case> cases = {
      {head(3, 1, 0), "JPS fs_state `" + shown + "` has an invalid size"},
      {head(2, 1), "JPS fs_state `" + shown + "` uses unsupported version 2"},
      {head(0xFFFFFFFFu, 1), "JPS fs_state `" + shown + "` uses unsupported version -1"},
      {head(3, 9'223'372'036'854'775'807ull), "JPS fs_state ordinal is outside the supported range"},
      {head(3, 0x8000000000000000ull), "JPS fs_state ordinal is outside the supported range"},
  };
  for (const auto& c : cases) {
    testing::write_file(state, c.bytes);
    EXPECT_EQ(read_fs_state_ordinal(state).error().text(), c.error);
  }
  testing::write_file(root / "real.dat", head(3, 5));
  // The link cannot be created while a file is at that path.
  fs::remove(state);
  fs::create_symlink(root / "real.dat", state);
  EXPECT_EQ(read_fs_state_ordinal(state).error().text(), "JPS fs_state `" + shown + "` is not a regular file");
  fs::create_directories(root / "sub");
  // The target is a valid state file, so the refusal is due to the ".." in the path.
  EXPECT_FALSE(read_fs_state_ordinal(root / "sub/../real.dat"));
  fs::create_directory_symlink(root, root / "linked");
  EXPECT_EQ(read_fs_state_ordinal(root / "linked/real.dat").error().text(),
            "JPS fs_state `" + (root / "linked/real.dat").string() + "` changes identity through canonicalization");
}

TEST_F(FsStateOrdinalTest, WaitTimesOutWithItsOwnMessage) {
  testing::write_file(state, head(3, 6));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_fs_ordinal(state, 7).error().text(),
            "JPS completed but fs_state `" + state.string() + "` did not persist ordinal 7");
  // The file stays at 6, so the wait for 7 polls for at least three seconds before it gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(wait_for_fs_ordinal(state, 6));
}

}  // namespace
}  // namespace velmora::headless_jps::fs_state_ordinal
