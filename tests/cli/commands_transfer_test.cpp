/*
 * Checks the transfer command group at three depths. The first tests compare its definition with
 * an ordered table of rows. The TransferParse tests then send argument lists through the parser
 * and look at the resulting record, or at the kind, exit status and text of the error. The last
 * test skips the parser and hands hand-built match trees to the conversion step. Parsing depends
 * on two environment variables, so those tests share a fixture that clears them first.
 */
#include "cli/definition.hpp"
#include "cli/records.hpp"
#include "cli_test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace velmora::cli {
namespace {

using test_support::first_line;
using test_support::kind_name;
using testing::ScopedEnv;

// The tree and the pointer into it are function statics, so callers may keep the reference. The
// search runs only on the first call, and a missing group throws on every call.
const Command& transfer_group() {
  static const Command root = command_tree();
  static const Command* group = [] {
    for (const Command& c : root.subcommands)
      if (c.name == "transfer") return &c;
    return static_cast<const Command*>(nullptr);
  }();
  if (group == nullptr) throw std::runtime_error("no transfer group in the tree");
  return *group;
}

// One option as "id:kind:presence", presence being "req", "opt" or "=default".
std::string describe(const Option& o) {
  // Presence words and defaults share one slot: a required text reads "method:text:req", a
  // defaulted number "poll_interval_secs:u64:=10". Environment variables and aliases are not part
  // of the string and are tested separately.
  std::string presence = o.presence == Presence::required    ? "req"
                         : o.presence == Presence::defaulted ? "=" + std::string(o.default_value)
                         : o.presence == Presence::optional  ? "opt"
                                                             : "list";
  return std::string(o.id) + ":" + std::string(kind_name(o.kind)) + ":" + presence;
}

// Joins the options with single spaces, in definition order, to match the layout of the option
// strings in the rows.
std::string describe(const Command& c) {
  std::string out;
  for (const Option& o : c.options) out += (out.empty() ? "" : " ") + describe(o);
  return out;
}

// Used twice: the definition tests compare all three members, and the help test reuses the names
// as the expected listing.
struct Row {
  std::string_view name, record, options;
};

// The seventeen subcommands in help order, each record's fields in order.
const Row rows[] = {
    {"init-device", "InitDevice", "state_dir:path:opt device_id:text:opt force:flag:opt"},
    {"sign-account-device-session", "SignAccountDeviceSession", "state_dir:path:opt"},
    {"sign-password-login-device", "SignPasswordLoginDevice", "state_dir:path:opt normalized_email:text:req"},
    {"sign-account-registration-device", "SignAccountRegistrationDevice",
     "state_dir:path:opt normalized_email:text:req display_name:text:req platform:text:req app_version:text:opt "
     "device_kind:text:opt"},
    {"sign-account-device-request", "SignAccountDeviceRequest",
     "state_dir:path:opt method:text:req path_and_query:text:req body_sha256:text:req"},
    {"request-signing-worker", "RequestSigningWorker", "state_dir:path:req parent_pid:u32:req"},
    {"begin-account-device-request-key-rotation", "BeginAccountDeviceRequestKeyRotation", "state_dir:path:opt"},
    {"sign-account-device-key-rotation", "SignAccountDeviceKeyRotation",
     "state_dir:path:opt method:text:req path_and_query:text:req body_sha256:text:req"},
    {"finish-account-device-request-key-rotation", "FinishAccountDeviceRequestKeyRotation",
     "state_dir:path:opt device_id:text:req request_signing_public_key:text:req"},
    {"sign-telegram-device-request", "SignTelegramDeviceRequest",
     "state_dir:path:opt method:text:req path_and_query:text:req body_sha256:text:req"},
    {"register", "Register", "state_dir:path:opt server_url:text:opt registration_token:text:opt"},
    {"trust-device", "TrustDevice",
     "state_dir:path:opt server_url:text:opt device_id:text:req pairing_code:text:req label:text:opt"},
    {"send-project", "SendProject",
     "state_dir:path:opt server_url:text:opt recipient_device_id:text:req project_root:path:opt "
     "expected_recipient_fingerprint:text:opt"},
    {"receive-once", "ReceiveOnce",
     "state_dir:path:opt server_url:text:opt destination_root:path:req expected_sender_device_id:text:opt"},
    {"listen", "Listen",
     "state_dir:path:opt server_url:text:opt destination_root:path:req poll_interval_secs:u64:=10 "
     "expected_sender_device_id:text:opt"},
    {"prepare-account-clone", "PrepareAccountClone",
     "state_dir:path:opt project_root:path:req target_encryption_public_key:text:req clone_request_id:text:req "
     "source_account_device_id:text:req target_account_device_id:text:req source_ide_instance_id:text:req "
     "project_name:text:opt attempt_database_transfer:flag:opt progress_json:flag:opt cancel_file:path:opt "
     "legacy_clone_v1:flag:opt"},
    {"apply-account-clone", "ApplyAccountClone",
     "state_dir:path:opt payload_json_path:path:req ciphertext_file_path:path:opt destination_root:path:req "
     "clone_request_id:text:req source_account_device_id:text:req target_account_device_id:text:req "
     "expected_source_signing_public_key:text:req expected_source_transfer_fingerprint:text:req "
     "expected_target_transfer_fingerprint:text:opt import_database_as:text:opt skip_database_import:flag:opt "
     "progress_json:flag:opt cancel_file:path:opt"},
};

TEST(TransferTable, GroupIsTheLastTopLevelCommandWithNoOptionsOfItsOwn) {
  const Command root = command_tree();
  ASSERT_FALSE(root.subcommands.empty());
  // Relies on position. TransferConversion also reaches the group through back(), so a command
  // placed after it would affect both tests.
  const Command& group = root.subcommands.back();
  EXPECT_EQ(group.name, "transfer");
  EXPECT_EQ(group.record, "Transfer");
  EXPECT_EQ(group.about, "The device transfer and device identity subcommands");
  EXPECT_FALSE(group.hidden);
  EXPECT_TRUE(group.options.empty());
  EXPECT_TRUE(group.relations.empty());
  EXPECT_FALSE(group.positional);
}

TEST(TransferTable, SubcommandsRecordsAndFieldsInOrder) {
  const Command& group = transfer_group();
  // The sizes must agree before the loop indexes the group with positions taken from the rows.
  ASSERT_EQ(group.subcommands.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Command& c = group.subcommands[i];
    SCOPED_TRACE(std::string(rows[i].name));
    EXPECT_EQ(c.name, rows[i].name);
    EXPECT_EQ(c.record, rows[i].record);
    EXPECT_EQ(describe(c), rows[i].options);
  }
}

TEST(TransferTable, CommonRulesHoldForEveryOption) {
  for (const Command& c : transfer_group().subcommands) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_FALSE(c.hidden);
    EXPECT_TRUE(c.relations.empty());
    EXPECT_FALSE(c.positional);
    EXPECT_TRUE(c.subcommands.empty());
    // Reads as "has no description unless it is this one subcommand". The help test below looks
    // for that subcommand's text.
    EXPECT_EQ(c.about.empty(), c.name != "request-signing-worker");
    ASSERT_FALSE(c.options.empty());
    // Every subcommand starts with the state directory, whether it is optional or, as for
    // request-signing-worker, required.
    EXPECT_EQ(c.options.front().id, "state_dir");
    for (const Option& o : c.options) {
      SCOPED_TRACE(std::string(o.id));
      // Long name and value name both come from the id.
      EXPECT_TRUE(o.long_name.empty());
      EXPECT_TRUE(o.value_name.empty());
      EXPECT_TRUE(o.help.empty());
      EXPECT_FALSE(o.hidden);
      EXPECT_FALSE(o.global);
      EXPECT_TRUE(o.choices.empty());
      // The one permitted alias is on ciphertext_file_path; the parse tests below show that both
      // spellings fill the same field.
      EXPECT_EQ(o.aliases.empty(), o.id != "ciphertext_file_path");
      if (o.kind == ValueKind::flag) {
        EXPECT_TRUE(o.default_value.empty());
      }
    }
  }
}

TEST(TransferTable, EnvironmentFallbacksAndTheHiddenAlias) {
  // Counts the options found, because a loop over options cannot notice one that is gone.
  int server_urls = 0;
  for (const Command& c : transfer_group().subcommands) {
    for (const Option& o : c.options) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(o.id));
      if (o.id == "server_url") {
        ++server_urls;
        EXPECT_EQ(o.env, "VELMORA_TRANSFER_SERVER_URL");
        EXPECT_TRUE(o.show_env_value);
      } else if (o.id == "registration_token") {
        EXPECT_EQ(c.name, "register");
        EXPECT_EQ(o.env, "VELMORA_TRANSFER_REGISTRATION_TOKEN");
        // Only the hiding of the value is set here; HelpShowsTheRelayUrlButNeverTheToken checks
        // its effect on real help output.
        EXPECT_FALSE(o.show_env_value) << "a token never appears in help";
      } else {
        EXPECT_TRUE(o.env.empty());
      }
      if (o.id == "ciphertext_file_path") {
        // The alias is stored without the leading dashes and with hyphens, while the id uses
        // underscores.
        EXPECT_EQ(o.aliases, std::vector<std::string_view>{"ciphertext-file"});
      }
    }
  }
  EXPECT_EQ(server_urls, 5);
}

}  // namespace
}  // namespace velmora::cli

// ---- Parsing the transfer group through the engine's own definition ----

namespace velmora::cli {
namespace {

using Args = std::vector<std::string>;

// Parses "velmora transfer <args...>" against the definition built now (fallbacks read now).
std::expected<Cli, CliError> transfer(Args args) {
  // Callers pass only what follows the group name. The program name has to be included because the
  // parser expects it first, as in argv.
  args.insert(args.begin(), {"velmora", "transfer"});
  const Command tree = Cli::command_definition();
  return Cli::try_parse_from(tree, args);
}

// Valid only for a successful parse, since it dereferences the expected value without a check; the
// tests assert success first. The reference points into the given object, so that object must
// outlive it.
const Commands& record(const std::expected<Cli, CliError>& cli) { return cli->command.inner(); }

// GoogleTest builds a new fixture object for each test, so both variables are unset before every
// test body. A test that needs a value declares its own ScopedEnv on top.
class TransferParse : public ::testing::Test {
 protected:
  // The relay variables of the developer's shell must not leak into these cases.
  ScopedEnv url_{"VELMORA_TRANSFER_SERVER_URL", std::nullopt};
  ScopedEnv token_{"VELMORA_TRANSFER_REGISTRATION_TOKEN", std::nullopt};
};

// The shortest accepted line for this subcommand: its seven required options and nothing else.
// Tests append to it, so an error they see comes from what they added.
const Args clone_apply = {"apply-account-clone",
                          "--payload-json-path",
                          "/tmp/p.json",
                          "--destination-root",
                          "/tmp/d",
                          "--clone-request-id",
                          "c",
                          "--source-account-device-id",
                          "s",
                          "--target-account-device-id",
                          "t",
                          "--expected-source-signing-public-key",
                          "k",
                          "--expected-source-transfer-fingerprint",
                          "f"};

// The six required options, each followed by its value as a separate element, which is the layout
// that without() relies on.
const Args clone_prepare = {"prepare-account-clone",
                            "--project-root",
                            "/p",
                            "--target-encryption-public-key",
                            "k",
                            "--clone-request-id",
                            "c",
                            "--source-account-device-id",
                            "s",
                            "--target-account-device-id",
                            "t",
                            "--source-ide-instance-id",
                            "i"};

// Takes the base by value, so the shared constants stay unchanged.
Args plus(Args base, std::initializer_list<std::string> more) {
  base.insert(base.end(), more);
  return base;
}

// Removes an option together with its value. The option must be present and have a value after it,
// because two elements are erased from the place where it is found.
Args without(Args base, std::string_view option) {
  auto it = std::find(base.begin(), base.end(), option);
  base.erase(it, it + 2);
  return base;
}

TEST_F(TransferParse, RefusedCommandLinesAreUsageErrorsNamingTheProblem) {
  // Pairs a refused line with text that the first line of the error must contain, so a case cannot
  // pass on an unrelated error.
  struct Case {
    Args args;
    std::string in_first_line;
  };
  // The numbers sit just outside what is accepted: 4294967296 is one more than a 32-bit unsigned
  // value can hold. An empty path is refused, and a flag takes no value. "--method -X" fails
  // because the dash makes the second word look like an option, while "--method=-X" is accepted
  // further down. The alias counts as the same option, so using both spellings is a repeat. Names
  // are case-sensitive, and the byte \xff is not valid UTF-8, which a text value must be.
  const std::vector<Case> cases = {
      {{"request-signing-worker", "--parent-pid", "42"}, "--state-dir <STATE_DIR>"},
      {{"request-signing-worker", "--state-dir", "/s", "--parent-pid", "4294967296"}, "4294967296"},
      {{"request-signing-worker", "--state-dir", "/s", "--parent-pid", "-1"}, "-1"},
      {{"request-signing-worker", "--state-dir", "/s", "--parent-pid", "12x"}, "12x"},
      {{"init-device", "--state-dir="}, "--state-dir <STATE_DIR>"},
      {{"init-device", "--force=true"}, "--force"},
      {{"init-device", "--device-id", "a", "--device-id", "b"}, "cannot be used multiple times"},
      {{"sign-account-device-request", "--method", "-X", "--path-and-query", "/x", "--body-sha256", "a"},
       "--method <METHOD>"},
      {{"listen", "--destination-root", "/in", "--poll-interval-secs", "-5"}, "-5"},
      {{"listen", "--destination-root", "/in", "--poll-interval-secs", "1.5"}, "1.5"},
      {{"listen"}, "--destination-root <DESTINATION_ROOT>"},
      {{"receive-once"}, "--destination-root <DESTINATION_ROOT>"},
      {without(clone_prepare, "--source-ide-instance-id"), "--source-ide-instance-id <SOURCE_IDE_INSTANCE_ID>"},
      {plus(clone_apply, {"--ciphertext-file-path", "/a", "--ciphertext-file", "/b"}), "cannot be used multiple times"},
      {plus(clone_apply, {"--ciphertext-file", "/a", "--ciphertext-file", "/b"}), "cannot be used multiple times"},
      {{"sign-account-device-session", "--verbose"}, "--verbose"},
      {{"no-such-subcommand"}, "no-such-subcommand"},
      {{"Init-Device"}, "Init-Device"},
      {{"init-device", "--device-id", "\xff"}, "--device-id <DEVICE_ID>"},
  };
  for (const Case& c : cases) {
    auto cli = transfer(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Must stop the test on an unexpected success, because error() may be called only when there
    // is no value.
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().kind(), CliError::Kind::usage);
    // Every refusal in the table has the same outcome: exit status 2, with the message kept off
    // standard output.
    EXPECT_EQ(cli.error().exit_status(), 2);
    EXPECT_FALSE(cli.error().to_stdout());
    EXPECT_TRUE(first_line(cli.error()).starts_with("error: ")) << first_line(cli.error());
    // Looks only at the first line, so a match in later text such as a usage summary does not
    // count.
    EXPECT_NE(first_line(cli.error()).find(c.in_first_line), std::string::npos) << first_line(cli.error());
  }
}

// Covers accepted lines: how absent, empty and extreme values look in the record once parsing has
// succeeded.
TEST_F(TransferParse, ValuesReachTheirFields) {
  auto session = transfer({"sign-account-device-session"});
  // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
  // called on a successful result.
  ASSERT_TRUE(session) << session.error().rendered();
  EXPECT_EQ(record(session).record, "SignAccountDeviceSession");
  // An optional value that was not given is reported as absent, not as an empty path.
  EXPECT_FALSE(record(session).has("state_dir"));

  // 4294967295 is the largest 32-bit unsigned value, the neighbour of the one refused above. The
  // options are given in the opposite order to the table, which must not matter.
  auto worker = transfer({"request-signing-worker", "--parent-pid", "4294967295", "--state-dir", "/s"});
  ASSERT_TRUE(worker) << worker.error().rendered();
  EXPECT_EQ(record(worker).number("parent_pid"), 4294967295u);
  EXPECT_EQ(record(worker).path("state_dir"), "/s");

  // Paths are bytes, not necessarily UTF-8.
  auto raw_state = transfer({"init-device", "--state-dir", "/s/\xff"});
  ASSERT_TRUE(raw_state) << raw_state.error().rendered();
  // Compares the native string, so the byte that is not UTF-8 has to arrive unchanged. The same
  // byte is refused for the text option --device-id.
  EXPECT_EQ(record(raw_state).path("state_dir").native(), "/s/\xff");

  auto init = transfer({"init-device", "--force"});
  ASSERT_TRUE(init) << init.error().rendered();
  EXPECT_TRUE(record(init).flag("force"));
  EXPECT_FALSE(record(init).has("device_id"));
  // A flag that was not given reads as false.
  auto init_plain = transfer({"init-device"});
  ASSERT_TRUE(init_plain);
  EXPECT_FALSE(record(init_plain).flag("force"));

  // The equals sign ties "-X" to --method, so it is taken as a value in spite of its dash. The
  // last option gets an empty string, which satisfies a required text: it has to be given, but may
  // be blank. An empty path is refused instead.
  auto signed_request =
      transfer({"sign-account-device-request", "--method=-X", "--path-and-query", "/a?b=c", "--body-sha256", ""});
  ASSERT_TRUE(signed_request) << signed_request.error().rendered();
  EXPECT_EQ(record(signed_request).text("method"), "-X");
  EXPECT_EQ(record(signed_request).text("path_and_query"), "/a?b=c");
  EXPECT_EQ(record(signed_request).text("body_sha256"), "");

  // The same rule on another subcommand, here with the empty value in the middle of the line and
  // written as a separate argument.
  auto empty_method =
      transfer({"sign-telegram-device-request", "--method", "", "--path-and-query", "/x", "--body-sha256", "abc"});
  ASSERT_TRUE(empty_method) << empty_method.error().rendered();
  EXPECT_EQ(record(empty_method).text("method"), "");

  auto listen = transfer({"listen", "--destination-root", "/in"});
  ASSERT_TRUE(listen) << listen.error().rendered();
  // The default is delivered as a number, so a reader of the record need not tell it apart from a
  // given value.
  EXPECT_EQ(record(listen).number("poll_interval_secs"), 10u);
  // The two ends of the 64-bit unsigned range, the second being 2^64 - 1. Zero is accepted as
  // well, so parsing sets no lower limit on the interval.
  for (std::string n : {"0", "18446744073709551615"}) {
    auto polled = transfer({"listen", "--destination-root", "/in", "--poll-interval-secs", n});
    ASSERT_TRUE(polled) << polled.error().rendered();
    EXPECT_EQ(std::to_string(record(polled).number("poll_interval_secs")), n);
  }

  auto send = transfer({"send-project", "--recipient-device-id", "r"});
  ASSERT_TRUE(send) << send.error().rendered();
  // With no --project-root the field stays absent; parsing does not fill in a directory.
  EXPECT_FALSE(record(send).has("project_root"));

  auto prepare = transfer(clone_prepare);
  ASSERT_TRUE(prepare) << prepare.error().rendered();
  for (auto id : {"attempt_database_transfer", "progress_json", "legacy_clone_v1"}) {
    EXPECT_FALSE(record(prepare).flag(id)) << id;
  }
  EXPECT_FALSE(record(prepare).has("cancel_file"));
  EXPECT_FALSE(record(prepare).has("project_name"));
  // The record holds an entry for each of the subcommand's twelve options, although clone_prepare
  // supplies only six. Absent options therefore still count as fields, and has() is what tells
  // them apart.
  EXPECT_EQ(record(prepare).fields.size(), 12u);

  // Both spellings must end up under the id ciphertext_file_path, so code that reads the record
  // needs to know only one name.
  for (std::string spelling : {"--ciphertext-file", "--ciphertext-file-path"}) {
    auto apply = transfer(plus(clone_apply, {spelling, "/tmp/c.age"}));
    ASSERT_TRUE(apply) << apply.error().rendered();
    EXPECT_EQ(record(apply).path("ciphertext_file_path"), "/tmp/c.age");
  }
}

// The --config option is not in the transfer table, yet it is accepted both before and after the
// subcommand name and ends up on the Cli object, not in the record.
TEST_F(TransferParse, ConfigIsAcceptedAtEveryLevel) {
  const Args request = {"--method", "POST", "--path-and-query", "/x", "--body-sha256", "abc"};
  // In the second form "conf.toml" stands where a subcommand name could, so the parser has to take
  // it as the value of --config.
  for (const Args& args : {plus({"sign-telegram-device-request", "--config", "conf.toml"}, {}),
                           plus({"--config", "conf.toml", "sign-telegram-device-request"}, {})}) {
    // The loop variable is const, so the required options are added to a copy.
    Args full = args;
    full.insert(full.end(), request.begin(), request.end());
    auto cli = transfer(full);
    ASSERT_TRUE(cli) << cli.error().rendered();
    EXPECT_EQ(cli->config, std::filesystem::path("conf.toml"));
    EXPECT_EQ(record(cli).text("method"), "POST");
  }
}

TEST_F(TransferParse, RelayFallbacksCountWhenSetAndLoseToTheCommandLine) {
  // Runs while the fixture still keeps both variables unset, so it has to come before the two
  // declarations below. It shows that neither option has a value of its own.
  auto bare = transfer({"register"});
  ASSERT_TRUE(bare) << bare.error().rendered();
  EXPECT_FALSE(record(bare).has("server_url"));
  EXPECT_FALSE(record(bare).has("registration_token"));

  // These objects are declared inside the test body and are destroyed before the fixture's
  // members, so the two layers of settings unwind in reverse order.
  ScopedEnv url{"VELMORA_TRANSFER_SERVER_URL", "https://relay.example"};
  ScopedEnv token{"VELMORA_TRANSFER_REGISTRATION_TOKEN", ""};
  auto from_env = transfer({"listen", "--destination-root", "/tmp/in"});
  ASSERT_TRUE(from_env) << from_env.error().rendered();
  EXPECT_EQ(record(from_env).text("server_url"), "https://relay.example");

  auto given = transfer({"listen", "--destination-root", "/tmp/in", "--server-url", "https://other"});
  ASSERT_TRUE(given) << given.error().rendered();
  EXPECT_EQ(record(given).text("server_url"), "https://other");

  // An empty variable still counts: the blank token reaches the dispatch, which refuses it.
  auto registered = transfer({"register"});
  ASSERT_TRUE(registered) << registered.error().rendered();
  // A null pointer means that the option was not given. Checking for it separately keeps "absent"
  // distinct from "set but blank", and allows the dereference on the next line.
  ASSERT_NE(record(registered).optional_text("registration_token"), nullptr);
  EXPECT_EQ(*record(registered).optional_text("registration_token"), "");
}

// Tells two ways of getting help apart: asking for it is a success, while leaving out the
// subcommand prints help as an error.
TEST_F(TransferParse, HelpOfTheGroupAndItsSubcommands) {
  auto bare = transfer({});
  ASSERT_FALSE(bare);
  // This kind exits with 2 and stays off standard output, so a script that forgot the subcommand
  // sees a failure.
  EXPECT_EQ(bare.error().kind(), CliError::Kind::help_on_missing);
  EXPECT_EQ(bare.error().exit_status(), 2);
  EXPECT_FALSE(bare.error().to_stdout());
  // All seventeen, in table order.
  std::vector<std::string> listed;
  // Recovers the listing from the printed help by taking the first word of each line and keeping
  // it if it names a row.
  std::istringstream lines(bare.error().rendered());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    // The whole word is compared, so a line that merely mentions a subcommand in its description
    // is not counted.
    if (std::any_of(std::begin(rows), std::end(rows), [&](const Row& r) { return r.name == first; })) {
      listed.push_back(first);
    }
  }
  std::vector<std::string> expected;
  for (const Row& row : rows) expected.emplace_back(row.name);
  // Comparing the two sequences catches a missing, repeated or misplaced subcommand.
  EXPECT_EQ(listed, expected);

  // Covers the long and short option and the help word, for the group as well as for a single
  // subcommand. All of them must give the same kind and exit status 0.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}, Args{"help", "listen"}, Args{"listen", "--help"},
                           Args{"request-signing-worker", "-h"}}) {
    auto help = transfer(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().kind(), CliError::Kind::help_requested);
    EXPECT_EQ(help.error().exit_status(), 0);
  }
  auto worker = transfer({"help", "request-signing-worker"});
  EXPECT_NE(worker.error().rendered().find("Bounded local pipe protocol for ordinary account/Telegram proofs only"),
            std::string::npos);

  auto listen = transfer({"listen", "--help"});
  // Both names are derived from the id: poll_interval_secs becomes --poll-interval-secs with
  // hyphens, and POLL_INTERVAL_SECS in capitals for the value.
  EXPECT_NE(listen.error().rendered().find("--poll-interval-secs <POLL_INTERVAL_SECS>"), std::string::npos);
  EXPECT_NE(listen.error().rendered().find("[default: 10]"), std::string::npos);

  auto apply = transfer({"apply-account-clone", "--help"});
  EXPECT_NE(apply.error().rendered().find("--ciphertext-file-path"), std::string::npos);
  // The trailing space matters. Without it the search would also match the start of
  // "--ciphertext-file-path", which help does show; with it, only the alias printed as a word of
  // its own is found.
  EXPECT_EQ(apply.error().rendered().find("--ciphertext-file "), std::string::npos);
}

TEST_F(TransferParse, HelpShowsTheRelayUrlButNeverTheToken) {
  // Both variables are set to recognizable values, so the searches below can tell a printed value
  // from a printed variable name.
  ScopedEnv url{"VELMORA_TRANSFER_SERVER_URL", "https://relay.example"};
  ScopedEnv token{"VELMORA_TRANSFER_REGISTRATION_TOKEN", "s3cr3t-token"};
  auto help = transfer({"register", "--help"});
  ASSERT_FALSE(help);
  const std::string& text = help.error().rendered();
  // The name of the token's variable stays visible, so a user can find out how to supply it; only
  // its value is withheld.
  EXPECT_NE(text.find("VELMORA_TRANSFER_REGISTRATION_TOKEN"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t-token"), std::string::npos);
  EXPECT_NE(text.find("VELMORA_TRANSFER_SERVER_URL"), std::string::npos);
  EXPECT_NE(text.find("https://relay.example"), std::string::npos);
}

// Calls the conversion directly with hand-made matches. The parser refuses a missing required
// option as a usage error, so a parsed command line would not reach the conversion's own check.
TEST(TransferConversion, AMissingRequiredFieldIsNamedByItsField) {
  const Command tree = command_tree();
  const Command& group = tree.subcommands.back();
  // Filled with a pointer into the local tree, which therefore has to live until the end of the
  // test.
  const Command* request = nullptr;
  for (const Command& c : group.subcommands)
    if (c.name == "sign-account-device-request") request = &c;
  // Stops the test if the subcommand was renamed, before the null pointer is stored in the
  // matches.
  ASSERT_NE(request, nullptr);

  // Each level owns the next through a unique_ptr, while the command members only point into the
  // tree. The levels mirror the command line: program, group, subcommand.
  ArgMatches root;
  root.command = &tree;
  root.subcommand_name = "transfer";
  root.subcommand = std::make_unique<ArgMatches>();
  root.subcommand->command = &group;
  root.subcommand->subcommand_name = "sign-account-device-request";
  root.subcommand->subcommand = std::make_unique<ArgMatches>();
  // A short name for the innermost level; the reference stays valid because root owns that object.
  ArgMatches& leaf = *root.subcommand->subcommand;
  leaf.command = request;
  // Two of the three required options are given, and body_sha256 is left out on purpose.
  leaf.args["method"] = MatchedArg{{"POST"}};
  leaf.args["path_and_query"] = MatchedArg{{"/x"}};
  auto cli = Cli::from_matches(root);
  ASSERT_FALSE(cli);
  // A kind of its own, different from the usage errors of the parser.
  EXPECT_EQ(cli.error().kind(), CliError::Kind::missing_required);
  // The message names the field by its id, body_sha256, and not by the option spelling
  // --body-sha256.
  EXPECT_EQ(cli.error().message(), "the following required argument was not provided: body_sha256");

  // Stops at the group: its matches name no subcommand, so the conversion has no record to build
  // and must say so.
  ArgMatches empty_group;
  empty_group.command = &tree;
  empty_group.subcommand_name = "transfer";
  empty_group.subcommand = std::make_unique<ArgMatches>();
  empty_group.subcommand->command = &group;
  auto missing = Cli::from_matches(empty_group);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "a subcommand is required but one was not provided");

  // Names a subcommand that differs from "listen" only in its capital letter, to show that the
  // conversion is as case-sensitive as the parser.
  ArgMatches unknown;
  unknown.command = &tree;
  unknown.subcommand_name = "transfer";
  unknown.subcommand = std::make_unique<ArgMatches>();
  unknown.subcommand->command = &group;
  unknown.subcommand->subcommand_name = "Listen";
  // The innermost matches stay empty and point to no command, so the refusal has to come from the
  // name alone.
  unknown.subcommand->subcommand = std::make_unique<ArgMatches>();
  auto invalid = Cli::from_matches(unknown);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "the subcommand 'Listen' wasn't recognized");
}

}  // namespace
}  // namespace velmora::cli
