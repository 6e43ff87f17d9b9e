// sqlcmd runs through the fake sqlcmd (tests/helpers/fake_sqlcmd.cpp), which knows the three
// queries byte for byte and answers as FOR JSON reaches the real client: the argument order, the
// password only in SQLCMDPASSWORD, the TLS policy's bound target checked around each run, the
// three-attempt payload reading, the redacted failure, and the access probe's one-row answer.

#include "database/generator/sqlcmd.hpp"
#include "database/generator/snapshot_loading.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "digest/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::database::generator {
namespace {

namespace fs = std::filesystem;
using local_sql_server_tls::LocalSqlServerTargetIdentity;

// An inspector of the test's own: answers its current identity (or fails) and counts the calls.
class CountingInspector final : public local_sql_server_tls::LocalSqlServerTargetInspector {
 public:
  // Mutable because inspect() is const; the count goes up even for a call that fails, so a test
  // can tell how often the collector asked, whatever it was told.
  mutable int calls = 0;
  // Must hold at least one entry if inspect() is expected to succeed: with an empty list size() -
  // 1 wraps to the largest value, at(0) is asked for and throws. A test that leaves it empty
  // therefore also fails loudly when the inspector is called against expectation.
  mutable std::vector<LocalSqlServerTargetIdentity> answers;  // one per call, the last repeated
  bool fail = false;
  Result<LocalSqlServerTargetIdentity> inspect(std::uint16_t, std::string_view) const override {
    const auto index = static_cast<std::size_t>(calls++);
    if (fail) return VelmoraError::message("docker is not here");
    // Clamps to the last entry: with one answer, calls 0 to 4 all read index 0; with three
    // answers, calls 0, 1 and 2 each get their own.
    return answers.at(std::min(index, answers.size() - 1));
  }
};

// The second part is database_identity. The swapped-target case reuses it and changes the first
// part alone, which shows that one differing part is enough to refuse.
const LocalSqlServerTargetIdentity kIdentity{std::string(64, 'a'), "12345678-1234-1234-1234-123456789abc"};

// A scenario folder: the fixture's answers, a mode, and the run log.
struct Sqlcmd {
  // Declared first because the log path and both environment overrides are built from it. Members
  // are destroyed in reverse order, so the overrides go before the folder they point into.
  testing::TempDir tmp;
  // The path is only named here; nothing creates the file until a run is logged, so a missing file
  // means that no run took place.
  fs::path log = tmp / "log";
  testing::ScopedEnv scenario{"FAKE_SQLCMD_SCENARIO", (tmp / "scenario").c_str()};
  testing::ScopedEnv logged{"FAKE_SQLCMD_LOG", log.c_str()};

  // The fixture answers are copied rather than used in place, so a test can overwrite one of them,
  // as the empty-table case does with tables.json, without changing the shared fixture for the
  // others.
  explicit Sqlcmd(std::string_view mode = "normal") {
    // Has to come before the copies, since copy_file does not create the target's parent folder.
    fs::create_directories(tmp / "scenario");
    for (const char* name : {"tables.json", "foreign_keys.json", "probe.json"}) {
      fs::copy_file(testing::fixture_dir() / "database/sqlcmd/live" / name, tmp / "scenario" / name);
    }
    testing::write_file(tmp / "scenario/mode", mode);
  }
  // Replaces the copied probe answer; call it before the run that should read it.
  void answer_probe(std::string_view json) const { testing::write_file(tmp / "scenario/probe.json", json); }

  // Each run's arguments and the password line.
  std::vector<std::vector<std::string>> runs() const {
    // The log is read as tab-separated lines: one tagged "argv" with a run's arguments, then one
    // whose second field describes the password that run saw. Each line is expected to end in a
    // newline.
    std::vector<std::vector<std::string>> out;
    // Refusals that come before sqlcmd is started end here, and the caller sees zero runs.
    if (!fs::exists(log)) return out;
    std::string text = testing::read_file(log);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      std::vector<std::string> fields;
      std::size_t from = 0;
      // Each tab closes one field; what follows the last tab is pushed after the loop. A line
      // without tabs still gives one field, so front() below has something to read.
      for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
        fields.push_back(line.substr(from, tab - from));
      }
      fields.push_back(line.substr(from));
      if (fields.front() == "argv") {
        // Leaves out the "argv" tag, so index 0 is the first real argument.
        out.push_back({fields.begin() + 1, fields.end()});
      } else {
        // Joins the password entry to the run read last, so its argv line has to come first. That
        // entry is then the run's back(), and the last real argument sits one place before it.
        out.back().push_back("password=" + fields.at(1));
      }
    }
    return out;
  }
};

// The log keeps a run on one line, so a line break inside a query shows up there as a backslash
// and an n. Expected queries go through the same change: "a", line break, "b" becomes the four
// characters a\nb.
std::string escaped(std::string_view query) {
  std::string out;
  for (const char c : query) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Host, port and database are given apart from the URL, so a case can take the host away while the
// URL still names one; the refusal that follows shows that the target is taken from these fields.
// The defaults give the server "db,1500" and the database "pc".
DatabaseRuntime runtime(std::string_view url, std::optional<std::string> host = "db",
                        std::optional<std::uint16_t> port = 1500, std::string database = "pc") {
  return {.run_configuration = "Server",
          .environment = "dev",
          .db_type = "sqlserver",
          .connection_source = std::string(url),
          .database_name = std::move(database),
          .server_host = std::move(host),
          .server_port = port};
}

// Leaves unset whatever the caller passes as nullopt, so each case states its own mix of user,
// password and trusted connection. The path leads to the fake client, not to one found on the
// machine.
CleanupSqlGeneratorRequest login(std::optional<std::string> user, std::optional<std::string> password,
                                 bool trusted = false) {
  CleanupSqlGeneratorRequest request;
  request.sqlcmd_path = testing::helper_path("fake_sqlcmd");
  request.sql_user = std::move(user);
  request.sql_password = std::move(password);
  request.trusted_connection = trusted;
  return request;
}

// Encrypts and does not ask to trust the server certificate, so collecting through it needs
// neither -C nor the inspector.
constexpr std::string_view kVerifyUrl = "jdbc:sqlserver://db:1500;databaseName=pc;encrypt=true";

TEST(LiveSchemaSnapshot, ReadsTheSplitRowsWithThePasswordOnlyInTheChildsEnvironment) {
  Sqlcmd sqlcmd;
  // Set in the parent process so that a leak would show: the first collection must replace it with
  // the request's password, and the trusted one must remove it.
  testing::ScopedEnv engine_password("SQLCMDPASSWORD", "the engine's own");
  // Has no answers, so a call would throw as well as raise the count checked below.
  CountingInspector inspector;
  // The spaces around and inside the password are deliberate: the digest compared below is that of
  // the exact text, so trimming it on the way to the child would fail the test.
  const auto snapshot = collect_snapshot_with_sqlcmd(login("sa", " p w "), runtime(kVerifyUrl), inspector);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  // Not normalized, unlike in the loader test, since this function is expected to keep the rows in
  // the order in which they came.
  const auto expected = parse_snapshot(testing::read_file(testing::fixture_dir() / "database/schema_snapshot.json"));
  EXPECT_EQ(*snapshot, expected.value()) << "rows in the order sqlcmd returned them";
  EXPECT_EQ(inspector.calls, 0) << "a verified certificate needs no inspection";

  // Shared by both runs, which differ in the query text alone. Arguments are compared by position,
  // so changing the order in the builder means changing it here and in the tests that index into a
  // run.
  const std::vector<std::string> head = {"-N", "-S", "db,1500", "-d", "pc", "-h", "-1", "-W", "-w", "65535", "-y", "0",
                                         "-Q"};
  // The fake logs a digest in place of the password, so the expected side is hashed too.
  const std::string password_line = "password=" + digest::sha256_hex(" p w ");
  auto tables = head;
  tables.insert(tables.end(), {escaped(kSnapshotTableQuery), "-U", "sa", password_line});
  auto keys = head;
  keys.insert(keys.end(), {escaped(kSnapshotForeignKeyQuery), "-U", "sa", password_line});
  // Comparing the whole list fixes the order, tables before foreign keys, and would also show the
  // password if it turned up as an argument.
  EXPECT_EQ(sqlcmd.runs(), (std::vector<std::vector<std::string>>{tables, keys}));

  // Trusted: -E, and the engine's own SQLCMDPASSWORD never reaches the child. No port: the bare host.
  Sqlcmd trusted;
  ASSERT_TRUE(collect_snapshot_with_sqlcmd(login(std::nullopt, std::nullopt, true),
                                           runtime(kVerifyUrl, "db", std::nullopt), inspector));
  // This second scenario has a log of its own, so the two runs of the first one are not counted
  // here.
  const auto runs = trusted.runs();
  ASSERT_EQ(runs.size(), 2u);
  // Index 2 follows -N and -S. With no port there is no comma either: "db", where the first half
  // expected "db,1500".
  EXPECT_EQ(runs[0][2], "db");
  // Second from the end, because runs() puts the password entry after the real arguments.
  EXPECT_EQ(runs[0][runs[0].size() - 2], "-E");
  EXPECT_EQ(runs[0].back(), "password=absent");
}

// Without --fk-snapshot the loader collects live: its source names the host alone (never the port),
// the rows come normalized, and an empty table answer is a warning, the foreign keys still asked.
TEST(LiveSchemaSnapshot, TheLoaderCollectsNormalizesAndWarnsOfNoTables) {
  Sqlcmd sqlcmd;
  // The loader takes no inspector from the caller, so the test uses the URL whose certificate is
  // verified and which needs none.
  const auto loaded = load_or_collect_snapshot(login("sa", "pw"), runtime(kVerifyUrl));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->source, "sqlcmd:db:pc");
  EXPECT_TRUE(loaded->warnings.empty());
  const auto expected = parse_snapshot(testing::read_file(testing::fixture_dir() / "database/schema_snapshot.json"));
  // The raw collection is compared with the fixture as parsed; the loader's result has to equal
  // its normalized form.
  EXPECT_EQ(loaded->snapshot(), normalize_snapshot(expected.value()));

  Sqlcmd empty;
  // Empties the table answer alone; the foreign-key answer stays as copied, so the second query
  // still has rows to return.
  testing::write_file(empty.tmp / "scenario/tables.json", "[]");
  const auto none = load_or_collect_snapshot(login("sa", "pw"), runtime(kVerifyUrl));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->snapshot().tables.empty());
  EXPECT_EQ(none->warnings, std::vector<std::string>{"live schema snapshot returned no tables"});
  EXPECT_EQ(empty.runs().size(), 2u);
}

TEST(LiveSchemaSnapshot, ABoundLocalTargetIsTrustedAndCheckedAroundEveryRun) {
  Sqlcmd sqlcmd;
  CountingInspector inspector;
  // One answer repeated for each call, so each check finds the identity seen at binding time.
  inspector.answers = {kIdentity};
  const std::string url = "jdbc:sqlserver://localhost;databaseName=pc;encrypt=true;trustServerCertificate=true";
  ASSERT_TRUE(collect_snapshot_with_sqlcmd(login("sa", "pw"), runtime(url, "localhost", std::nullopt), inspector));
  EXPECT_EQ(inspector.calls, 5) << "the binding, then before and after each of the two runs";
  const auto runs = sqlcmd.runs();
  ASSERT_EQ(runs.size(), 2u);
  // -C, which makes the client accept the server's certificate unchecked, appears between -N and
  // -S. The run through the verified URL has no such argument.
  EXPECT_EQ((std::vector<std::string>(runs[0].begin(), runs[0].begin() + 3)),
            (std::vector<std::string>{"-N", "-C", "-S"}));

  // The target changed while the first query ran: the answer is dropped for the revalidation's error.
  Sqlcmd changed;
  CountingInspector swapped;
  // By call: the first binds the target, the second checks it before the first query, and the
  // third, after that query, returns the changed identity.
  swapped.answers = {kIdentity, kIdentity, {std::string(64, 'b'), kIdentity.database_identity}};
  // Although the fake answered the table query normally, the collected rows must not come back: a
  // changed target outweighs a successful run.
  const auto refused = collect_snapshot_with_sqlcmd(login("sa", "pw"), runtime(url, "localhost", std::nullopt), swapped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "live schema collection local Docker container or database identity changed immediately after SQL "
            "execution");
  EXPECT_EQ(changed.runs().size(), 1u) << "the foreign-key query never ran";
}

TEST(LiveSchemaSnapshot, RefusalsAndFailures) {
  const std::string no_user =
      "live snapshot generation requires either trusted connection auth or SQL user/password auth from "
      "database-config.xml or runtime overrides";
  const std::string no_password =
      "live snapshot generation requires a SQL password when SQL user authentication is selected";
  // The run count tells where a case stopped: 0 means it was refused before sqlcmd was started, 1
  // means the table query ran and its outcome ended the collection.
  struct Case {
    std::string mode;
    CleanupSqlGeneratorRequest request;
    DatabaseRuntime runtime;
    std::string error;
    std::size_t runs;
  };
  // A database name or password made of spaces counts as missing, although " p w " above is passed
  // on untouched. In the "fail" case the user name is the beginning of the password: replacing
  // "sa_user" first would leave "-secret" readable, so the single <redacted> shows that the
  // password is matched as a whole.
  const std::vector<Case> cases = {
      {"normal", login("sa", "pw"), runtime(kVerifyUrl, std::nullopt),
       "database server could not be derived from runtime; pass --fk-snapshot or use a runtime with a SQL Server "
       "jdbc-url",
       0},
      {"normal", login("sa", "pw"), runtime(kVerifyUrl, "db", 1500, "   "),
       "database name could not be derived from runtime; pass --fk-snapshot for offline generation", 0},
      {"normal", login("sa", "pw"), runtime("jdbc:sqlserver://db;databaseName=pc"),
       "live schema collection requires encrypt=true (or strict) in the selected SQL Server JDBC target", 0},
      {"normal", login(std::nullopt, "pw"), runtime(kVerifyUrl), no_user, 0},
      {"normal", login("sa", "  "), runtime(kVerifyUrl), no_password, 0},
      {"fail", login("sa_user", "sa_user-secret"), runtime(kVerifyUrl),
       "command `" + testing::helper_path("fake_sqlcmd").string() +
           "` failed with status 1: Sqlcmd: Error: Login failed for user '<redacted>' (password '<redacted>').",
       1},
      {"blank", login("sa", "pw"), runtime(kVerifyUrl), "sqlcmd returned empty stdout for JSON snapshot query", 1},
      {"no_bracket", login("sa", "pw"), runtime(kVerifyUrl), "sqlcmd output did not contain a JSON payload", 1},
  };
  for (const auto& c : cases) {
    // A new scenario for each case, so the run count checked at the end belongs to that case
    // alone.
    Sqlcmd sqlcmd(c.mode);
    CountingInspector inspector;
    const auto result = collect_snapshot_with_sqlcmd(c.request, c.runtime, inspector);
    // Stops here on an unexpected success, since the next line reads error().
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(sqlcmd.runs().size(), c.runs) << c.error;
  }
  // A text line before the answer is read past.
  Sqlcmd prefix("prefix");
  CountingInspector inspector;
  EXPECT_TRUE(collect_snapshot_with_sqlcmd(login("sa", "pw"), runtime(kVerifyUrl), inspector));

  // Without credentials nothing runs, and a bound target is still checked after.
  Sqlcmd bound;
  // The prefix case used a verified URL and did not call this inspector, so its count still starts
  // from zero here.
  inspector.answers = {kIdentity};
  // Another loopback address and other spellings of true: "yes" for encrypt and "1" for
  // trustServerCertificate. Both must count, or the inspector would not be asked.
  const std::string url = "jdbc:sqlserver://127.0.0.2;databaseName=pc;encrypt=yes;trustServerCertificate=1";
  // The missing password stays the reported error, since the check that follows finds the same
  // identity and has nothing to add.
  EXPECT_EQ(collect_snapshot_with_sqlcmd(login("sa", ""), runtime(url, "127.0.0.2"), inspector).error().text(),
            no_password);
  // The binding, then before and after the first query: 1 + 2 = 3. The second query is not
  // reached, which would have made it 5.
  EXPECT_EQ(inspector.calls, 3);
}

TEST(SqlcmdPayload, ThreeAttemptsAndTheirMessages) {
  const std::string row = R"({"schema_name":"dbo","table_name":"pc_policy","object_id":3,"has_id":true})";
  struct Case {
    std::string text;
    std::string error;  // empty: one row read
  };
  // The first three inputs need one reading attempt each: plain JSON, JSON after a text line, and
  // JSON with line breaks inside a key and a value, which must join up again to table_name and
  // pc_policy. In "] and then [" both brackets are there, but the closing one comes first, so the
  // payload counts as incomplete.
  const std::vector<Case> cases = {
      {"[" + row + "]\n", ""},
      {"Changed database context to 'pc'.\n[" + row + "]", ""},
      {"[{\"schema_name\":\"dbo\",\"table_na\nme\":\"pc_pol\r\nicy\",\"object_id\":3,\"has_id\":true}]", ""},
      {" \r\n\t", "sqlcmd returned empty stdout for JSON snapshot query"},
      {"no rows", "sqlcmd output did not contain a JSON payload"},
      {"] and then [", "sqlcmd output did not contain a complete JSON payload"},
      {"[{\"schema_name\":\"dbo\"}]", "json error: missing field `table_name`"},
  };
  for (const auto& c : cases) {
    const auto rows = read_table_rows(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << c.text << ": " << rows.error().text();
      ASSERT_EQ(rows->size(), 1u);
      // For the broken-up input this proves that the line breaks were removed rather than turned
      // into spaces.
      EXPECT_EQ(rows->front().table_name, "pc_policy");
    } else {
      ASSERT_FALSE(rows) << c.text;
      // Compares the beginning only, so a message may go on with further detail after the expected
      // text.
      EXPECT_EQ(rows.error().text().substr(0, c.error.size()), c.error);
    }
  }
  // The password contains the user name. Were "sa" replaced first, "sa-pw" would end as
  // "<redacted>-pw"; the expected text needs the password handled before the user.
  EXPECT_EQ(redact_sqlcmd_output("user sa, password sa-pw, sa again", "sa", "sa-pw"),
            "user <redacted>, password <redacted>, <redacted> again");
  // An empty password must be left out of the search, since an empty text matches at every
  // position.
  EXPECT_EQ(redact_sqlcmd_output("nothing to hide", std::nullopt, ""), "nothing to hide");
}

TEST(SqlServerAccessProbe, OnlyOneRowHoldingOneIsAccess) {
  const std::string invalid = "database access check returned an invalid result";
  struct Case {
    std::string answer;
    std::string error;  // empty: success
  };
  // Access needs exactly one row whose value is 1. Further columns are ignored, a second row is
  // refused even when it also holds 1, and a missing column is a JSON error rather than an invalid
  // result.
  const std::vector<Case> cases = {
      {R"([{"velmora_database_access":1}])", ""},
      {R"([{"velmora_database_access":1,"extra":"x"}])", ""},
      {"[]", invalid},
      {R"([{"velmora_database_access":1},{"velmora_database_access":1}])", invalid},
      {R"([{"velmora_database_access":0}])", invalid},
      {R"([{"other":1}])", "json error: missing field `velmora_database_access`"},
  };
  for (const auto& c : cases) {
    Sqlcmd sqlcmd;
    sqlcmd.answer_probe(c.answer);
    CountingInspector inspector;
    SqlServerAccessProbeRequest probe{testing::helper_path("fake_sqlcmd"), "sa", "pw", false};
    const auto status = check_sql_server_access(probe, runtime(kVerifyUrl, " db ", 1500), inspector);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.answer << ": " << status.error().text();
    } else {
      ASSERT_FALSE(status) << c.answer;
      EXPECT_EQ(status.error().text().substr(0, c.error.size()), c.error);
    }
    const auto runs = sqlcmd.runs();
    // One run even when the answer is refused: the probe does not ask again.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][2], "db,1500") << "the host trimmed";
    // Index 13 is the query, after the twelve arguments from -N to the 0 of -y and then -Q. It is
    // compared without escaped(), so the probe query has to stay on one line.
    EXPECT_EQ(runs[0][13], std::string(kAccessProbeQuery));
  }
  CountingInspector inspector;
  // No client path and no credentials, so the three refusals below depend on the runtime alone.
  const SqlServerAccessProbeRequest trusted{std::nullopt, std::nullopt, std::nullopt, true};
  EXPECT_EQ(check_sql_server_access(trusted, runtime(kVerifyUrl, "  "), inspector).error().text(),
            "database server could not be derived from the selected runtime");
  EXPECT_EQ(check_sql_server_access(trusted, runtime(kVerifyUrl, "db", 1, " "), inspector).error().text(),
            "database name could not be derived from the selected runtime");
  // "optional" is a value the driver knows, but it does not insist on encryption, so it is refused
  // like a missing setting.
  EXPECT_EQ(check_sql_server_access(trusted, runtime("jdbc:sqlserver://db;encrypt=optional"), inspector).error().text(),
            "database access check requires encrypt=true (or strict) in the selected SQL Server JDBC target");
}

}  // namespace
}  // namespace velmora::database::generator
