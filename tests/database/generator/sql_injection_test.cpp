// Hostile names and values in every role through every generator: each either fails with the
// guard's message naming its role, or its script, once each quoted form of the value (inside a
// bracketed name, inside a literal, inside a comment line) is replaced by a plain token, equals
// byte for byte the script made with that token: the value adds no statement and changes none.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/generator/cleanup_project.hpp"
#include "database/generator/external_artifact.hpp"
#include "database/generator/index_maintenance_script.hpp"
#include "database/generator/most_popular_accounts.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/orphan_effdated.hpp"
#include "database/generator/orphan_retireable.hpp"
#include "database/generator/retention_generator.hpp"
#include "database/generator/script_checks.hpp"
#include "database/generator/snapshot_loading.hpp"
#include "database/generator/unactive_account.hpp"
#include "database/generator/unused_contact.hpp"
#include "database/generator/unused_guarded.hpp"
#include "database/generator/unused_id.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::database::generator;
using velmora::testing::CleanupProject;
using velmora::testing::read_file;

namespace {

// Runs each generator with hostile text placed in one role at a time and compares the result with
// a run on a harmless token. A role edits the project files, the snapshot, the rules text or the
// request; the edited inputs are written to a temporary project, and the generator's output file
// is read back. The hostile script then has its quoted occurrences of the value swapped for the
// token and must match the token's script exactly. A refusal is accepted too, if its message names
// the role.
const std::vector<std::string> kHostile = {"x]; DROP TABLE pc_policy; --",
                                           "x'; DROP TABLE pc_policy; --",
                                           "*/",
                                           "x\r\n:!! id",
                                           "$(SQLCMDPASSWORD)",
                                           "x\u2028:!! id",
                                           std::string("x\0y", 3)};

// A plain token that sorts against the fixture's names as the hostile value does.
std::string token_for(const std::string& value) { return value[0] == 'x' ? "xtoken" : "0token"; }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty needle matches at every position, so the loop would go on inserting text without end.
  if (from.empty()) return;
  // The position moves past the inserted text, so a replacement is not searched again.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// Replaces the quoted forms of `value` segment by segment: in a bracketed name its "]"-doubled
// form, in a literal its quote-doubled (and bracketed-in-literal) forms, in a comment the value.
std::string neutralised(const std::string& script, const std::string& value, const std::string& token) {
  std::string out;
  std::size_t i = 0;
  // Rewrites one segment apart from the rest of the script. The forms are tried in order, with the
  // more heavily escaped one first, so that a shorter form cannot consume part of it.
  const auto flush = [&](std::size_t from, std::size_t to, const std::vector<std::string>& forms) {
    std::string piece = script.substr(from, to - from);
    for (const auto& form : forms) replace_all(piece, form, token);
    out += piece;
  };
  while (i < script.size()) {
    const char c = script[i];
    if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      // The last line may lack a newline; find then returns npos, and min turns that into the
      // script's length.
      const std::size_t end = std::min(script.find('\n', i), script.size());
      flush(i, end, {bracket_escaped(value), value});  // a comment line cannot end early: the guard sees to it
      i = end;
    } else if (c == '[' || c == '\'') {
      const char close = c == '[' ? ']' : '\'';
      std::size_t j = i + 1;
      // Stops at a closing character that is not doubled. In [a]]b] the pair after a is stepped
      // over as one escaped bracket, and the scan ends at the last one. A step of two is taken
      // only when the second character exists, so j cannot pass the end of the script.
      while (j < script.size() && !(script[j] == close && (j + 1 >= script.size() || script[j + 1] != close))) {
        j += script[j] == close ? 2 : 1;
      }
      out += c;
      if (c == '[') {
        flush(i + 1, j, {bracket_escaped(value)});
      } else {
        // A bracketed name inside a literal is escaped twice, first for the brackets and then for
        // the quotes. A plain value in a literal has only its quotes doubled.
        flush(i + 1, j, {quote_escaped(bracket_escaped(value)), quote_escaped(value)});
      }
      // An unterminated segment runs to the end of the script, and no closing character is made up
      // for it.
      if (j < script.size()) out += close;
      i = j + 1;
    } else {
      // Text outside quotes and comments is copied unchanged, so a value that leaked there stays
      // visible and makes the comparison fail.
      out += c;
      ++i;
    }
  }
  return out;
}

std::string toml_string(const std::string& value) {
  std::string out = "\"";
  // Bytes are read as unsigned; as signed values, the UTF-8 bytes of U+2028 would be negative and
  // pass for control characters.
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Control characters are written as numeric references because an XML parser turns a raw line
// break in an attribute into a space, while &#13; and &#10; survive as they are.
std::string xml_attribute(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '\'')
      out += "&apos;";
    else if (c < 0x20)
      out += fmt::format("&#{};", static_cast<int>(c));
    else
      out += static_cast<char>(c);
  }
  return out;
}

// What a generator's script is made of, for the roles to put the value into.
struct Subject {
  std::string table;         // a table renamed to the value
  // For pc_policyline and the token xtoken the new name is xtoken_pc_policyline. Without this
  // suffix the generator would not find the table it looks for by logical name.
  bool keep_logical = false;  // renamed to value + "_" + table, so a logical-name lookup still finds it
  std::string column_table;  // a key column renamed to the value
  // Matched together with column_table against the child side of the foreign keys; the parent
  // column keeps its name.
  std::string column;
  std::vector<std::string> moved;  // tables moved into the value as schema
};

// One place where outside text can enter a script. The role's function changes its arguments in
// place and has to run before they are written to disk.
struct Role {
  std::string name;
  // One match is enough: the same value may be stopped by the check on names or by the check on
  // placeholders, and each words its refusal in its own way.
  std::vector<std::string> messages;  // what the refusal names
  bool xml = false;                   // NUL cannot be written in XML
  std::function<void(CleanupProject&, DatabaseSchemaSnapshot&, std::string& rules, CleanupSqlGeneratorRequest&,
                     const std::string&, const Subject&)>
      apply;
};

void rename_table(DatabaseSchemaSnapshot& s, const std::string& from, const std::string& to) {
  // The table rows and both ends of the keys must change together, or the keys would point at a
  // table that the snapshot no longer lists.
  for (auto& t : s.tables) {
    if (t.table_name == from) t.table_name = to;
  }
  for (auto& k : s.foreign_keys) {
    if (k.child_table == from) k.child_table = to;
    if (k.parent_table == from) k.parent_table = to;
  }
}

std::vector<Role> roles() {
  return {
      {"schema",
       {"schema name"},
       false,
       [](auto&, DatabaseSchemaSnapshot& s, auto&, auto&, const std::string& v, const Subject& subject) {
         const auto moved = [&](const std::string& table) {
           return std::find(subject.moved.begin(), subject.moved.end(), table) != subject.moved.end();
         };
         for (auto& t : s.tables) {
           if (moved(t.table_name)) t.schema_name = v;
         }
         // Each key carries its own copy of the schema for either end, so the two ends are tested
         // separately; a key between two moved tables changes on both sides.
         for (auto& k : s.foreign_keys) {
           if (moved(k.child_table)) k.child_schema = v;
           if (moved(k.parent_table)) k.parent_schema = v;
         }
       }},
      {"table",
       {"table name"},
       false,
       [](auto&, DatabaseSchemaSnapshot& s, auto&, auto&, const std::string& v, const Subject& subject) {
         rename_table(s, subject.table, subject.keep_logical ? v + "_" + subject.table : v);
       }},
      {"column",
       {"column name"},
       false,
       [](auto&, DatabaseSchemaSnapshot& s, auto&, auto&, const std::string& v, const Subject& subject) {
         for (auto& k : s.foreign_keys) {
           if (k.child_table == subject.column_table && k.child_column == subject.column) k.child_column = v;
         }
       }},
      {"constraint",
       {"constraint name"},
       false,
       [](auto&, DatabaseSchemaSnapshot& s, auto&, auto&, const std::string& v, const Subject&) {
         // All keys receive the same name, so whichever constraint a generator writes carries the
         // value.
         for (auto& k : s.foreign_keys) k.fk_name = v;
       }},
      {"entity name",
       {"entity name", "{{root_entity}}"},
       true,
       [](CleanupProject& p, auto&, auto&, auto&, const std::string& v, const Subject&) {
         // Replaces the root entity's metadata: only the entity name is hostile, while the table
         // name stays as it was so that the entity still maps to its snapshot table.
         p.put("modules/configuration/config/metadata/entity/PolicyPeriod.eti",
               "<entity entity=\"" + xml_attribute(v) +
                   "\" table=\"pc_policyperiod\"><column name=\"CreateTime\"/>"
                   "<foreignkey name=\"Policy\" fkentity=\"Policy\" columnName=\"PolicyID\"/></entity>\n");
       }},
      {"fragment name",
       {"fragment name"},
       false,
       [](auto&, auto&, std::string& rules, auto&, const std::string& v, const Subject&) {
         // Depends on this exact text in the fixture rules, since replace_all changes nothing when
         // it finds no match. The same holds for the two list roles below.
         replace_all(rules, "name = \"audit\"", "name = " + toml_string(v));
       }},
      {"handled table",
       {"handled table"},
       false,
       [](auto&, auto&, std::string& rules, auto&, const std::string& v, const Subject&) {
         // Appends the value after the last known entry, so the names already in the list keep
         // their effect.
         replace_all(rules, "\"PC_WORKFLOW\"]", "\"PC_WORKFLOW\", " + toml_string(v) + "]");
       }},
      {"protected table",
       {"protected table"},
       false,
       [](auto&, auto&, std::string& rules, auto&, const std::string& v, const Subject&) {
         replace_all(rules, "[\"pc_o'quote\"]", "[\"pc_o'quote\", " + toml_string(v) + "]");
       }},
      {"placeholder value",
       {"database name", "{{database_name}}"},
       true,
       [](CleanupProject& p, auto&, auto&, auto&, const std::string& v, const Subject&) {
         // The value arrives through the connection URL, the way a real project supplies its
         // database name, and is escaped for XML only.
         p.database("<dbcp-connection-pool jdbc-url=\"jdbc:sqlserver://dbhost:1433;databaseName=" + xml_attribute(v) +
                    "\"/>");
       }},
      {"--root-timestamp-column",
       {"--root-timestamp-column", "{{root_timestamp_column}}"},
       false,
       [](auto&, auto&, auto&, CleanupSqlGeneratorRequest& r, const std::string& v, const Subject&) {
         r.root_timestamp_column = v;
       }},
  };
}

// The first line where two scripts differ, both sides shown.
std::string first_difference(const std::string& seen, const std::string& expected) {
  // The line count starts at 1 and grows with each newline in the common part, so it names the
  // line that holds the first difference.
  std::size_t at = 0, line = 1;
  while (at < seen.size() && at < expected.size() && seen[at] == expected[at]) {
    if (seen[at] == '\n') ++line;
    ++at;
  }
  const auto line_of = [&](const std::string& text) {
    const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, text.find('\n', at) - from);
  };
  return fmt::format("line {}:\n  hostile, neutralised: {}\n  plain token:          {}", line, line_of(seen),
                     line_of(expected));
}

// The default targets for generators that do not bring their own. The roles match these names
// exactly, so a name that the snapshot lacks would leave its role with nothing to change.
const Subject kRetentionSubject{"pc_note", false, "pc_note", "PolicyPeriodID", {"pc_archive", "pc_workflow"}};

struct Generator {
  std::string name;
  // Takes the general request whatever the generator's own request type is; the adapters below
  // convert it. Callers use only success or error from the report and read the script from the
  // output file.
  std::function<Result<CleanupSqlGeneratorReport>(const CleanupSqlGeneratorRequest&)> build;
  Subject subject = kRetentionSubject;
  bool unused_fixture = false;  // the unused-entity snapshot and the contact entities
  // Table names given to the structural check in place of its default, the full list from the
  // fixture snapshot.
  std::vector<std::string> bracketed_only = {"pc_policy"};
};

// Carries over only these four fields. A root timestamp column set by its role does not reach
// these generators, so their scripts are the same with and without it.
UnusedJobgroupCleanupSqlGeneratorRequest unused_request(const CleanupSqlGeneratorRequest& r) {
  UnusedJobgroupCleanupSqlGeneratorRequest u;
  u.project_root = r.project_root;
  u.output = r.output;
  u.rules = r.rules;
  u.fk_snapshot = r.fk_snapshot;
  return u;
}

// The build function is a template argument, so the lambda captures nothing and each instantiation
// is bound to one generator.
template <auto Build>
Generator unused(std::string name, Subject subject) {
  return {std::move(name), [](const CleanupSqlGeneratorRequest& r) { return Build(unused_request(r)); },
          std::move(subject), true};
}

// The tests address this list by index, and the position of an entry decides which case it
// becomes. An entry's subject names tables and columns that its own script mentions; otherwise the
// value would never get into the output.
std::vector<Generator> generators() {
  return {
      {"generate-cleanup-sql", [](const CleanupSqlGeneratorRequest& r) { return build_generated_cleanup_sql(r); }},
      {"generate-orphan-effdated-cleanup-sql",
       [](const CleanupSqlGeneratorRequest& r) {
         auto streaming = r;  // with the index strategy, so its disable and rebuild blocks are covered too
         streaming.transaction_mode = CleanupSqlTransactionMode::streaming;
         streaming.effdated_disable_root_nonclustered_indexes = true;
         return build_generated_orphan_effdated_cleanup_sql(streaming);
       }},
      {"generate-orphan-retireable-cleanup-sql",
       [](const CleanupSqlGeneratorRequest& r) { return build_generated_orphan_retireable_cleanup_sql(r); }},
      {"generate-external-artifact-cleanup-sql",
       [](const CleanupSqlGeneratorRequest& r) { return build_generated_external_artifact_cleanup_sql(r); }},
      {"generate-cleanup-index-maintenance-sql",
       [](const CleanupSqlGeneratorRequest& r) {
         // This entry and the next differ only in the last flag, so both choices of tables are
         // covered.
         return build_generated_cleanup_index_maintenance_sql(
             {r, std::nullopt, std::nullopt, std::nullopt, true, false});
       }},
      {"generate-cleanup-index-maintenance-sql --all-tables",
       [](const CleanupSqlGeneratorRequest& r) {
         return build_generated_cleanup_index_maintenance_sql(
             {r, std::nullopt, std::nullopt, std::nullopt, true, true});
       }},
      unused<build_generated_unused_address_cleanup_sql>(
          "generate-unused-address-cleanup-sql",
          {"pc_producercode", false, "pc_accountlocation", "Address", {"pc_address"}}),
      unused<build_generated_unused_jobgroup_cleanup_sql>("generate-unused-jobgroup-cleanup-sql",
                                                          {"pc_job", false, "pc_job", "JobGroup", {"pc_jobgroup"}}),
      unused<build_generated_unused_autonumbersequence_cleanup_sql>(
          "generate-unused-autonumbersequence-cleanup-sql",
          {"pc_autonumberuse", false, "pc_autonumberuse", "Sequence", {"pc_autonumbersequence"}}),
      unused<build_generated_unused_contact_cleanup_sql>(
          "generate-unused-contact-cleanup-sql",
          {"pc_organization", false, "pc_organization", "ContactID", {"pc_contact", "pc_contactaddress"}}),
      unused<build_generated_unactive_account_cleanup_sql>(
          "generate-unactive-account-cleanup-sql",
          {"pc_workflow", false, "pc_accountlocation", "Account", {"pc_accountproducercode", "pc_accountlocation"}}),
      unused<build_generated_unused_program_cleanup_sql>(
          "generate-unused-program-cleanup-sql",
          {"pcx_programhistory_ext", true, "pcx_programhistory_ext", "Program", {"pcx_program_ext"}}),
      unused<build_generated_unused_openbalance_cleanup_sql>(
          "generate-unused-open-balance-cleanup-sql",
          {"pc_policyline", true, "pc_job", "JobGroup", {"pcx_openbalance_ext"}}),
      unused<build_generated_unused_paymentplansummary_cleanup_sql>(
          "generate-unused-payment-plan-summary-cleanup-sql",
          {"pc_allowedpaymentmethod", true, "pc_job", "JobGroup", {"pc_paymentplansummary"}}),
      unused<build_generated_unused_sams_clearance_cleanup_sql>(
          "generate-unused-sams-clearance-cleanup-sql",
          {"pc_producercode", true, "pc_job", "JobGroup", {"pcx_samsclearancebond_ext"}}),
      unused<build_generated_unused_bondobligationbffield_cleanup_sql>(
          "generate-unused-bond-obligation-bf-field-cleanup-sql",
          {"pcx_bffieldoption_ext", true, "pc_job", "JobGroup", {"pcx_bondobligationbffield_ext"}}),
      // The schedule's names also reach the ownership comment line.
      unused<build_generated_unused_renewalnotice_cleanup_sql>(
          "generate-unused-renewal-notice-cleanup-sql",
          {"pcx_renewalnoticeschedule_ext", true, "pcx_renewalnoticeinfo_ext", "Schedule",
           {"pcx_renewalnoticeinfo_ext", "pcx_renewalnoticeschedule_ext"}}),
      {"generate-most-popular-accounts-sql",
       [](const CleanupSqlGeneratorRequest& r) {
         // Only the project root and the output path are passed on, so a role acts on this
         // generator only through the project's files.
         return build_generated_most_popular_accounts_sql({r.project_root, r.output});
       },
       kRetentionSubject, true, {}},
  };
}

// The script a generator writes with `value` in `role`, or its error.
Result<std::string> script_with(const Generator& g, const Role& role, const std::string& value) {
  // Builds a fresh project on every call, so nothing written for one value can affect the next.
  CleanupProject p;
  if (g.unused_fixture) {
    p.snapshot = velmora::testing::cleanup_fixture("unused_entity_snapshot.json");
    p.entity("Contact", R"(table="pc_contact")",
             R"(<array name="Addresses" arrayentity="ContactAddress" arrayfield="Contact" owner="true"/>)");
    p.entity("ContactAddress", R"(table="pc_contactaddress")",
             R"(<foreignkey name="Contact" fkentity="Contact" columnName="Contact"/>)");
  }
  // The snapshot is edited as a structure, so the renderer takes care of JSON escaping. The rules
  // are edited as text, which is why their roles escape the value themselves.
  DatabaseSchemaSnapshot snapshot = read_snapshot_file(p.snapshot).value();
  std::string rules = read_file(velmora::testing::cleanup_fixture("cleanup_rules.toml"));
  CleanupSqlGeneratorRequest request;
  request.project_root = p.root;
  request.output = p.root / "out.sql";
  role.apply(p, snapshot, rules, request, value, g.subject);
  // Written after the role has run, so that the generator reads the altered snapshot.
  velmora::testing::write_file_creating_parents(p.root / "snapshot.json", render_snapshot(snapshot).value());
  // The request names no rules file; this one is found by its default name in the project root.
  p.put("zedorizid-cleanup-rules.toml", rules);
  request.fk_snapshot = p.root / "snapshot.json";
  // A refusal returns to the caller from here, before an output file is expected to exist.
  TRY(g.build(request));
  return read_file(p.root / "out.sql");
}

}  // namespace

// One case a generator, so the generators' cases run beside each other.
class GeneratedSqlInjection : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GeneratedSqlInjection, HostileNamesStayQuoted) {
  const Generator g = generators().at(GetParam());
  for (const auto& role : roles()) {
    // The plain script depends on the token alone: made once for each.
    std::map<std::string, std::string> plain_by_token;
    for (const auto& value : kHostile) {
      // XML has no way to express NUL, not even as a numeric reference, so these roles skip that
      // value.
      if (role.xml && value.find('\0') != std::string::npos) continue;
      // Dumping the value as JSON shows line breaks and NUL as escapes, which keeps the trace
      // readable on one line.
      SCOPED_TRACE(g.name + " / " + role.name + " / " + nlohmann::json(value).dump());
      const std::string token = token_for(value);
      // Two tokens serve all the hostile values, so each role builds at most two plain scripts,
      // however many values it tries.
      if (!plain_by_token.contains(token)) {
        const auto plain = script_with(g, role, token);
        // The token itself must be accepted. Without a plain script there is nothing to compare
        // with, so a failure here ends the case for this generator.
        ASSERT_TRUE(plain.has_value()) << plain.error().text();
        plain_by_token.emplace(token, *plain);
      }
      const std::string& plain = plain_by_token.at(token);
      const auto hostile = script_with(g, role, value);
      if (!hostile) {
        bool named = false;
        for (const auto& m : role.messages) named = named || hostile.error().text().find(m) != std::string::npos;
        EXPECT_TRUE(named) << hostile.error().text();
        // The error must be of the Message kind, so that a decoding or file failure does not count
        // as a deliberate refusal.
        EXPECT_TRUE(hostile.error().is<VelmoraError::Message>()) << hostile.error().text();
        continue;
      }
      // The structure is checked on the script as written, before any replacement could hide a
      // broken quote.
      velmora::testing::expect_sound_tsql(*hostile, g.bracketed_only);
      const std::string seen = neutralised(*hostile, value, token);
      // Reports only the first differing line, since printing two whole scripts would bury it.
      if (seen != plain) ADD_FAILURE() << first_difference(seen, plain);
    }
  }
}

// The parameter is an index, so a case is cheap to copy, and generators() is called again wherever
// an entry is needed.
INSTANTIATE_TEST_SUITE_P(EveryGenerator, GeneratedSqlInjection, ::testing::Range<std::size_t>(0, generators().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = generators().at(info.param).name;
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, and the names must remain unique after this. The
                           // entry with --all-tables ends in sql___all_tables and so stays apart
                           // from its sibling.
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });
