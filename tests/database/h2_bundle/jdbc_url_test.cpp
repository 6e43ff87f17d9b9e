/*
 * Turns configured JDBC URLs and store paths into the URL used to open H2 and compares the result
 * as text. Both tests are case tables run through url_of, which folds a URL or an error into one
 * string. The first table varies the options and asks for each URL twice, read-only and for
 * writing; the second fixes the options and varies the store path and suffix.
 */
#include "database/h2_bundle/jdbc_url.hpp"

#include <string>
#include <vector>

namespace velmora::database::h2_bundle {
namespace {

// The default path and suffix leave /p/db once the suffix is cut off, which is the base that the
// first test expects.
std::string url_of(std::string configured, bool read_only, std::string path = "/p/db.mv.db",
                   std::string suffix = ".mv.db") {
  database_restore::SupportedH2Database database;
  database.jdbc_url = std::move(configured);
  database.target.path = std::move(path);
  database.target.storage_suffix = std::move(suffix);
  auto url = h2_file_jdbc_url(database, read_only);
  // The prefix keeps an error text from passing for a URL in the comparisons.
  return url ? *url : "error: " + url.error().text();
}

TEST(H2FileJdbcUrl, OptionsKeptRenderedAndRefused) {
  struct Case {
    std::string configured;
    std::string read_only;
    std::string write;
  };
  const std::string base = "jdbc:h2:file:/p/db";
  const std::string refused = "error: H2 Apply refuses a database configured for read-only access";
  // Expected options stand in alphabetical order with upper-case names. IFEXISTS=TRUE is present
  // even where the configured URL says false, and MODE is dropped. A NON_KEYWORDS list goes as a
  // whole when an entry is empty or holds a hyphen, while the blank in "VALUE, KEY" survives.
  const std::vector<Case> cases = {
      {base + ";ifexists=false;database_to_upper=False;MODE=MSSQLServer",
       base + ";ACCESS_MODE_DATA=r;DATABASE_TO_UPPER=FALSE;IFEXISTS=TRUE",
       base + ";DATABASE_TO_UPPER=FALSE;IFEXISTS=TRUE"},
      {base, base + ";ACCESS_MODE_DATA=r;IFEXISTS=TRUE", base + ";IFEXISTS=TRUE"},
      {base + "; access_mode_data = R ", base + ";ACCESS_MODE_DATA=r;IFEXISTS=TRUE", refused},
      {base + ";ACCESS_MODE_DATA=rw", base + ";ACCESS_MODE_DATA=r;IFEXISTS=TRUE", base + ";IFEXISTS=TRUE"},
      {base + ";NON_KEYWORDS=VALUE, KEY", base + ";ACCESS_MODE_DATA=r;IFEXISTS=TRUE;NON_KEYWORDS=VALUE, KEY",
       base + ";IFEXISTS=TRUE;NON_KEYWORDS=VALUE, KEY"},
      {base + ";NON_KEYWORDS=VALUE,KEY-WORD", base + ";ACCESS_MODE_DATA=r;IFEXISTS=TRUE", base + ";IFEXISTS=TRUE"},
      {base + ";NON_KEYWORDS=VALUE,,KEY", base + ";ACCESS_MODE_DATA=r;IFEXISTS=TRUE", base + ";IFEXISTS=TRUE"},
      {base + ";NON_KEYWORDS=", base + ";ACCESS_MODE_DATA=r;IFEXISTS=TRUE", base + ";IFEXISTS=TRUE"},
      // A later occurrence wins; values other than true and false, and parts without "=", are dropped.
      {base + ";DATABASE_TO_UPPER=true;DATABASE_TO_UPPER=false;DATABASE_TO_LOWER=yes;TRACE;case_insensitive_"
              "identifiers=tRuE",
       base + ";ACCESS_MODE_DATA=r;CASE_INSENSITIVE_IDENTIFIERS=TRUE;DATABASE_TO_UPPER=FALSE;IFEXISTS=TRUE",
       base + ";CASE_INSENSITIVE_IDENTIFIERS=TRUE;DATABASE_TO_UPPER=FALSE;IFEXISTS=TRUE"},
      // The store file decides the path, whatever the configured URL names.
      {"jdbc:h2:file:./elsewhere;INIT=RUNSCRIPT FROM 'x.sql'", base + ";ACCESS_MODE_DATA=r;IFEXISTS=TRUE",
       base + ";IFEXISTS=TRUE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_of(c.configured, true), c.read_only) << c.configured;
    EXPECT_EQ(url_of(c.configured, false), c.write) << c.configured;
  }
}

TEST(H2FileJdbcUrl, StorePathsAUrlCannotCarry) {
  struct Case {
    std::string path;
    std::string suffix;
    std::string result;
  };
  // U+0085, written as the bytes C2 85, is valid UTF-8 but still a control character, so its error
  // differs from that of the lone FF byte. Its literal is split because a following b would be
  // read as one more hex digit. A path must end in the given suffix, and blanks and accents pass
  // through unescaped.
  const std::vector<Case> cases = {
      {"/p/a;b.mv.db", ".mv.db", "error: H2 database path contains unsupported JDBC characters"},
      {"/p/a\tb.mv.db", ".mv.db", "error: H2 database path contains unsupported JDBC characters"},
      {"/p/a\xc2\x85"
       "b.mv.db",
       ".mv.db", "error: H2 database path contains unsupported JDBC characters"},
      {"/p/a\xff.mv.db", ".mv.db", "error: H2 database path must be valid UTF-8"},
      {"/p/db.h2.db", ".mv.db", "error: H2 database file format is invalid"},
      {"/p/old.h2.db", ".h2.db", "jdbc:h2:file:/p/old;ACCESS_MODE_DATA=r;IFEXISTS=TRUE"},
      {"/p/with blank é.mv.db", ".mv.db", "jdbc:h2:file:/p/with blank é;ACCESS_MODE_DATA=r;IFEXISTS=TRUE"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_of("jdbc:h2:file:x", true, c.path, c.suffix), c.result) << c.path;
}

}  // namespace
}  // namespace velmora::database::h2_bundle
