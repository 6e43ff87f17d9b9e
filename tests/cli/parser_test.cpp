// The parser and the record conversion over a small tree of our own, so these tests do not
// depend on the engine's tables.

#include <cstdlib>

#include "cli/parser.hpp"
#include "cli/records.hpp"
#include "cli_test_support.hpp"

namespace velmora::cli {
namespace {

using test_support::first_line;

using Args = std::vector<std::string>;

// Drives the command-line parser and the conversion to typed records from one hand-built command
// tree, checking field values, exact error text, exit status and output stream. Most tests go
// through parse, which adds the program name and returns either a Cli or a CliError; the
// CliConversion tests work on ArgMatches instead, partly filled by hand to reach states a normal
// parse does not give. The tree's order is shared state: tests reach subcommands by index and
// count the fields of scan, so adding or moving entries here means updating them. One test also
// changes process environment variables and clears them before it parses.
Command small_tree() {
  Command root{
      .name = "velmora",
      .record = "Cli",
      .about = "Test tool",
      .options = {Option{.id = "config", .kind = ValueKind::path, .global = true, .help = "Configuration"}},
  };
  // Must stay at index 0, where the conversion test looks for it. Its 19 options match the field
  // count asserted below. In the relations, `option` is not always the trigger: for requires_all,
  // giving expected_pid demands expected_id, but for required_if_equals it is name that becomes
  // required once mode equals streaming.
  root.subcommands.push_back(Command{
      .name = "scan",
      .record = "Scan",
      .about = "Scan things",
      .options =
          {
              Option{.id = "project_root", .kind = ValueKind::path, .presence = Presence::required, .help = "Root"},
              Option{.id = "name", .kind = ValueKind::text},
              Option{.id = "pretty", .kind = ValueKind::flag},
              Option{.id = "force", .kind = ValueKind::boolean},
              Option{.id = "port", .kind = ValueKind::u16},
              Option{.id = "pid", .kind = ValueKind::u32},
              Option{.id = "big", .kind = ValueKind::u64},
              Option{.id = "max_results", .kind = ValueKind::size},
              Option{.id = "tail", .kind = ValueKind::count},
              Option{.id = "listen",
                     .kind = ValueKind::socket_address,
                     .presence = Presence::defaulted,
                     .default_value = "127.0.0.1:8787"},
              Option{.id = "mode",
                     .kind = ValueKind::enumeration,
                     .presence = Presence::defaulted,
                     .default_value = "atomic",
                     .choices = {"atomic", "streaming"}},
              Option{.id = "roots", .long_name = "root", .kind = ValueKind::path, .presence = Presence::list},
              Option{.id = "secret", .kind = ValueKind::text, .hidden = true},
              Option{.id = "sql_user", .kind = ValueKind::text, .env = "VELMORA_TEST_SQL_USER"},
              Option{.id = "sqlcmd_path", .kind = ValueKind::path, .env = "VELMORA_TEST_SQLCMD_PATH"},
              Option{.id = "expected_pid", .kind = ValueKind::u32},
              Option{.id = "expected_id", .kind = ValueKind::text},
              Option{.id = "dry_run", .kind = ValueKind::flag},
              Option{.id = "cancel_file", .kind = ValueKind::path},
          },
      .relations = {Relation{.kind = RelationKind::requires_all, .option = "expected_pid", .others = {"expected_id"}},
                    Relation{.kind = RelationKind::conflicts_with, .option = "dry_run", .others = {"cancel_file"}},
                    Relation{.kind = RelationKind::required_if_equals,
                             .option = "name",
                             .others = {"mode"},
                             .value = "streaming"}},
  });
  // The positional is optional here, so plan can run with only --text. Its two choices are checked
  // like those of an enumeration option, so "restart" is refused.
  root.subcommands.push_back(Command{
      .name = "plan",
      .record = "Plan",
      .about = "Run a plan",
      .options = {Option{.id = "text", .kind = ValueKind::text}},
      .positional = Positional{.id = "command", .kind = ValueKind::enumeration, .choices = {"start", "stop"}},
  });
  // Hidden affects listings only: the name is left out of the root help but still parses, into a
  // record without fields.
  root.subcommands.push_back(Command{.name = "secret-tool", .record = "SecretTool", .hidden = true});
  // The channel has no record name of its own. Only the group and the leaf below it do, and the
  // channel is recovered from the parse as NotificationCommand::Channel::webex.
  Command channel{.name = "webex", .about = "Webex"};
  channel.subcommands.push_back(Command{
      .name = "test",
      .record = "Test",
      .options = {Option{.id = "title", .presence = Presence::defaulted, .default_value = "Velmora"},
                  Option{.id = "body",
                         .presence = Presence::defaulted,
                         .default_value = "Webex notifications are connected."}},
  });
  Command group{.name = "notifications", .record = "Notifications", .about = "Notification tests"};
  // Each level is filled before it is moved into its parent, since the local is not to be used
  // after the move.
  group.subcommands.push_back(std::move(channel));
  // Lands at index 3, after scan, plan and secret-tool; NotificationGroupFromItsOwnMatches depends
  // on that index.
  root.subcommands.push_back(std::move(group));
  return root;
}

// Takes args by value so the program name can be put in front without touching the caller's list.
// The default tree is built anew for each call and destroyed at the end of the calling statement,
// so the returned Cli or CliError must not refer back into it.
std::expected<Cli, CliError> parse(Args args, const Command& tree = small_tree()) {
  args.insert(args.begin(), "velmora");
  return Cli::try_parse_from(tree, args);
}

TEST(CliParser, TypedFieldsInTableOrderWithDefaults) {
  // Covers both spellings of a value, `--root /a` and `--root=/b`, along with an empty value, the
  // largest u16 and a signed count. Options left out, such as --listen and --pid, test defaults
  // and absence.
  auto cli = parse({"scan", "--project-root", "/p", "--name=", "--pretty", "--force", "false", "--port", "65535",
                    "--tail", "+7", "--root", "/a", "--root=/b", "--root", "/a"});
  ASSERT_TRUE(cli) << cli.error().rendered();
  // The global option is kept on Cli itself and not among the fields of the subcommand's record.
  EXPECT_FALSE(cli->config);
  const Commands& scan = cli->command;
  EXPECT_EQ(scan.record, "Scan");
  // Every option of scan gets a field, given or not, so the count is that of the table and not of
  // the arguments. Absent ones are told apart by has() or an empty optional.
  ASSERT_EQ(scan.fields.size(), 19u);
  EXPECT_EQ(scan.fields[0].id, "project_root");
  EXPECT_EQ(scan.path("project_root"), "/p");
  // `--name=` means present but empty. A null pointer is kept for an option that was not given at
  // all, so the two cases must not be merged.
  ASSERT_NE(scan.optional_text("name"), nullptr);
  EXPECT_EQ(*scan.optional_text("name"), "");
  EXPECT_TRUE(scan.flag("pretty"));
  EXPECT_FALSE(scan.flag("dry_run"));
  // A boolean takes a value and has three states: true, false and not given. A flag has two, and
  // reads false when absent, as dry_run does above.
  EXPECT_EQ(scan.optional_boolean("force"), false);
  EXPECT_EQ(scan.optional_number("port"), 65535u);
  EXPECT_EQ(scan.optional_number("pid"), std::nullopt);
  // A count accepts a leading plus, so "+7" gives 7; the size kind refuses "+5" in the error table
  // below.
  EXPECT_EQ(scan.optional_number("tail"), 7u);
  EXPECT_EQ(scan.socket_address("listen"), (SocketAddress{"127.0.0.1", 8787, false}));
  EXPECT_EQ(scan.enumeration("mode"), "atomic");
  // List values keep the order of the command line and their duplicates: /a is given twice and
  // appears twice.
  EXPECT_EQ(scan.paths("roots"), (std::vector<std::filesystem::path>{"/a", "/b", "/a"}));
  EXPECT_FALSE(scan.has("secret"));
}

TEST(CliParser, GlobalConfigBeforeOrAfterTheSubcommand) {
  // The same option is placed on either side of the subcommand, in the separate and the joined
  // form, and must give the same result.
  for (const Args& args : {Args{"--config", "/c.toml", "scan", "--project-root", "/p"},
                           Args{"scan", "--project-root", "/p", "--config=/c.toml"}}) {
    auto cli = parse(args);
    ASSERT_TRUE(cli) << cli.error().rendered();
    EXPECT_EQ(cli->config, std::filesystem::path("/c.toml"));
    EXPECT_EQ(cli->command.path("project_root"), "/p");
  }
  // Uses before and after the subcommand count together. One --config at each level is therefore a
  // repeat, not an override of /a by /b.
  auto twice = parse({"--config", "/a", "scan", "--project-root", "/p", "--config", "/b"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(first_line(twice.error()), "error: the argument '--config <CONFIG>' cannot be used multiple times");
}

TEST(CliParser, UsageErrorsNameTheProblem) {
  struct Case {
    Args args;
    // Holds the expected text. In the loop, c.first_line is this member, while first_line(...) is
    // the helper that takes the line from an error.
    std::string first_line;
  };
  // The numeric cases sit one past each limit: 65536 for u16, 4294967296 for u32,
  // 18446744073709551616 for u64. "-1" is reported as a bad value for --pid, so it is read as a
  // value and not as an unknown option. The count kind has its own wording for a lone sign, empty
  // text and overflow, while the other integer kinds name the accepted range. Choices and
  // subcommand names are case-sensitive, hence "Atomic" and "Scan".
  const std::vector<Case> cases = {
      {{"scan"}, "error: the following required arguments were not provided: --project-root <PROJECT_ROOT>"},
      {{"scan", "--project-root", ""},
       "error: a value is required for '--project-root <PROJECT_ROOT>' but none was supplied"},
      {{"scan", "--project-root"},
       "error: a value is required for '--project-root <PROJECT_ROOT>' but none was supplied"},
      {{"scan", "--project-root", "/p", "--pretty", "--pretty"},
       "error: the argument '--pretty' cannot be used multiple times"},
      {{"scan", "--project-root", "/p", "--pretty=false"},
       "error: unexpected value 'false' for '--pretty' found; no more were expected"},
      {{"scan", "--project-root", "/p", "--force", "yes"}, "error: invalid value 'yes' for '--force <FORCE>'"},
      {{"scan", "--project-root", "/p", "--pid", "4294967296"},
       "error: invalid value '4294967296' for '--pid <PID>': expected a decimal integer in 0..=4294967295"},
      {{"scan", "--project-root", "/p", "--pid", "-1"},
       "error: invalid value '-1' for '--pid <PID>': expected a decimal integer in 0..=4294967295"},
      {{"scan", "--project-root", "/p", "--port", "65536"},
       "error: invalid value '65536' for '--port <PORT>': expected a decimal integer in 0..=65535"},
      {{"scan", "--project-root", "/p", "--big", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--big <BIG>': expected a decimal integer in "
       "0..=18446744073709551615"},
      {{"scan", "--project-root", "/p", "--max-results", "+5"},
       "error: invalid value '+5' for '--max-results <MAX_RESULTS>': expected a decimal integer in "
       "0..=18446744073709551615"},
      {{"scan", "--project-root", "/p", "--max-results", "0x10"},
       "error: invalid value '0x10' for '--max-results <MAX_RESULTS>': expected a decimal integer in "
       "0..=18446744073709551615"},
      {{"scan", "--project-root", "/p", "--tail", "+"},
       "error: invalid value '+' for '--tail <TAIL>': invalid digit found in string"},
      {{"scan", "--project-root", "/p", "--tail="},
       "error: invalid value '' for '--tail <TAIL>': cannot parse integer from empty string"},
      {{"scan", "--project-root", "/p", "--tail", "99999999999999999999"},
       "error: invalid value '99999999999999999999' for '--tail <TAIL>': number too large to fit in target type"},
      {{"scan", "--project-root", "/p", "--listen", "localhost:8787"},
       "error: invalid value 'localhost:8787' for '--listen <LISTEN>': invalid socket address syntax"},
      {{"scan", "--project-root", "/p", "--mode", "stream"}, "error: invalid value 'stream' for '--mode <MODE>'"},
      {{"scan", "--project-root", "/p", "--mode", "Atomic"}, "error: invalid value 'Atomic' for '--mode <MODE>'"},
      {{"scan", "--project-root", "/p", "--expected-pid", "5"},
       "error: the following required arguments were not provided: --expected-id <EXPECTED_ID>"},
      {{"scan", "--project-root", "/p", "--dry-run", "--cancel-file", "/c"},
       "error: the argument '--dry-run' cannot be used with '--cancel-file <CANCEL_FILE>'"},
      {{"scan", "--project-root", "/p", "--mode", "streaming"},
       "error: the following required arguments were not provided: --name <NAME>"},
      {{"scan", "--project-root", "/p", "--projet-root", "/q"}, "error: unexpected argument '--projet-root' found"},
      {{"scan", "--project-root", "/p", "-p"}, "error: unexpected argument '-p' found"},
      {{"scan", "--project-root", "/p", "extra"}, "error: unexpected argument 'extra' found"},
      {{"scna"}, "error: unrecognized subcommand 'scna'"},
      {{"Scan"}, "error: unrecognized subcommand 'Scan'"},
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"plan", "restart"}, "error: invalid value 'restart' for '<COMMAND>'"},
      {{"plan", "start", "stop"}, "error: unexpected argument 'stop' found"},
      {{"notifications", "slack", "test"}, "error: unrecognized subcommand 'slack'"},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    // Must stop the test here on an unexpected success, because calling error() on a std::expected
    // that holds a value is undefined.
    ASSERT_FALSE(cli) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli.error().exit_status(), 2);
    // Usage errors go to standard error, which leaves standard output free for results.
    EXPECT_FALSE(cli.error().to_stdout());
    EXPECT_EQ(first_line(cli.error()), c.first_line) << ::testing::PrintToString(c.args);
  }
}

TEST(CliParser, UsageErrorLayoutAndSuggestions) {
  auto value = parse({"scan", "--project-root", "/p", "--mode", "stream"});
  ASSERT_FALSE(value);
  // Compares the whole text, blank lines included. A bad value lists the choices but prints no
  // usage line, unlike the unknown subcommand below.
  EXPECT_EQ(value.error().rendered(),
            "error: invalid value 'stream' for '--mode <MODE>'\n  [possible values: atomic, streaming]\n\n"
            "For more information, try '--help'.\n");
  // message() is the bare reason, without the "error: " prefix, the choices or the closing hint.
  EXPECT_EQ(value.error().message(), "invalid value 'stream' for '--mode <MODE>'");

  auto typo = parse({"scna"});
  ASSERT_FALSE(typo);
  // "scna" is "scan" with two letters swapped, near enough for a tip. The usage line is that of
  // the root, the level where matching failed.
  EXPECT_EQ(typo.error().rendered(),
            "error: unrecognized subcommand 'scna'\n\n  tip: a similar subcommand exists: 'scan'\n\n"
            "Usage: velmora [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
  auto option = parse({"scan", "--project-root", "/p", "--projet-root", "/q"});
  ASSERT_FALSE(option);
  EXPECT_NE(option.error().rendered().find("tip: a similar argument exists: '--project-root'"), std::string::npos);
  // The mistake was made inside scan, so its own usage is shown, with the required option spelled
  // out after [OPTIONS].
  EXPECT_NE(option.error().rendered().find("Usage: velmora scan [OPTIONS] --project-root <PROJECT_ROOT>\n"),
            std::string::npos);
  // Nothing in the tree resembles this word, so the tip must be left out and not filled with a
  // poor match.
  auto far = parse({"zzzzzz"});
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().rendered().find("tip:"), std::string::npos);
}

TEST(CliParser, HelpRequestsAndBareGroups) {
  // The long option, the short option and the help word are equal requests. They arrive as a
  // CliError, but with status 0 and standard output as the target.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    auto cli = parse(args);
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().kind(), CliError::Kind::help_requested);
    EXPECT_EQ(cli.error().exit_status(), 0);
    EXPECT_TRUE(cli.error().to_stdout());
    EXPECT_TRUE(cli.error().rendered().starts_with("Test tool\n\nUsage: velmora [OPTIONS] <COMMAND>\n"));
  }
  auto sub = parse({"scan", "--help"});
  ASSERT_FALSE(sub);
  const std::string& help = sub.error().rendered();
  EXPECT_NE(help.find("Usage: velmora scan [OPTIONS] --project-root <PROJECT_ROOT>\n"), std::string::npos);
  EXPECT_NE(help.find("      --project-root <PROJECT_ROOT>"), std::string::npos);
  // Declared on the root only, yet listed for scan because it is global.
  EXPECT_NE(help.find("      --config <CONFIG>"), std::string::npos);
  EXPECT_NE(help.find("[default: atomic] [possible values: atomic, streaming]"), std::string::npos);
  EXPECT_NE(help.find("[env: VELMORA_TEST_SQL_USER]"), std::string::npos);
  // Hidden options are left out of the help, though they remain part of the table and have a field
  // in the record.
  EXPECT_EQ(help.find("--secret"), std::string::npos);
  EXPECT_NE(help.find("  -h, --help"), std::string::npos);

  auto nested = parse({"help", "notifications", "webex", "test"});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().exit_status(), 0);
  EXPECT_NE(nested.error().rendered().find("Usage: velmora notifications webex test [OPTIONS]\n"), std::string::npos);
  // `help <path>` and `<path> -h` must give identical text, so both ways have to resolve to the
  // same command.
  EXPECT_EQ(nested.error().rendered(), parse({"notifications", "webex", "test", "-h"}).error().rendered());

  auto root = parse({"--help"});
  EXPECT_NE(root.error().rendered().find("  scan "), std::string::npos);
  EXPECT_EQ(root.error().rendered().find("secret-tool"), std::string::npos);

  // Stopping before a runnable command prints usage too, but as a failure: status 2 on standard
  // error. A global option alone does not count as a command, so `--config /c` belongs here as
  // well.
  for (const Args& args : {Args{}, Args{"notifications"}, Args{"notifications", "webex"}, Args{"--config", "/c"}}) {
    auto cli = parse(args);
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().kind(), CliError::Kind::help_on_missing) << ::testing::PrintToString(args);
    EXPECT_EQ(cli.error().exit_status(), 2);
    EXPECT_FALSE(cli.error().to_stdout());
    EXPECT_NE(cli.error().rendered().find("Usage: "), std::string::npos);
  }
  // An unknown name after help is a usage error, not a help request, so it does not exit with 0.
  auto bad_help = parse({"help", "nope"});
  ASSERT_FALSE(bad_help);
  EXPECT_EQ(bad_help.error().exit_status(), 2);
}

TEST(CliParser, HiddenSubcommandAndPositional) {
  auto hidden = parse({"secret-tool"});
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->command.record, "SecretTool");
  EXPECT_TRUE(hidden->command.fields.empty());

  auto plan = parse({"plan", "start"});
  ASSERT_TRUE(plan);
  // The positional comes first in the record, ahead of the field for the text option.
  EXPECT_EQ(plan->command.fields[0].id, "command");
  EXPECT_EQ(plan->command.optional_enumeration("command"), "start");
  // A value that starts like an option must be joined with '='.
  EXPECT_FALSE(parse({"plan", "--text", "-start the server"}));
  // Joining with '=' ties the text to the option, so its leading dash is not read as the start of
  // another option.
  auto free_text = parse({"plan", "--text=-start the server"});
  ASSERT_TRUE(free_text) << free_text.error().rendered();
  EXPECT_FALSE(free_text->command.has("command"));
  EXPECT_EQ(*free_text->command.optional_text("text"), "-start the server");
}

TEST(CliParser, NotificationGroupDefaultsAndEmptyValues) {
  auto plain = parse({"notifications", "webex", "test"});
  ASSERT_TRUE(plain);
  // from_record works on the finished record, where defaults are already filled in, and returns
  // the command directly with no error case.
  auto notification = NotificationCommand::from_record(plain->command);
  EXPECT_EQ(notification.channel, NotificationCommand::Channel::webex);
  EXPECT_EQ(notification.title, "Velmora");
  EXPECT_EQ(notification.body, "Webex notifications are connected.");
  // An explicit empty body wins over the default text. The default applies only when the option is
  // absent.
  auto empty = parse({"notifications", "webex", "test", "--title", "T", "--body="});
  ASSERT_TRUE(empty);
  notification = NotificationCommand::from_record(empty->command);
  EXPECT_EQ(notification.title, "T");
  EXPECT_EQ(notification.body, "");
}

TEST(CliConversion, NotificationGroupFromItsOwnMatches) {
  // Kept as a named local because ArgMatches points at commands inside the tree, which must
  // outlive the matches.
  const Command tree = small_tree();
  // This call bypasses the parse helper, so the program name has to be given here.
  auto matches = parse_arguments(tree, {"velmora", "notifications", "webex", "test", "--title", ""});
  ASSERT_TRUE(matches);
  // Takes the matches of the group, one level below the root, and follows them down through the
  // channel to the test leaf.
  auto notification = NotificationCommand::from_matches(*matches->subcommand);
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->channel, NotificationCommand::Channel::webex);
  EXPECT_EQ(notification->title, "");
  EXPECT_EQ(notification->body, "Webex notifications are connected.");

  ArgMatches channel_only;
  // Index 3 is the notifications group. Leaving the nested subcommand empty stands for a group
  // with no channel chosen, which must come back as an error.
  channel_only.command = &tree.subcommands[3];
  auto missing = NotificationCommand::from_matches(channel_only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "a subcommand is required but one was not provided");
}

TEST(CliParser, EnvironmentFallbacksCountEvenWhenEmpty) {
  const Args base = {"scan", "--project-root", "/p"};
  ::setenv("VELMORA_TEST_SQL_USER", "alice", 1);
  ::setenv("VELMORA_TEST_SQLCMD_PATH", "", 1);
  Command tree = small_tree();
  // Starts at the root and must reach the options of scan. The tree has to keep the values itself,
  // as both variables are unset again before the first parse.
  read_environment_fallbacks(tree);
  ::unsetenv("VELMORA_TEST_SQL_USER");
  ::unsetenv("VELMORA_TEST_SQLCMD_PATH");

  // A variable that is set but empty counts as supplied. An empty path is invalid, so the parse
  // fails even though --sqlcmd-path was never typed.
  auto empty_path = parse(base, tree);
  ASSERT_FALSE(empty_path);
  EXPECT_EQ(first_line(empty_path.error()),
            "error: a value is required for '--sqlcmd-path <SQLCMD_PATH>' but none was supplied");

  Args explicit_args = base;
  // A value on the command line replaces the empty one from the environment, so the error goes
  // away and the fallback for sql_user can be seen.
  explicit_args.insert(explicit_args.end(), {"--sqlcmd-path", "/bin/sqlcmd"});
  auto from_env = parse(explicit_args, tree);
  ASSERT_TRUE(from_env) << from_env.error().rendered();
  EXPECT_EQ(*from_env->command.optional_text("sql_user"), "alice");

  // With both sources present the command line wins: bob, not alice.
  explicit_args.insert(explicit_args.end(), {"--sql-user", "bob"});
  auto given = parse(explicit_args, tree);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given->command.optional_text("sql_user"), "bob");

  auto unset = parse(base);  // a tree built with the variables unset
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->command.optional_text("sql_user"), nullptr);
}

TEST(CliParser, RawBytesAcceptedForPathsOnly) {
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, but a POSIX file name may contain them.
  const std::string invalid = "/tmp/\xff\xfe";
  auto path = parse({"scan", "--project-root", invalid});
  ASSERT_TRUE(path);
  // Compares the native bytes, so a path must pass through without any replacement.
  EXPECT_EQ(path->command.path("project_root").native(), invalid);
  auto text = parse({"scan", "--project-root", "/p", "--name", invalid});
  ASSERT_FALSE(text);
  // The message has to be printable, so each bad byte becomes U+FFFD, encoded as EF BF BD: two
  // bytes in, two replacement characters out.
  EXPECT_EQ(first_line(text.error()),
            "error: invalid value '/tmp/\xEF\xBF\xBD\xEF\xBF\xBD' for '--name <NAME>': invalid UTF-8 was detected");
}

TEST(CliParser, SocketAddressForms) {
  // Port 0 and port 65535 are both in range. An IPv6 address needs brackets to separate it from
  // the port.
  for (const char* good : {"127.0.0.1:8787", "0.0.0.0:0", "[::1]:65535", "[fe80::1]:80"}) {
    EXPECT_TRUE(parse_socket_address(good)) << good;
  }
  // Refused for, in turn: no port, IPv6 without brackets, brackets without a port, a leading zero
  // in an octet, three octets, a port above 65535, a signed port, IPv4 in brackets, a host name,
  // and empty text.
  for (const char* bad : {"127.0.0.1", "::1:80", "[::1]", "127.0.0.01:80", "1.2.3:80", "127.0.0.1:65536",
                          "127.0.0.1:+80", "[127.0.0.1]:80", "localhost:80", ""}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  }
  // The stored address drops the brackets; the last member records that it was IPv6.
  EXPECT_EQ(parse_socket_address("[::1]:9"), (SocketAddress{"::1", 9, true}));
}

TEST(CliConversion, ErrorsOfTheRecordConversion) {
  const Command tree = small_tree();
  ArgMatches none;
  // Matches for the root with no subcommand. The parser turns such input into help_on_missing, so
  // missing_subcommand is reached here by calling the conversion directly.
  none.command = &tree;
  auto missing = Cli::from_matches(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CliError::Kind::missing_subcommand);
  EXPECT_EQ(missing.error().message(), "a subcommand is required but one was not provided");
  EXPECT_EQ(missing.error().exit_status(), 2);

  ArgMatches unknown;
  unknown.command = &tree;
  unknown.subcommand_name = "bogus";
  // An empty nested match is enough, because the conversion must give up on the name "bogus"
  // before it needs anything from inside.
  unknown.subcommand = std::make_unique<ArgMatches>();
  auto invalid = Cli::from_matches(unknown);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "the subcommand 'bogus' wasn't recognized");

  // A required field whose value the parse result lacks (a definition out of step with the record).
  ArgMatches lacking;
  lacking.command = &tree;
  lacking.subcommand_name = "scan";
  lacking.subcommand = std::make_unique<ArgMatches>();
  // Names scan as the command but holds no values, so the required project_root cannot be filled.
  lacking.subcommand->command = &tree.subcommands[0];
  auto required = Cli::from_matches(lacking);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().kind(), CliError::Kind::missing_required);
  // The conversion reports the field id, project_root, where the parser would print --project-root
  // <PROJECT_ROOT>.
  EXPECT_EQ(required.error().message(), "the following required argument was not provided: project_root");
}

}  // namespace
}  // namespace velmora::cli
