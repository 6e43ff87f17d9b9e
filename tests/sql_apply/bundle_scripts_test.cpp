/*
 * Covers the way a folder of SQL scripts becomes an ordered, hashed list, from small text rules up
 * to whole folders. Comparison, number parsing and the text scans are tested as plain functions;
 * prepare_sql_scripts then reads a real temporary folder, applying the file and size rules and
 * refusing with a message. The last step checks the resulting names against the known list of a
 * bundle, where order counts and gaps are allowed.
 */
#include "sql_apply/bundle_scripts.hpp"
#include "support/outcome_text.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "digest/sha256.hpp"
#include "support/temp_dir.hpp"

namespace velmora::sql_apply {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

using testing::outcome_text;

TEST(BundleRunOrder, NumbersFirstThenNamesIgnoringCase) {
  struct Case {
    std::string a, b;
    int expected;  // sign of compare(a, b)
  };
  // Numbers are compared as numbers, so 2 comes before 10 although the character 2 sorts after 1.
  // Letter case is ignored, or C would come before b. 4294967296 doesn't fit in 32 bits and counts
  // as no number, so that pair is decided by the names, where 4 sorts before 5.
  for (const auto& c : std::vector<Case>{{"2. x.sql", "10. a.sql", -1},
                                         {"1. b.sql", "1. C.sql", -1},
                                         {"007. a.sql", "7. a.sql", -1},  // equal numbers: byte order of names
                                         {"a.sql", "1. a.sql", 1},        // no number: names compared
                                         {"1. a.sql", "1. a.sql.bak", -1},
                                         {"4294967296. a.sql", "5. a.sql", -1}}) {
    const auto order = compare_script_paths(fs::path("/d") / c.a, fs::path("/d") / c.b);
    const int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(leading_number("007x"), 7u);
  EXPECT_EQ(leading_number("4294967295"), 4294967295u);
  EXPECT_EQ(leading_number("4294967296"), std::nullopt);
  EXPECT_EQ(leading_number("x1"), std::nullopt);
  EXPECT_EQ(script_file_name("/"), "");
}

TEST(BundleScriptText, PlaceholdersAndSqlcmdClientCommands) {
  EXPECT_EQ(find_placeholder("USE <DATABASE_NAME>;"), "<DATABASE_NAME>");
  // None of these is a placeholder: they have lower case, a leading digit, a space or a hyphen
  // between the brackets.
  for (const char* clean : {"<environment>", "<1ABC>", "< ABC>", "a < B AND c > d", "<A-B>"}) {
    EXPECT_EQ(find_placeholder(clean), std::nullopt) << clean;
  }
  struct Case {
    std::string text;
    std::optional<std::size_t> line;
  };
  // Lines count from 1. A colon command or double exclamation mark matters when it is the first
  // thing on a line after blanks, so the one inside quotes passes; $( is refused even within a
  // string, since sqlcmd expands variables there.
  for (const auto& c : std::vector<Case>{{"SELECT 1;\nGO\n", std::nullopt},
                                         {"SELECT ':!!' AS x;\n", std::nullopt},
                                         {"SELECT 1;\n  :!! rm -rf ~\n", 2},
                                         {"\t!!whoami\n", 1},
                                         {"GO\n:r other.sql", 2},
                                         {"PRINT '$(SECRET)'", 1},
                                         {"a\r\n :setvar X 1\r\n", 2}}) {
    EXPECT_EQ(find_sqlcmd_client_command_line(c.text), c.line) << c.text;
  }
}

// GoogleTest builds a new fixture for each test, so no test sees another's scripts. tmp must stay
// declared before dir, whose initializer uses it.
class PrepareScripts : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp / "mini_scripts";
  void SetUp() override { fs::create_directories(dir); }
  std::string prepared() { return outcome_text(prepare_sql_scripts(dir)); }
};

TEST_F(PrepareScripts, ReadsHashesAndOrders) {
  // Script 2 is written first, so the expected order can't simply be the order of writing.
  write_file(dir / "2. orphan_effdated_cleanup.sql", "DELETE 2;\n");
  write_file(dir / "1. policyperiod_cleanup.sql", "DELETE 1;\n");
  write_file(dir / "README", "not a script");
  write_file(dir / "notes.txt", "ignored");
  auto scripts = prepare_sql_scripts(dir);
  ASSERT_TRUE(scripts) << scripts.error().text();
  ASSERT_EQ(scripts->size(), 2u);
  EXPECT_EQ((*scripts)[0].file_name, "1. policyperiod_cleanup.sql");
  EXPECT_EQ((*scripts)[0].sha256, digest::sha256_hex("DELETE 1;\n"));
  EXPECT_EQ((*scripts)[0].size_bytes, 10u);
  EXPECT_EQ((*scripts)[1].content, "DELETE 2;\n");
  EXPECT_TRUE(validate_bundle_scripts(SqlApplyBundle::mini, *scripts));
  // A name that mini accepts is refused for nano: the known list belongs to the bundle.
  EXPECT_EQ(validate_bundle_scripts(SqlApplyBundle::nano, {scripts->data(), 1}).error().text(),
            "nano SQL bundle is not a non-empty ordered subset of known generated files");
}

TEST_F(PrepareScripts, RefusalsNameTheScript) {
  struct Case {
    std::string name;
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"1. a.sql", "USE <ENVIRONMENT>;", "SQL script `1. a.sql` contains unresolved placeholder <ENVIRONMENT>"},
      {"1. a.sql", std::string("\xff\xfe"), "SQL script `1. a.sql` must be valid UTF-8"},
      {"1. a.sql", "SELECT 1;\n:!! calc\n", "SQL script `1. a.sql` line 2 holds a sqlcmd client command or variable"},
      {"1. a.sql", std::string(kMaxScriptBytes + 1, 'x'),
       "SQL script `1. a.sql` is not a supported regular file or exceeds the size limit"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(dir / c.name, c.content);
    EXPECT_EQ(prepared(), c.expected) << c.expected;
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Exactly kMaxScriptBytes is still accepted, so the limit is inclusive.
  write_file(dir / "1. a.sql", std::string(kMaxScriptBytes, 'x'));
  EXPECT_EQ(prepared(), "ok");

  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_EQ(prepared(), "no SQL scripts found in " + dir.string());
  // The extension is matched without regard to case, and a folder with such a name is an error
  // rather than being skipped like README.
  fs::create_directory(dir / "3. dir.SQL");
  EXPECT_EQ(prepared(), "SQL script `3. dir.SQL` must be a regular non-symlink file");
  fs::remove(dir / "3. dir.SQL");
  write_file(tmp / "outside.sql", "SELECT 1;");
  fs::create_symlink(tmp / "outside.sql", dir / "1. policyperiod_cleanup.sql");
  EXPECT_EQ(prepared(), "SQL script `1. policyperiod_cleanup.sql` must be a regular non-symlink file");
  fs::remove(dir / "1. policyperiod_cleanup.sql");
  // Both names of a hard link look like a regular file, so it takes the link count, here 2, to
  // notice it.
  fs::create_hard_link(tmp / "outside.sql", dir / "1. policyperiod_cleanup.sql");
  EXPECT_EQ(prepared(), "SQL script `1. policyperiod_cleanup.sql` must not be hard-linked");
}

TEST_F(PrepareScripts, FolderChecksAndLimits) {
  EXPECT_EQ(outcome_text(prepare_sql_scripts(tmp / "missing")), "required file was not found: " + (tmp / "missing").string());
  // A link to a valid folder gets the same answer as a missing one.
  fs::create_directory_symlink(dir, tmp / "link");
  EXPECT_EQ(outcome_text(prepare_sql_scripts(tmp / "link")), "required file was not found: " + (tmp / "link").string());

  // 8 scripts of 16 MiB are the 128 MiB total exactly; one byte more is refused, naming 128.
  for (int i = 0; i < 8; ++i) write_file(dir / (std::to_string(i) + ".sql"), std::string(kMaxScriptBytes, 'x'));
  EXPECT_EQ(prepared(), "ok");
  write_file(dir / "9.sql", "x");
  EXPECT_EQ(prepared(), "SQL apply bundle exceeds the 128 MiB total limit");
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Numbers 0 to 512 make 513 files; being empty they add nothing to the byte total, so the count
  // is what is refused.
  for (int i = 0; i < 513; ++i) write_file(dir / (std::to_string(i) + ".sql"), "");
  EXPECT_EQ(prepared(), "SQL apply bundle exceeds the 512-script limit");
}

TEST(BundleNames, OrderedSubsetOfTheKnownList) {
  using Names = std::vector<std::string>;
  // Script 16 may follow script 0 directly, since a subset can leave names out.
  EXPECT_TRUE(script_names_are_ordered_subset(
      SqlApplyBundle::nano,
      Names{"0. COPY ALL ACCOUNTID most_popular_accounts.sql", "16. cleanup_index_rebuild_all_tables.sql"}));
  EXPECT_TRUE(script_names_are_ordered_subset(SqlApplyBundle::mini,
                                              Names{"1. policyperiod_cleanup.sql", "2. orphan_effdated_cleanup.sql"}));
  // Refused in turn: no names, reversed order, a repeated name, different letter case, and a name
  // that isn't in the mini list.
  for (const auto& names : std::vector<Names>{{},
                                              {"2. orphan_effdated_cleanup.sql", "1. policyperiod_cleanup.sql"},
                                              {"1. policyperiod_cleanup.sql", "1. policyperiod_cleanup.sql"},
                                              {"1. POLICYPERIOD_CLEANUP.SQL"},
                                              {"13. unused_jobgroup_cleanup.sql"}}) {
    EXPECT_FALSE(script_names_are_ordered_subset(SqlApplyBundle::mini, names)) << names.size();
  }
}

}  // namespace
}  // namespace velmora::sql_apply
