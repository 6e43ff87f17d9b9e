// The five Application settings subcommands of the built engine on a copy of a small project.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cli/engine_run.hpp"
#include "project/application_vm_arguments.hpp"
#include "support/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using velmora::testing::EngineOptions;
using velmora::testing::EngineRun;
using velmora::testing::read_file;
using velmora::testing::run_engine;
using velmora::testing::TempDir;

namespace {

// Runs the built engine on a throwaway copy of a small project and compares exit status, output
// and the whole workspace file byte for byte. Each test builds its own Project, which keeps the
// file's starting text; expected files are that text with the Server's VM arguments swapped, so a
// change anywhere else fails the comparison. Commands that take an expected revision need that of
// the file as it stands at that moment, so the edits form a chain. An .epoch file in the state
// directory shows that readiness was invalidated.
constexpr std::string_view kServerVm = "-Xms1g -Xmx4g -Dgw.port=${jettyPort} -DSTOP.PORT=8179 -Dgw.pc.env=dev";

struct Project {
  TempDir tmp;
  // Members are initialised in declaration order, so tmp must stay first: the paths below are
  // built from it. The state directory is named here but not created.
  fs::path root = tmp / "project";
  fs::path workspace = root / ".idea" / "workspace.xml";
  fs::path state = tmp / "state";
  std::string original;

  Project() {
    fs::copy(velmora::testing::fixture_dir() / "project" / "application-settings", root,
             fs::copy_options::recursive);
    original = read_file(workspace);
  }

  // The original workspace with the Server's VM_PARAMETERS attribute text replaced.
  std::string with_server_vm(std::string_view escaped) const {
    // Starts from the original text, not the file's current one, so the result is the whole file
    // expected after a chain of edits. The fixture must contain kServerVm word for word; otherwise
    // find gives npos and replace throws std::out_of_range.
    std::string text = original;
    const std::string old = "value=\"" + std::string(kServerVm) + "\"";
    text.replace(text.find(old), old.size(), "value=\"" + std::string(escaped) + "\"");
    return text;
  }

  EngineRun run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                std::optional<fs::path> state_dir = std::nullopt) {
    // The common options go in right after the subcommand, so args must not be empty. The vector
    // is the method's own copy, so the tables in the tests keep their rows.
    args.insert(args.begin() + 1, {"--project-root", root.string(), "--application-name", "Server"});
    EngineOptions options;
    options.env["VELMORA_SERVER_READINESS_STATE_DIR"] = state_dir.value_or(state).string();
    options.env["HOME"] = (tmp / "home").string();
    options.stdin_bytes = std::move(input);
    return run_engine(args, options);
  }

  bool readiness_invalidated() const {
    // Iterating over a missing directory throws, so absence is answered first and counts as not
    // invalidated.
    if (!fs::exists(state)) return false;
    for (const auto& e : fs::directory_iterator(state)) {
      if (e.path().extension() == ".epoch") return true;
    }
    return false;
  }
};

std::string revision_of(const std::string& bytes) { return velmora::project::application_vm_arguments_revision(bytes); }

std::string snapshot_json(std::string_view vm, const std::string& revision, std::string_view heap = "") {
  // Escapes just the quote, newline and tab the tests use, so vm must hold no backslash or other
  // control character. The heap text is pasted in raw after the revision and has to bring its own
  // leading comma.
  std::string escaped;
  for (char c : vm) {
    if (c == '"')
      escaped += "\\\"";
    else if (c == '\n')
      escaped += "\\n";
    else if (c == '\t')
      escaped += "\\t";
    else
      escaped += c;
  }
  return R"({"schema_version":"application_vm_arguments.v1","application_name":"Server","vm_arguments":")" + escaped +
         R"(","revision":")" + revision + "\"" + std::string(heap) + "}\n";
}

// A gw.port whose pair (port - 1, port) is free at the moment.
std::uint16_t free_pair() { return velmora::testing::free_loopback_port_pair(); }

TEST(ApplicationSettingsE2e, EditsOnlyTheServerElementAndReportsAsSpecified) {
  Project p;
  const auto inspect = p.run({"inspect-application-vm-arguments"});
  EXPECT_EQ(inspect.exit_status, 0) << inspect.err;
  EXPECT_EQ(inspect.out, snapshot_json(kServerVm, revision_of(p.original)));
  EXPECT_FALSE(p.readiness_invalidated());

  const auto env = p.run({"set-application-environment", "--env", "  local "});
  EXPECT_EQ(env.exit_status, 0) << env.err;
  EXPECT_EQ(env.out + env.err, "");
  EXPECT_TRUE(p.readiness_invalidated());
  std::string vm = "-Xms1g -Xmx4g -Dgw.port=${jettyPort} -DSTOP.PORT=8179 -Dgw.pc.env=local";
  EXPECT_EQ(read_file(p.workspace), p.with_server_vm(vm));

  // The environment was changed in its place, but the port pair moves: both old properties are
  // taken out, including the ${jettyPort} reference, and written again at the end. With port 9001
  // the tail reads -Dgw.port=9001 -DSTOP.PORT=9000.
  const std::uint16_t port = free_pair();
  const auto set_port = p.run({"set-application-port", "--port", std::to_string(port)});
  EXPECT_EQ(set_port.exit_status, 0) << set_port.err;
  EXPECT_EQ(set_port.out + set_port.err, "");
  vm = "-Xms1g -Xmx4g -Dgw.pc.env=local -Dgw.port=" + std::to_string(port) + " -DSTOP.PORT=" + std::to_string(port - 1);
  EXPECT_EQ(read_file(p.workspace), p.with_server_vm(vm));

  // Standard input carries plain text, the file holds its XML form and the JSON reply holds the
  // plain text again. The newline and tab become &#10; and &#9; because an XML parser turns
  // literal ones in an attribute value into spaces.
  const std::string edited = vm + " -Dx=\"a b\"\n\t-Dy=1";
  const auto save =
      p.run({"set-application-vm-arguments", "--expected-revision", revision_of(read_file(p.workspace))}, edited);
  EXPECT_EQ(save.exit_status, 0) << save.err;
  const std::string saved = p.with_server_vm(vm + " -Dx=&quot;a b&quot;&#10;&#9;-Dy=1");
  EXPECT_EQ(read_file(p.workspace), saved);
  EXPECT_EQ(save.out, snapshot_json(edited, revision_of(saved)));

  const auto limit =
      p.run({"set-application-memory-limit", "--expected-revision", revision_of(saved), "--max-heap-mib", "4096"});
  EXPECT_EQ(limit.exit_status, 0) << limit.err;
  // 4096 MiB is stored in bytes: 4096 * 1048576 = 4294967296.
  const std::string limited =
      p.with_server_vm(vm + " -Dx=&quot;a b&quot;&#10;&#9;-Dy=1 -Dvelmora.server.maxHeapBytes=4294967296");
  EXPECT_EQ(read_file(p.workspace), limited);
  EXPECT_EQ(limit.out, snapshot_json(edited + " -Dvelmora.server.maxHeapBytes=4294967296", revision_of(limited),
                                     R"(,"server_max_heap_mib":4096,"server_max_heap_bytes":4294967296)"));

  const auto cleared =
      p.run({"set-application-memory-limit", "--expected-revision", revision_of(limited), "--use-application-default"});
  EXPECT_EQ(cleared.exit_status, 0) << cleared.err;
  // Clearing the limit removes the property but leaves the space that separated it, hence the
  // blank after -Dy=1.
  EXPECT_EQ(read_file(p.workspace), p.with_server_vm(vm + " -Dx=&quot;a b&quot;&#10;&#9;-Dy=1 "));
}

TEST(ApplicationSettingsE2e, RefusalsLeaveFileAndReadinessAlone) {
  Project p;
  const std::string revision = revision_of(p.original);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;
  };
  // The input of 131073 bytes is one over the limit. The row with the stale revision also asks for
  // 1000 bytes, far below the 1 GiB of -Xms1g, so its message shows that the revision is compared
  // before the Xms bound.
  const Case cases[] = {
      {{"set-application-port", "--port", "1"},
       std::nullopt,
       "Application gw.port must be between 2 and 65535 because STOP.PORT is gw.port - 1"},
      {{"set-application-vm-arguments", "--expected-revision", revision},
       std::string(131073, 'a'),
       "Application VM arguments exceed the 131072 byte limit"},
      {{"set-application-vm-arguments", "--expected-revision", revision},
       std::string("-Xmx1g \xff"),
       "Application VM arguments supplied on stdin must be valid UTF-8"},
      {{"set-application-memory-limit", "--expected-revision", std::string(64, 'a'), "--max-heap-bytes", "1000"},
       std::nullopt,
       "Application XML changed after the memory editor was opened. Reopen the editor."},
      {{"set-application-memory-limit", "--expected-revision", revision, "--max-heap-bytes", "1000"},
       std::nullopt,
       "Server memory limit is below the Application's Xms. Increase the limit or edit Xms in VM args."},
      {{"set-application-memory-limit", "--expected-revision", revision, "--max-heap-mib", "0"},
       std::nullopt,
       "Server memory limit must be one positive integer byte or legacy MiB value (no duplicates or indirection)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto run = p.run(c.args, c.input);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, c.err + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(p.workspace), p.original);
    EXPECT_FALSE(p.readiness_invalidated());
  }

  // These reach the file after invalidating readiness, and refuse there.
  const Case late[] = {
      {{"set-application-vm-arguments", "--expected-revision", std::string(64, 'a')},
       "-Xmx1g",
       "refusing to save VM arguments for Application `Server` because its IntelliJ XML changed after the editor was "
       "opened"},
      {{"set-application-vm-arguments", "--expected-revision", revision},
       "-Xms1g -Dgw.port=8181 -DSTOP.PORT=8179 -Dgw.pc.env=dev",
       "reserved VM property `-Dgw.port` is managed by Velmora and cannot be edited"},
      // Exactly the byte limit passes the standard-input read.
      {{"set-application-vm-arguments", "--expected-revision", revision},
       std::string(131072, 'a'),
       "reserved VM property `-Dgw.port` is managed by Velmora and cannot be edited"},
      {{"set-application-environment", "--env", "my env"},
       std::nullopt,
       "invalid Zedorizid environment `my env`: use a plain database-config environment name"},
  };
  // This loop has to follow the first one: both share one Project, and an .epoch file left here
  // would break the earlier checks for false. The input of 131072 letters passes the size limit
  // and is refused later, because it drops the managed -Dgw.port.
  for (const auto& c : late) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto run = p.run(c.args, c.input);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, c.err + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(p.workspace), p.original);
  }
  EXPECT_TRUE(p.readiness_invalidated());
}

TEST(ApplicationSettingsE2e, SingleQuotedOptionKeepsItsQuotes) {
  Project p;
  // The name attribute is part of the searched text so that both attributes change their quotes
  // together. The same helper makes the input file and the expected result, so an edit that wrote
  // double quotes would fail.
  const auto quoted = [&](std::string_view vm) {
    std::string text = p.original;
    const std::string old = "name=\"VM_PARAMETERS\" value=\"" + std::string(kServerVm) + "\"";
    text.replace(text.find(old), old.size(), "name='VM_PARAMETERS' value='" + std::string(vm) + "'");
    return text;
  };
  velmora::testing::write_file(p.workspace, quoted(kServerVm));
  const auto env = p.run({"set-application-environment", "--env", "local"});
  EXPECT_EQ(env.exit_status, 0) << env.err;
  const std::string vm = "-Xms1g -Xmx4g -Dgw.port=${jettyPort} -DSTOP.PORT=8179 -Dgw.pc.env=local";
  EXPECT_EQ(read_file(p.workspace), quoted(vm));
  const auto inspect = p.run({"inspect-application-vm-arguments"});
  EXPECT_EQ(inspect.exit_status, 0) << inspect.err;
  EXPECT_EQ(inspect.out, snapshot_json(vm, revision_of(quoted(vm))));
}

TEST(ApplicationSettingsE2e, AnOccupiedStopPortIsNamedAndNothingIsWritten) {
  Project p;
  const std::uint16_t port = free_pair();
  // The listener takes port - 1 and leaves gw.port itself free, so the refusal has to name
  // STOP.PORT. SOCK_CLOEXEC keeps the descriptor out of programs the test starts, and the socket
  // stays open until the engine has returned.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port - 1));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const auto run = p.run({"set-application-port", "--port", std::to_string(port)});
  ::close(listener);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "Application `Server` cannot use gw.port=" + std::to_string(port) + " because its STOP.PORT " +
                         std::to_string(port - 1) + " is already used by a TCP listener\n");
  EXPECT_EQ(read_file(p.workspace), p.original);
}

}  // namespace
