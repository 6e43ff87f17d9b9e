/*
 * Checks the helpers that read, limit and replace files below a root directory. A caller reads a
 * file, decides on a SettingsReplacement (write, remove or keep) and passes it on with the bytes
 * it read; a write or removal goes ahead only if the file still holds those bytes. Size limits and
 * privacy are looked up by path, while the bounded reader is given both as arguments. The
 * transaction ids and marker comments that tie a settings file to its stored state are tested here
 * as well.
 */
#include "lightweight_ide/settings_replacement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

TEST(LightweightIdeSettingsReplacement, PoliciesByFile) {
  struct Case {
    const char* path;
    std::uint64_t bound;
    bool is_private;
  };
  // The directory counts as well as the name: ui.lnf.xml may have 262144 bytes under options but
  // 524288 directly in cfg. A leading dot does not make a file private, as the last row shows.
  for (const auto& c : std::vector<Case>{
           {"/p/.idea/settings/.velmora-lightweight-ide-owner.json", 16384, true},
           {"/p/.idea/settings/.velmora-lightweight-ide-inspections.json", 4194304, true},
           {"/p/cfg/options/ui.lnf.xml", 262144, false},
           {"/p/cfg/options/editor.xml", 262144, false},
           {"/p/cfg/ui.lnf.xml", 524288, false},
           {"/p/.idea/inspectionProfiles/Project_Default.xml", 2097152, false},
           {"/p/cfg/.velmora-lightweight-ide.json", 524288, false},
       }) {
    auto policy = confined_file_policy(c.path);
    EXPECT_EQ(policy.max_bytes, c.bound) << c.path;
    EXPECT_EQ(policy.is_private, c.is_private) << c.path;
  }
}

TEST(LightweightIdeSettingsReplacement, TransactionIdsAndMarkers) {
  auto id = new_transaction_id().value();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(valid_transaction_id(id));
  // An id ties a marker to one transaction, so two calls must not return the same value.
  EXPECT_NE(id, new_transaction_id().value());
  EXPECT_TRUE(valid_transaction_id("0123456789ABCDEFabcdef0123456789"));
  // One digit too few, one too many, and the right length with a letter beyond f.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
    EXPECT_FALSE(valid_transaction_id(bad)) << bad;
  }
  EXPECT_EQ(transaction_marker(kTabLimitMarkerPrefix, id), "<!-- velmora:lightweight-ide:" + id + " -->");
  // The input is the inside of a comment, without its delimiters. The prefix occurs twice and
  // there is white space at both ends, yet the bare id must come back.
  EXPECT_EQ(
      marker_transaction_id(" velmora:lightweight-ide:velmora:lightweight-ide:" + id + "\n", kTabLimitMarkerPrefix),
      id);
  EXPECT_FALSE(marker_transaction_id(" a comment ", kTabLimitMarkerPrefix));
}

TEST(LightweightIdeSettingsReplacement, CandidatesAreBounded) {
  // 262144 bytes is the last size accepted and 262145 the first refused. The second argument is
  // only a label for the error text.
  EXPECT_TRUE(
      validate_replacement_candidate(SettingsReplacement::write(std::string(262144, 'x')), "ui.lnf.xml candidate"));
  EXPECT_EQ(error_of(validate_replacement_candidate(SettingsReplacement::write(std::string(262145, 'x')),
                                                    "ui.lnf.xml candidate")),
            "Lightweight IDE ui.lnf.xml candidate exceeds the 262144-byte safety limit");
  // A removal carries no content, so there is nothing to measure.
  EXPECT_TRUE(validate_replacement_candidate(SettingsReplacement::remove(), "x"));
}

TEST(LightweightIdeSettingsReplacement, CommitsOnlyOverTheBytesRead) {
  TempDir dir;
  // Resolves symbolic links in the temporary path, so that the root given to the confined calls
  // contains none.
  auto root = fs::canonical(dir.path());
  auto file = root / "cfg/options/ui.lnf.xml";
  write_file_creating_parents(file, "<application />\n");
  // The third argument is the text the caller believes is on disk, and the last is the verb used
  // in error messages.
  auto replaced = apply_confined_replacement(root, file, "<application />\n",
                                             SettingsReplacement::write("<application/>\n"), "updating");
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(read_file(file), "<application/>\n");

  // Somebody changed the file after it was read: it stays as they left it.
  write_file(file, "<application>Studio</application>\n");
  // The expected text is what the first replacement left, which is no longer there, so the write
  // is refused.
  EXPECT_FALSE(apply_confined_replacement(root, file, "<application/>\n", SettingsReplacement::write("x"), "updating"));
  EXPECT_EQ(read_file(file), "<application>Studio</application>\n");
  // nullopt says that no file was seen, which is no ground for removing one. The same nullopt
  // passes with keep() although the file exists, since keeping changes nothing.
  EXPECT_EQ(error_of(apply_confined_replacement(root, file, std::nullopt, SettingsReplacement::remove(), "removing")),
            fmt::format("Lightweight IDE expected `{}` before removing it", file.native()));
  EXPECT_TRUE(apply_confined_replacement(root, file, std::nullopt, SettingsReplacement::keep(), "keeping"));
  EXPECT_TRUE(apply_confined_replacement(root, file, "<application>Studio</application>\n",
                                         SettingsReplacement::remove(), "removing"));
  EXPECT_FALSE(fs::exists(file));

  // Creation never overwrites, and a private file is made 0600.
  auto pointer = root / ".idea/settings/.velmora-lightweight-ide-owner.json";
  // Without an expected text the call means create. Nothing has made .idea/settings under this
  // root, so the call has to create the parent directories as well.
  ASSERT_TRUE(atomic_compare_replace(root, pointer, "{}\n"));
  struct stat st {};
  ASSERT_EQ(::stat(pointer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(atomic_compare_replace(root, pointer, "{\"other\": 1}\n"));
  EXPECT_EQ(read_file(pointer), "{}\n");
}

TEST(LightweightIdeSettingsReplacement, BoundedReads) {
  TempDir dir;
  auto root = fs::canonical(dir.path());
  write_file(root / "exact", std::string(64, 'a'));
  // The limit is inclusive: 64 bytes pass with a limit of 64 and fail with 63.
  EXPECT_EQ(read_optional_bounded_confined_file(root, root / "exact", 64, false, "ui.lnf.xml").value(),
            std::string(64, 'a'));
  EXPECT_FALSE(read_optional_bounded_confined_file(root, root / "exact", 63, false, "ui.lnf.xml"));
  // Absence is a success that holds nullopt, so callers can tell it from a failed read.
  EXPECT_EQ(read_optional_bounded_confined_file(root, root / "absent", 64, false, "ui.lnf.xml").value(), std::nullopt);
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and nothing follows it here, so the text
  // is invalid although it fits the limit.
  write_file(root / "latin1", "caf\xe9");
  EXPECT_EQ(error_of(read_optional_bounded_confined_file(root, root / "latin1", 64, false, "ui.lnf.xml")),
            fmt::format("Lightweight IDE ui.lnf.xml `{}/latin1` is not UTF-8", root.native()));
  // Owner-only files must be 0600.
  EXPECT_FALSE(read_optional_bounded_confined_file(root, root / "exact", 64, true, "profile ownership pointer"));
}

}  // namespace
}  // namespace velmora::lightweight_ide
