// The built engine binary end to end: exit statuses, stdout and stderr of good and malformed
// command lines, the configuration step, and the subcommands that are not wired yet.

#include <set>
#include <sstream>

#include "cli/definition.hpp"
#include "cli/not_wired.hpp"
#include "cli/records.hpp"
#include "cli/values.hpp"
#include "engine_run.hpp"

namespace velmora::cli {
namespace {

using testing::EngineOptions;
using testing::run_engine;
using Args = std::vector<std::string>;

// Text without a newline comes back whole, since `find` then gives npos and `substr` takes that as
// the full length. Empty text gives an empty line, which is what accepted rows expect.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Must match the engine's stderr byte for byte, newline included, because the last test recognises
// a refusing command by comparing with it.
std::string not_wired(std::string_view name) {
  return "subcommand `" + std::string(name) + "` is not wired to its feature yet\n";
}

// The text of `--help` serves as the reference here: the other ways to ask for help must print
// exactly the same.
TEST(EngineEntry, HelpAndBareInvocations) {
  const auto help = run_engine({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with("Velmora for Zedorizid development\n\nUsage: velmora [OPTIONS] <COMMAND>\n"));
  // The newline and two blanks before the name tie the match to a row of the listing, so a mention
  // inside a description doesn't count.
  EXPECT_NE(help.out.find("\n  scan-processes "), std::string::npos);
  EXPECT_NE(help.out.find("\n  transfer"), std::string::npos);
  EXPECT_EQ(help.out.find("headless-jps-broker"), std::string::npos);  // hidden
  // Every listed subcommand carries its one line: the 92 that are not hidden, and help.
  {
    const auto commands = help.out.find("Commands:\n");
    const auto options = help.out.find("\nOptions:\n");
    ASSERT_NE(commands, std::string::npos);
    ASSERT_NE(options, std::string::npos);
    // The 10 is the length of "Commands:\n", so the slice starts at the first row and stops before
    // the Options heading.
    std::istringstream listing(help.out.substr(commands + 10, options - commands - 10));
    int listed = 0;
    for (std::string line; std::getline(listing, line);) {
      if (line.empty()) continue;
      ++listed;
      std::istringstream words(line);
      std::string name;
      std::string first_word;
      // Extraction splits on whitespace, so a row with a name and no description leaves
      // `first_word` empty. A description wrapped onto a second line would count as another row
      // and upset the total.
      words >> name >> first_word;
      EXPECT_FALSE(first_word.empty()) << "no description for " << name;
    }
    EXPECT_EQ(listed, 93);
  }
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(run_engine({"-h"}).out, help.out);
  EXPECT_EQ(run_engine({"help"}).out, help.out);

  const auto bare = run_engine({});
  EXPECT_EQ(bare.exit_status, 2);
  EXPECT_EQ(bare.out, "");
  // Without a subcommand the same help text goes to stderr and the status is 2, so a script can't
  // take a bare call for success.
  EXPECT_EQ(bare.err, help.out);

  const auto group = run_engine({"notifications", "telegram"});
  EXPECT_EQ(group.exit_status, 2);
  EXPECT_EQ(group.out, "");
  EXPECT_NE(group.err.find("Usage: velmora notifications telegram [OPTIONS] <COMMAND>"), std::string::npos);

  const auto sub_help = run_engine({"help", "transfer", "request-signing-worker"});
  EXPECT_EQ(sub_help.exit_status, 0);
  EXPECT_TRUE(sub_help.out.starts_with("Bounded local pipe protocol for ordinary account/Telegram proofs only\n"));
  // Naming the path after `help` and adding `--help` to the command itself must lead to the same
  // page, also for a nested command.
  EXPECT_EQ(sub_help.out, run_engine({"transfer", "request-signing-worker", "--help"}).out);
}

// One row of the table below. Status 0 means accepted, 1 means that the parser accepted the line
// but the run then failed, and 2 means that the parser refused it.
struct Case {
  Args args;
  int status;
  std::string err_first_line;  // the whole first line of stderr
  // Changes to the inherited environment; nullopt removes a variable. A row about a missing option
  // needs that, or a value set on the developer's machine could fill the option in.
  std::map<std::string, std::optional<std::string>> env{};
};

TEST(EngineEntry, CommandLinesOfEveryOptionKind) {
  // Shared by two rows, one giving the token file as an option and one through the environment
  // variable, which shows that both sources reach the same check.
  const std::string missing_token_parent =
      "io error: control auth token parent `/nonexistent-velmora` must be an existing directory: No such file or "
      "directory (os error 2)";
  // Several rows sit on either side of a limit. Port 1 is within the parser's 0 to 65535 but
  // refused by the command, as 1 - 1 leaves no usable STOP.PORT; 65536 never gets past the parser.
  // Likewise 4294967296 is 2^32, one more than a pid option takes, while 18446744073709551615 is
  // 2^64 - 1 and is left to the command to refuse. The byte 0xFF is accepted in a path but not in
  // a text value. An environment variable set to an empty string counts as a missing value.
  const std::vector<Case> cases = {
      // Accepted: each reaches its branch (most are not wired yet).
      {{"scan-processes", "--max-results", "+5", "--pretty"}, 0, ""},
      {{"scan-processes", "--project-root", "/tmp/\xff"}, 0, ""},
      {{"set-application-port", "--project-root=/p", "--application-name=", "--port", "1"},
       1,
       "Application gw.port must be between 2 and 65535 because STOP.PORT is gw.port - 1"},
      // The token file's missing parent ends both before anything is bound.
      {{"serve-control", "--listen", "[::1]:9", "--auth-token-file", "/nonexistent-velmora/t"},
       1,
       missing_token_parent},
      {{"serve-control"}, 1, missing_token_parent, {{"VELMORA_CONTROL_AUTH_TOKEN_FILE", "/nonexistent-velmora/t"}}},
      {{"discover-ides", "--explicit-project-root", "/a", "--explicit-project-root", "/a", "--explicit-roots-only"},
       1,
       "--explicit-roots-only requires --membership-only and at least one --explicit-project-root, and cannot be "
       "combined with --cache-only"},
      {{"generate-unused-address-cleanup-sql", "--project-root", "/p", "--transaction-mode", "streaming"},
       1,
       "run configuration `TestServer` was not found"},
      {{"set-application-memory-limit", "--project-root", "/p", "--application-name", "A", "--expected-revision", "r",
        "--max-heap-mib", "18446744073709551615"},
       1,
       "Server memory limit must be one positive integer byte or legacy MiB value (no duplicates or indirection)."},
      {{"notifications", "teams", "test", "--body="},
       1,
       "notification test requires --config with Microsoft Teams enabled"},
      {{"transfer", "listen", "--help"}, 0, ""},
      {{"headless-jps-broker", "--project-root", "/p", "--application-name", " \t "},
       1,
       "headless JPS broker Application identity is invalid"},
      // The broker resolves its launch through the engine's launch model.
      {{"headless-jps-broker", "--project-root", "/", "--application-name", "App", "--ide-app-path",
        "/nonexistent/IDE.app"},
       1,
       "cannot resolve explicit IDE Contents `/nonexistent/IDE.app/Contents`: No such file or directory (os error 2)"},
      // Refused by the parser.
      {{"scna-processes"}, 2, "error: unrecognized subcommand 'scna-processes'"},
      {{"--version"}, 2, "error: unexpected argument '--version' found"},
      {{"scan-processes", "--pretty", "--pretty"}, 2, "error: the argument '--pretty' cannot be used multiple times"},
      {{"scan-processes", "--pretty=false"},
       2,
       "error: unexpected value 'false' for '--pretty' found; no more were expected"},
      {{"scan-processes", "--project-root", ""},
       2,
       "error: a value is required for '--project-root <PROJECT_ROOT>' but none was supplied"},
      {{"scan-processes", "--max-results", "x"},
       2,
       "error: invalid value 'x' for '--max-results <MAX_RESULTS>': invalid digit found in string"},
      {{"scan-processes", "--application-name", "\xff"},
       2,
       "error: invalid value '\xEF\xBF\xBD' for '--application-name <APPLICATION_NAME>': invalid UTF-8 was detected"},
      {{"set-application-port", "--project-root=/p", "--application-name=A", "--port", "65536"},
       2,
       "error: invalid value '65536' for '--port <PORT>': expected a decimal integer in 0..=65535"},
      {{"terminate-process", "--project-root", "/p", "--pid", "4294967296"},
       2,
       "error: invalid value '4294967296' for '--pid <PID>': expected a decimal integer in 0..=4294967295"},
      {{"terminate-process", "--project-root", "/p", "--pid", "-1"},
       2,
       "error: invalid value '-1' for '--pid <PID>': expected a decimal integer in 0..=4294967295"},
      {{"serve-control", "--listen", "localhost:8787", "--auth-token-file", "/t"},
       2,
       "error: invalid value 'localhost:8787' for '--listen <LISTEN>': invalid socket address syntax"},
      {{"serve-control"},
       2,
       "error: the following required arguments were not provided: --auth-token-file <AUTH_TOKEN_FILE>",
       {{"VELMORA_CONTROL_AUTH_TOKEN_FILE", std::nullopt}}},
      {{"generate-cleanup-sql", "--project-root", "/p", "--transaction-mode", "stream"},
       2,
       "error: invalid value 'stream' for '--transaction-mode <TRANSACTION_MODE>'"},
      {{"generate-cleanup-sql", "--project-root", "/p"},
       2,
       "error: a value is required for '--sqlcmd-path <SQLCMD_PATH>' but none was supplied",
       {{"ZEDORIZID_SQLCMD_PATH", ""}}},
      {{"run-project-build-task", "--project-root", "/p", "--task", "build", "--block-build-on-low-memory"},
       2,
       "error: a value is required for '--block-build-on-low-memory <BLOCK_BUILD_ON_LOW_MEMORY>' but none was "
       "supplied"},
      {{"run-project-build-task", "--project-root", "/p", "--task", "build", "--block-build-on-low-memory", "yes"},
       2,
       "error: invalid value 'yes' for '--block-build-on-low-memory <BLOCK_BUILD_ON_LOW_MEMORY>'"},
      {{"dispatch", "restart"}, 2, "error: invalid value 'restart' for '<COMMAND>'"},
      {{"notifications", "slack", "test"}, 2, "error: unrecognized subcommand 'slack'"},
      // A parse error comes before the configuration is loaded.
      {{"--config", "/nonexistent/velmora.toml", "scan-processes", "--bogus"},
       2,
       "error: unexpected argument '--bogus' found"},
  };
  // The table compares only the first line of a refusal, so the full layout with its list of
  // values is pinned once here. Adding, renaming or reordering a dispatch value changes this text.
  const auto dispatch_values = run_engine({"dispatch", "restart"});
  EXPECT_EQ(dispatch_values.err,
            "error: invalid value 'restart' for '<COMMAND>'\n  [possible values: start-ide, stop-ide, "
            "clean-start-ide, hard-clean-start-ide, start-server, stop-server, force-stop-server, restart-server, "
            "restart-ide, clean-restart-ide, full-clean-restart-ide, clean-restart-server, full-clean-restart-server, "
            "enable-product-model-validation, disable-product-model-validation, optimize-zedorizid-server, "
            "delete-project]\n\nFor more information, try '--help'.\n");
  for (const auto& c : cases) {
    const auto result = run_engine(c.args, EngineOptions{.env = c.env});
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(result.exit_status, c.status);
    // For an accepted row the expected line is empty, so anything on the first line of stderr
    // fails it.
    EXPECT_EQ(first_line(result.err), c.err_first_line);
    // Stdout is checked only for failing rows, because accepted rows print results that depend on
    // the machine.
    if (c.status != 0) {
      EXPECT_EQ(result.out, "");
    }
    if (c.status == 1) {
      EXPECT_EQ(result.err, c.err_first_line + "\n");  // one line, no prefix
    }
    if (c.status == 2) {
      // A value outside a fixed set lists the set instead of the usage line.
      const bool set_refusal = result.err.find("\n  [possible values: ") == c.err_first_line.size();
      // The list counts only if it starts exactly where the expected first line ends. When it is
      // absent, `find` gives npos, which can't equal that length, and the usage text is required
      // instead.
      EXPECT_NE(result.err.find(set_refusal ? "\n  [possible values: " : "\n\nUsage: velmora"), std::string::npos);
      EXPECT_TRUE(result.err.ends_with("\n\nFor more information, try '--help'.\n"));
    }
  }
}

// A bad configuration must end the run before the subcommand acts, wherever `--config` stands on
// the command line.
TEST(EngineEntry, ConfigurationIsLoadedBeforeAnyBranch) {
  testing::TempDir dir;
  // A command with a lasting effect is used here: if the configuration were loaded after the
  // branch, the installer would already have run by the time the missing file was reported.
  const auto missing = run_engine({"--config", (dir / "missing.toml").string(), "install-gradle-bootstrap"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "required file was not found: " + (dir / "missing.toml").string() + "\n");

  // The same option after the subcommand.
  const auto after = run_engine({"install-gradle-bootstrap", "--config", (dir / "missing.toml").string()});
  EXPECT_EQ(after.err, missing.err);

  testing::write_file(dir / "bad.toml", "this is = = not toml\n");
  // Only the status and the empty stdout are checked; the wording for a syntax error is left open.
  const auto bad = run_engine({"--config", (dir / "bad.toml").string(), "scan-processes"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.out, "");

  // Keys nested far beyond what the TOML reader can recurse through: refused, not a crash.
  std::string parts = "a";
  // The loop adds 30,999 parts to the first one, which makes a key of 31,000 parts in 61,999
  // characters.
  for (int i = 1; i < 31'000; ++i) parts += ".a";
  // The same depth is tried as a dotted key and as a table header, since both forms nest tables.
  for (const std::string& deep : {parts + " = 1\n", "[" + parts + "]\n"}) {
    testing::write_file(dir / "deep.toml", deep);
    const auto refused = run_engine({"--config", (dir / "deep.toml").string(), "discover-toolchains", "--cache-only"});
    // A stack overflow would end the process by a signal, which `run_engine` reports here along
    // with exit status -1.
    EXPECT_EQ(refused.signal, 0);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "app config is invalid\n");
  }

  // Each row is run twice: without a configuration, where the command must ask for one, and with
  // an empty one, where it must get past that demand to the outcome in the `loaded_` fields.
  struct NeedsConfig {
    Args args;
    std::string without_config;
    int loaded_status;
    std::string loaded_err;
  };
  const std::vector<NeedsConfig> need_config = {
      // Monitoring is off in an empty configuration: the monitor ends at once.
      {{"monitor-idea-builds", "--project-root", "/p", "--application-name", "A"},
       "IDEA build monitoring requires --config\n",
       0,
       ""},
      {{"monitor-idea-builds-batch", "--targets-json", "[]", "--parent-pid", "1"},
       "IDEA batch observation requires --config\n",
       1,
       "IDEA batch observation: positive parent PID must match the actual Unix direct parent\n"},
      // The engine's parent here is the test, not the signed native app.
      {{"drain-lifecycle-notifications"},
       "lifecycle notification outbox drain requires --config\n",
       1,
       "lifecycle notification authority requires the native Velmora app\n"},
  };
  // An empty file is valid TOML, so loading succeeds and the settings keep their defaults.
  testing::write_file(dir / "empty.toml", "");
  for (const auto& [args, message, loaded_status, loaded_err] : need_config) {
    const auto without = run_engine(args);
    EXPECT_EQ(without.exit_status, 1);
    EXPECT_EQ(without.err, message);
    // The option goes before the subcommand's name, so a row's arguments can be appended
    // unchanged.
    Args with = {"--config", (dir / "empty.toml").string()};
    with.insert(with.end(), args.begin(), args.end());
    const auto loaded = run_engine(with);
    EXPECT_EQ(loaded.exit_status, loaded_status);
    EXPECT_EQ(loaded.err, loaded_err);
  }
}

// Writing to a pipe without a reader raises SIGPIPE, whose default action kills the process. The
// engine must survive that and end through its own error path.
TEST(EngineEntry, ClosedStandardOutputEndsWithAMessageNotASignal) {
  const auto result = run_engine({"--help"}, EngineOptions{.env = {}, .close_stdout_reader = true});
  // Needed beside the status check: a run killed by a signal has exit status -1, which also
  // differs from 0.
  EXPECT_EQ(result.signal, 0);
  EXPECT_NE(result.exit_status, 0);
}

// A minimal accepted command line for a command: its required options with a valid value.
Args minimal_args(const Command& command) {
  Args args{std::string(command.name)};
  // Options that are required unless another one is given. Supplying the option itself satisfies
  // the relation without having to choose an alternative.
  std::set<std::string_view> needed;
  for (const Relation& relation : command.relations) {
    if (relation.kind == RelationKind::required_unless_any) needed.insert(relation.option);
  }
  for (const Option& option : command.options) {
    if (option.presence != Presence::required && !needed.contains(option.id)) continue;
    args.push_back("--" + option_long_name(option));
    // The values only have to pass the parser. An enumeration takes its first choice, so its list
    // must not be empty, and a socket address needs a numeric host, as a name like `localhost` is
    // refused. Kinds not named here get "1".
    switch (option.kind) {
      case ValueKind::path:
        args.emplace_back("/tmp/velmora-e2e");
        break;
      case ValueKind::boolean:
        args.emplace_back("true");
        break;
      case ValueKind::enumeration:
        args.emplace_back(option.choices.front());
        break;
      case ValueKind::socket_address:
        args.emplace_back("127.0.0.1:1");
        break;
      case ValueKind::text:
        args.emplace_back("x");
        break;
      default:
        args.emplace_back("1");
        break;
    }
  }
  // A wired log watch waits for its log up to the time limit: keep it short.
  if (command.name == "watch-logs") args.insert(args.end(), {"--timeout-seconds", "1"});
  // A group can't run by itself, so the line goes on with its first subcommand, built the same
  // way, until a command without subcommands is reached. The group's own options stay before the
  // subcommand's name.
  if (!command.subcommands.empty()) {
    Args rest = minimal_args(command.subcommands.front());
    args.insert(args.end(), rest.begin(), rest.end());
  }
  return args;
}

// Finds the unwired commands by running them and compares the result with the list kept in the
// code, so the list can't drift from what the binary does.
TEST(EngineEntry, TheRefusingSetIsTheNotWiredList) {
  testing::TempDir dir;
  testing::write_file(dir / "empty.toml", "");
  const Command tree = Cli::command_definition();
  // Adding or removing a top-level command changes this count, so the number has to be updated
  // along with the command.
  ASSERT_EQ(tree.subcommands.size(), 94u);
  std::set<std::string> refusing;
  for (const Command& command : tree.subcommands) {
    // Run as root it installs into the system's trusted Gradle directory; its own test runs it
    // under a private overlay of /etc.
    if (command.name == "install-gradle-bootstrap") continue;
    // Runs until it is interrupted; tests/commands/studio/monitor_ide_e2e_test.cpp runs it.
    if (command.name == "monitor-ide") continue;
    // The transfer group's subcommands are listed one by one; other groups by their name.
    std::vector<std::pair<std::string, Args>> lines;
    // A transfer entry carries both words as its name, the form the list must use too. Any other
    // group is tried through its first subcommand only, and the outcome is recorded under the
    // group's name.
    if (command.name == "transfer") {
      for (const Command& subcommand : command.subcommands) {
        Args line = {"transfer"};
        const Args rest = minimal_args(subcommand);
        line.insert(line.end(), rest.begin(), rest.end());
        lines.emplace_back("transfer " + std::string(subcommand.name), std::move(line));
      }
    } else {
      lines.emplace_back(std::string(command.name), minimal_args(command));
    }
    for (const auto& [name, line] : lines) {
      Args args = {"--config", (dir / "empty.toml").string()};
      args.insert(args.end(), line.begin(), line.end());
      // The parser expects the program name as the first element, while `run_engine` adds it
      // itself, so two forms of the line are needed.
      Args with_program = args;
      with_program.insert(with_program.begin(), "Velmora");
      auto parsed = Cli::try_parse_from(tree, with_program);
      // Parsing in this process first exposes a line that `minimal_args` built wrongly. In the
      // binary it would exit with 2 and quietly pass for a command that is wired.
      ASSERT_TRUE(parsed) << parsed.error().rendered();
      // Wired commands run for real: their state goes to a home and readiness folder of the test.
      const auto result =
          run_engine(args, {.env = {{"HOME", (dir / "home").string()},
                                    {"VELMORA_SERVER_READINESS_STATE_DIR", (dir / "readiness").string()}}});
      // Only the exact refusal counts. A wired command may succeed or fail for reasons of its own
      // on these dummy values, and either way it stays out of the set.
      if (result.exit_status == 1 && result.err == not_wired(name) && result.out.empty()) refusing.insert(name);
    }
  }
  const std::set<std::string> listed(not_wired_subcommands.begin(), not_wired_subcommands.end());
  // Fails in both directions: for a command that refuses but isn't listed, and for one that is
  // wired but still listed. As both sides are sets, the order of the list doesn't matter.
  EXPECT_EQ(refusing, listed);
}

}  // namespace
}  // namespace velmora::cli
