// The build controller program, compiled from the engine's embedded source against the fake
// IDE's builder class path, driven over real pipes by the broker's side of the line protocol,
// with the fake BuildMain connecting to its port.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <fstream>
#include <optional>
#include <set>

#include "jps_watch/buildmain_attestation_channel.hpp"
#include "jps_capability/child_environment.hpp"
#include "jps_launch/controller_compile.hpp"
#include "jps_records/controller_failure.hpp"
#include "jps_compiler/controller_protocol.hpp"
#include "jps_launch/execution_launch.hpp"
#include "jps_state/fs_state_ordinal.hpp"
#include "jps_launch/scoped_build_payload.hpp"
#include "platform/spawn.hpp"
#include "process/command_spec.hpp"
#include "support/attested_builder.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_ide.hpp"
#include "support/real_jvm.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kIde = velmora::testing::fake_ide_dir() / "FakeIdea.app/Contents";
const fs::path kJava = kIde / "jbr/Contents/Home/bin/java";
constexpr std::string_view kSession = "0d7c2b1e-5a3f-4c6d-9e8f-1a2b3c4d5e6f";
constexpr std::string_view kOtherSession = "9f8e7d6c-5b4a-4321-8765-43210fedcba9";

// The controller compiled once per test program, as the broker's preparation compiles it.
const fs::path& compiled_controller() {
  static testing::TempDir root;
  static const fs::path directory = [] {
    ValidatedBuildMainLaunch launch;
    launch.product_build = "IC-243.21565.193";
    launch.javac_executable = testing::kJdk17Home / "bin/javac";
    launch.builder_classpath = testing::fake_ide_builder_libraries(kIde);
    std::atomic<bool> stop{false};
    const auto compiled = ensure_controller_compiled(launch, root / "controller-cache", stop);
    EXPECT_TRUE(compiled) << (compiled ? "" : compiled.error().text());
    return compiled ? compiled->cache_directory : fs::path();
  }();
  return directory;
}

// One real JVM child in the broker's child environment, its standard error in a file; killed
// and reaped at the end.
struct Jvm {
  platform::SpawnedChild child;
  fs::path log;
  bool reaped = false;

  Jvm(const std::vector<std::string>& arguments, fs::path error_log, bool piped,
      std::vector<platform::KeptFd> keep = {})
      : log(std::move(error_log)) {
    process::CommandSpec command(kJava.string());
    // No performance-data file: the controller speaks its protocol on standard output, where a JVM
    // that finds its pid's file in /tmp/hsperfdata_<user> locked (by a JVM of another pid namespace
    // of the suite's) prints its warning, and the first line is then not the controller's.
    command.append_args({"-Xshare:auto", "-XX:TieredStopAtLevel=1", "-XX:-UsePerfData"});
    command.append_args(arguments);
    platform::SpawnRequest request = process::prepare_command(command);
    // The broker's environment for both children: C.UTF-8 keeps the project's non-ASCII path whole.
    if (Status environment = apply_credential_free_child_environment(request); !environment) {
      ADD_FAILURE() << environment.error().text();
      return;
    }
    platform::UniqueFd err(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    request.in = piped ? platform::Stdio::pipe() : platform::Stdio::null();
    platform::UniqueFd out(::open(output_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    request.out = piped ? platform::Stdio::pipe() : platform::Stdio::from_fd(out.get());
    request.err = platform::Stdio::from_fd(err.get());
    request.keep = std::move(keep);
    auto spawned = platform::spawn(request);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().text();
      return;
    }
    child = std::move(*spawned);
  }
  ~Jvm() {
    if (child.pid > 0 && !reaped) {
      ::kill(child.pid, SIGKILL);
      exit_status();
    }
  }
  // The exit status (-1 when killed), waiting at most 60 s.
  int exit_status() {
    if (child.pid <= 0) return -1;
    if (!reaped) {
      pollfd exited{child.pidfd.get(), POLLIN, 0};
      if (::poll(&exited, 1, 60'000) <= 0) ::kill(child.pid, SIGKILL);
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
      reaped = true;
      status = info.si_code == CLD_EXITED ? info.si_status : -1;
    }
    return status;
  }
  std::string errors() const { return testing::read_file(log); }
  // Standard output, when it is not piped.
  fs::path output_file() const { return log.string() + ".out"; }

 private:
  int status = -1;
};

// A JPS project with a non-ASCII root, its builder's system directory, and the launch that
// names the two real command lines.
struct Fixture {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "projekt-ü";
  fs::path system = root / ".idea/settings/system/compile-server";
  std::vector<testing::JpsModuleSpec> modules = {{"core", 3, {}}, {"app", 3, {"core"}}};
  execution_launch::JpsExecutionLaunch launch;

  Fixture() {
    testing::write_build_project(root);
    testing::write_jps_project(root, modules);
    fs::create_directories(system / "data/_temp_");
    launch = testing::fake_ide_execution_launch(kIde, root);
  }
  fs::path output(const std::string& module, int index) const { return testing::jps_class(root, module, index); }
};

// The controller, read by the protocol reader and written by the broker's writers.
struct CompiledControllerRun {
  std::optional<Jvm> jvm;
  std::shared_ptr<ProtocolChannel> lines = make_protocol_channel();

  CompiledControllerRun(const Fixture& fixture, const std::string& name, std::vector<std::string> jvm_options = {}) {
    auto arguments = fixture.launch.controller_arguments(compiled_controller(), kSession);
    EXPECT_TRUE(arguments) << arguments.error().text();
    // A small fixed heap, as the broker gives the controller: many may run side by side.
    jvm_options.insert(jvm_options.begin(), {"-Xmx64m", "-XX:+UseSerialGC"});
    arguments->insert(arguments->begin(), jvm_options.begin(), jvm_options.end());
    jvm.emplace(*arguments, fixture.dir / (name + ".controller.log"), true);
    spawn_protocol_reader(std::move(jvm->child.stdout_pipe), lines);
  }
  int input() const { return jvm->child.stdin_pipe.get(); }
  // The next line, or "<closed>", "<silent>" (nothing within `wait`) or the reader's error.
  std::string next(std::chrono::milliseconds wait = 60s) {
    auto item = lines->pop(rt::Deadline::after(wait), rt::Interrupt{});
    if (std::holds_alternative<rt::Closed>(item)) return "<closed>";
    if (!std::holds_alternative<ProtocolItem>(item)) return "<silent>";
    const auto& got = std::get<ProtocolItem>(item);
    if (const auto* line = std::get_if<ProtocolLine>(&got)) return line->text;
    return "<error: " + std::get<ProtocolError>(got).text + ">";
  }
  // The port of the first line.
  std::uint16_t port() {
    const std::string line = next();
    EXPECT_TRUE(line.starts_with("VLJPS\tPORT\t")) << line << "\n" << jvm->errors();
    return line.starts_with("VLJPS\tPORT\t") ? static_cast<std::uint16_t>(std::stoi(line.substr(11))) : 0;
  }
  // The text of the next line, which must be the FAILURE line.
  std::string failure() {
    const std::string line = next();
    if (recognize_controller_line(line) != ControllerLineKind::Failure) return "not a failure: " + line;
    return decode_controller_failure(line);
  }
  // The next line, a FAILURE shown as "FAILURE " and its decoded text.
  std::string shown() {
    const std::string line = next();
    return recognize_controller_line(line) == ControllerLineKind::Failure ? "FAILURE " + decode_controller_failure(line)
                                                                          : line;
  }
  void write(std::string_view bytes) const {
    const auto written = write_stage_payload(input(), bytes);
    EXPECT_TRUE(written) << written.error().text();
  }
  void close_input() { jvm->child.stdin_pipe.reset(); }
};

// The fake BuildMain started by the launch's builder command against the controller's port.
std::unique_ptr<Jvm> start_builder(const Fixture& fixture, std::uint16_t port, const std::string& name,
                                   std::string_view session = kSession, std::vector<std::string> options = {}) {
  auto command = fixture.launch.builder_command(port, session, "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");
  if (!command) {
    ADD_FAILURE() << command.error().text();
    return nullptr;
  }
  options.insert(options.end(), command->begin(), command->end());
  return std::make_unique<Jvm>(options, fixture.dir / (name + ".builder.log"), false);
}

// Commits the staged request; the builder's build then succeeds and both children end.
void expect_committed_build_succeeds(CompiledControllerRun& controller, Jvm& builder) {
  ASSERT_TRUE(write_commit(controller.input()));
  EXPECT_EQ(controller.next(), "VLJPS\tDELIVERED");
  EXPECT_EQ(controller.next(), "VLJPS\tRESULT\tSUCCESS");
  EXPECT_EQ(controller.next(), "<closed>");
  EXPECT_EQ(controller.jvm->exit_status(), 0) << controller.jvm->errors();
  EXPECT_EQ(builder.exit_status(), 0) << builder.errors();
}

ResolvedBuildScope project_scope() {
  ResolvedBuildScope scope;
  scope.request_kind = "project_make";
  scope.target_types = {"all-modules"};
  scope.parameters = {{std::string(kExecutionSessionIdKey), "7"}};
  return scope;
}

ResolvedBuildScope application_scope(std::vector<std::string> modules) {
  ResolvedBuildScope scope;
  scope.request_kind = "application_make";
  scope.modules = std::move(modules);
  scope.recursive_dependencies = true;
  scope.target_types = application_target_types(false);
  scope.parameters = {{"RUN_CONFIGURATION", "Application: Server"}, {std::string(kExecutionSessionIdKey), "7"}};
  return scope;
}

std::string payload(PayloadMode mode, std::int64_t ordinal, const SourceDelta& delta, const fs::path& root,
                    const ResolvedBuildScope& scope) {
  auto rendered = render_scoped_build_payload(mode, ordinal, delta, root, scope);
  EXPECT_TRUE(rendered) << rendered.error().text();
  return rendered ? *rendered : "";
}

class HeadlessJpsControllerProgramRealJvm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
    ASSERT_FALSE(compiled_controller().empty());
  }
};

TEST_F(HeadlessJpsControllerProgramRealJvm, BuildsByRescanThenReportsACompileErrorOfAModuleScope) {
  Fixture fixture;
  {
    CompiledControllerRun controller(fixture, "rescan");
    const std::uint16_t port = controller.port();
    ASSERT_NE(port, 0);
    // A cancel before the builder is there changes nothing; a stage is read at once but only
    // acknowledged once the builder has asked for its parameters.
    ASSERT_TRUE(send_cancel(controller.input()));
    controller.write(payload(PayloadMode::Rescan, 0, {}, fixture.root, project_scope()));
    EXPECT_EQ(controller.next(700ms), "<silent>");
    auto builder = start_builder(fixture, port, "rescan");
    EXPECT_EQ(controller.next(), "VLJPS\tREADY");
    EXPECT_EQ(controller.next(), "VLJPS\tSTAGED");
    expect_committed_build_succeeds(controller, *builder);
    for (const auto& module : fixture.modules) {
      for (int index = 0; index < module.classes; ++index) EXPECT_TRUE(fs::exists(fixture.output(module.name, index)));
    }
  }

  // A delta of the app module with a broken class: its diagnostic, then ERRORS.
  const fs::path broken = testing::jps_source(fixture.root, "app", 1);
  testing::write_file(broken, "package gen.app;\n\npublic class C1 {\n  int broken = \"text\";\n}\n");
  CompiledControllerRun controller(fixture, "errors");
  const std::uint16_t port = controller.port();
  auto builder = start_builder(fixture, port, "errors");
  EXPECT_EQ(controller.next(), "VLJPS\tREADY");
  controller.write(payload(PayloadMode::Incremental, 5, {{broken}, {}}, fixture.root, application_scope({"app"})));
  EXPECT_EQ(controller.next(), "VLJPS\tSTAGED");
  ASSERT_TRUE(write_commit(controller.input()));
  EXPECT_EQ(controller.next(), "VLJPS\tDELIVERED");
  const std::string diagnostic = controller.next();
  ASSERT_EQ(recognize_controller_line(diagnostic), ControllerLineKind::Diagnostic) << diagnostic;
  const std::string head = "VLJPS\tDIAGNOSTIC\tERROR\t4\t";
  ASSERT_TRUE(diagnostic.starts_with(head)) << diagnostic;
  const auto fields = diagnostic.substr(diagnostic.find('\t', head.size()) + 1);
  const auto tab = fields.find('\t');
  EXPECT_EQ(text::base64url_decode(fields.substr(0, tab)).value_or("?"), broken.string());
  EXPECT_NE(text::base64url_decode(fields.substr(tab + 1)).value_or("").find("incompatible types"), std::string::npos);
  EXPECT_EQ(controller.next(), "VLJPS\tRESULT\tERRORS");
  EXPECT_EQ(controller.jvm->exit_status(), 0) << controller.jvm->errors();
  EXPECT_EQ(builder->exit_status(), 0) << builder->errors();
  const auto ordinal = fs_state_ordinal::read_fs_state_ordinal(fixture.system / "data/fs_state.dat");
  ASSERT_TRUE(ordinal) << ordinal.error().text();
  EXPECT_EQ(ordinal->ordinal, 5u);
}

// The broker ends the controller's input once it has the terminal line; the controller then exits
// at once, its input loop ended, where a read still blocked on its input would hold the JVM's exit
// back some 300 ms (and a loop that missed the end, its 100 ms wait besides). The JVM's thread log
// shows which: the input thread's own exit comes before the JVM's only when the loop saw the end.
TEST_F(HeadlessJpsControllerProgramRealJvm, TheEndOfItsInputAfterTheResultEndsItAtOnce) {
  Fixture fixture;
  const fs::path threads = fixture.dir / "exit.threads.log";
  CompiledControllerRun controller(fixture, "exit", {"-Xlog:os+thread=info:file=" + threads.string() + ":none"});
  auto builder = start_builder(fixture, controller.port(), "exit");
  EXPECT_EQ(controller.next(), "VLJPS\tREADY");
  controller.write(payload(PayloadMode::Rescan, 0, {}, fixture.root, project_scope()));
  EXPECT_EQ(controller.next(), "VLJPS\tSTAGED");
  ASSERT_TRUE(write_commit(controller.input()));
  EXPECT_EQ(controller.next(), "VLJPS\tDELIVERED");
  EXPECT_EQ(controller.next(), "VLJPS\tRESULT\tSUCCESS");
  // Linux shows a Java thread's name, cut to 15 bytes, as its task's comm.
  std::string input_thread;
  const fs::path tasks = fs::path("/proc") / std::to_string(controller.jvm->child.pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    // A JVM thread may end between the listing and the read: its task is gone, not an error.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "velmora-jps-inp") input_thread = task.path().filename();
  }
  ASSERT_FALSE(input_thread.empty()) << "the input loop runs until its input ends";
  controller.close_input();
  EXPECT_EQ(controller.jvm->exit_status(), 0) << controller.jvm->errors();
  const std::string log = testing::read_file(threads);
  EXPECT_NE(log.find("JavaThread exiting (tid: " + input_thread + ")"), std::string::npos)
      << "the input thread was still reading when the JVM exited:\n"
      << log;
  EXPECT_EQ(builder->exit_status(), 0) << builder->errors();
}

TEST_F(HeadlessJpsControllerProgramRealJvm, ACancelRightAfterTheStageWithdrawsTheRequest) {
  Fixture fixture;
  CompiledControllerRun controller(fixture, "cancel");
  auto builder = start_builder(fixture, controller.port(), "cancel");
  EXPECT_EQ(controller.next(), "VLJPS\tREADY");
  controller.write(payload(PayloadMode::Rescan, 0, {}, fixture.root, project_scope()));
  EXPECT_EQ(controller.next(), "VLJPS\tSTAGED");
  ASSERT_TRUE(send_cancel(controller.input()));
  EXPECT_EQ(controller.failure(), "staged JPS request was cancelled before commit");
  EXPECT_EQ(controller.next(), "<closed>");
  EXPECT_EQ(controller.jvm->exit_status(), 0) << controller.jvm->errors();
  // The builder never had a request: it ends when the controller goes, having built nothing.
  EXPECT_EQ(builder->exit_status(), 1);
  EXPECT_NE(builder->errors().find("the build manager closed the connection"), std::string::npos) << builder->errors();
  EXPECT_FALSE(fs::exists(fixture.output("core", 0)));
  EXPECT_FALSE(fs::exists(fixture.system / "data/fs_state.dat"));
}

TEST_F(HeadlessJpsControllerProgramRealJvm, AfterDeliveryACancelReachesTheBuilderAndNoSecondRequestIsCommitted) {
  struct Case {
    std::string name;
    bool restage;  // a second STAGE before the command
    std::string command;
    std::vector<std::string> lines;  // a failure shown decoded
  };
  for (const Case& test : {Case{"cancel", false, "CANCEL\n", {"VLJPS\tRESULT\tCANCELED"}},
                           Case{"commit", false, "COMMIT\n", {"FAILURE invalid controller command"}},
                           Case{"restage",
                                true,
                                "COMMIT\n",
                                {"VLJPS\tSTAGED", "FAILURE invalid, missing, or duplicate JPS request commit"}}}) {
    SCOPED_TRACE(test.name);
    Fixture fixture;
    CompiledControllerRun controller(fixture, test.name);
    // The builder sleeps before its completion, so the command arrives while it builds.
    auto builder = start_builder(fixture, controller.port(), test.name, kSession,
                                 {"-Dvelmora.fakeJps.sleepBeforeCompletionMs=4000"});
    EXPECT_EQ(controller.next(), "VLJPS\tREADY");
    const std::string stage = payload(PayloadMode::Rescan, 0, {}, fixture.root, project_scope());
    controller.write(stage);
    EXPECT_EQ(controller.next(), "VLJPS\tSTAGED");
    ASSERT_TRUE(write_commit(controller.input()));
    EXPECT_EQ(controller.next(), "VLJPS\tDELIVERED");
    controller.write((test.restage ? stage : "") + test.command);
    for (const std::string& expected : test.lines) EXPECT_EQ(controller.shown(), expected);
    EXPECT_EQ(controller.next(), "<closed>");
    EXPECT_EQ(controller.jvm->exit_status(), 0) << controller.jvm->errors();
  }
}

// A clean maintenance: the only command is CANCEL, which the builder answers without building.
TEST_F(HeadlessJpsControllerProgramRealJvm, ACancelAloneAfterTheHandshakeEndsTheBuilderCancelled) {
  Fixture fixture;
  CompiledControllerRun controller(fixture, "maintenance");
  auto builder = start_builder(fixture, controller.port(), "maintenance");
  EXPECT_EQ(controller.next(), "VLJPS\tREADY");
  ASSERT_TRUE(send_cancel(controller.input()));
  EXPECT_EQ(controller.next(), "VLJPS\tRESULT\tCANCELED");
  EXPECT_EQ(controller.next(), "<closed>");
  EXPECT_EQ(controller.jvm->exit_status(), 0) << controller.jvm->errors();
  EXPECT_EQ(builder->exit_status(), 0) << builder->errors();
  EXPECT_FALSE(fs::exists(fixture.output("core", 0)));
}

// The builder's handshake as a client that read its command line would send it: one varint32-framed
// message of the session with a parameter request.
std::string framed_parameter_request(std::string_view session) {
  const auto varint = [](std::uint64_t value) {
    std::string bytes;
    for (; value >= 0x80; value >>= 7) bytes.push_back(static_cast<char>((value & 0x7f) | 0x80));
    bytes.push_back(static_cast<char>(value));
    return bytes;
  };
  const auto zigzag = [](std::uint64_t half) { return (half << 1) ^ (std::int64_t(half) < 0 ? ~0ull : 0ull); };
  std::string hex;
  for (char c : session) {
    if (c != '-') hex.push_back(c);
  }
  const std::string uuid = "\x08" + varint(zigzag(std::stoull(hex.substr(0, 16), nullptr, 16))) + "\x10" +
                           varint(zigzag(std::stoull(hex.substr(16), nullptr, 16)));
  const std::string builder = "\x08\x04";
  const std::string message =
      "\x0a" + varint(uuid.size()) + uuid + "\x10\x02" + "\x22" + varint(builder.size()) + builder;
  return varint(message.size()) + message;
}

// Connects to the controller's port, sends `bytes`, and tells whether the controller then closed the
// connection without a byte for it, within 30 s (a reset when it closed with the bytes unread).
bool closed_unanswered(std::uint16_t port, const std::string& bytes) {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  if (!bytes.empty() && ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
    return false;
  }
  pollfd readable{socket.get(), POLLIN, 0};
  if (::poll(&readable, 1, 30'000) != 1) return false;
  char byte = 0;
  const ssize_t got = ::recv(socket.get(), &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Another account's connection, made by a child that drops to uid 65534; false when not root.
bool closed_unanswered_for_another_account(std::uint16_t port, const std::string& bytes) {
  if (::geteuid() != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(100);
    }
    ::_exit(closed_unanswered(port, bytes) ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The session id and port are on the builder's world-readable command line, so any local client
// could ask for the build request as the builder does. The controller serves only the builder its
// broker started against this port and session: every other connection, same account or another,
// the builder's handshake or silence, a builder of another session or a second one, is closed
// unread, and the build goes on.
TEST_F(HeadlessJpsControllerProgramRealJvm, OnlyTheBrokersOwnBuilderIsServed) {
  Fixture fixture;
  CompiledControllerRun controller(fixture, "peers");
  const std::uint16_t port = controller.port();
  ASSERT_NE(port, 0);
  const std::string handshake = framed_parameter_request(kSession);
  EXPECT_TRUE(closed_unanswered(port, handshake));
  EXPECT_TRUE(closed_unanswered(port, ""));
  if (::geteuid() == 0) {
    EXPECT_TRUE(closed_unanswered_for_another_account(port, handshake));
    EXPECT_TRUE(closed_unanswered_for_another_account(port, ""));
  }
  auto other_session = start_builder(fixture, port, "other-session", kOtherSession);
  EXPECT_EQ(other_session->exit_status(), 1);
  EXPECT_NE(other_session->errors().find("the build manager closed the connection"), std::string::npos)
      << other_session->errors();

  auto builder = start_builder(fixture, port, "peers");
  EXPECT_EQ(controller.next(), "VLJPS\tREADY");
  EXPECT_TRUE(closed_unanswered(port, handshake));
  auto second = start_builder(fixture, port, "second");
  EXPECT_EQ(second->exit_status(), 1);
  EXPECT_NE(second->errors().find("the build manager closed the connection"), std::string::npos) << second->errors();

  controller.write(payload(PayloadMode::Rescan, 0, {}, fixture.root, project_scope()));
  EXPECT_EQ(controller.next(), "VLJPS\tSTAGED");
  expect_committed_build_succeeds(controller, *builder);
  EXPECT_TRUE(fs::exists(fixture.output("core", 0)));
}

TEST_F(HeadlessJpsControllerProgramRealJvm, BadCommandsEndTheControllerWithTheirFailure) {
  const std::string app = text::base64url_encode("Server");
  const std::string core = text::base64url_encode("core");
  struct Case {
    std::string input;  // the controller's whole standard input
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"STAGE\tRESCAN\t0\t0\tPROJECT\t0\t0\t0\t\t7\textra\n", "invalid controller command"},
      {"STAGED\tRESCAN\t0\t0\tPROJECT\t0\t0\t0\t\t7\n", "invalid controller command"},
      {"COMMIT\n", "invalid controller command"},
      {"STAGE\tRESCAN\t0\t0\tPROJECT\t0\t0\t1\t\t7\n" + core + "\n", "invalid build delta bounds"},
      {"STAGE\tRESCAN\t0\t0\tREBUILD\t0\t0\t0\t\t7\n", "invalid build delta bounds"},
      {"STAGE\tRESCAN\t0\t0\tREBUILD\t1\t1\t0\t\t7\n", "invalid build delta bounds"},
      {"STAGE\tRESCAN\t1\t0\tPROJECT\t0\t0\t0\t\t7\n", "invalid build delta bounds"},
      {"STAGE\t0\t0\t0\tPROJECT\t0\t0\t0\t\t7\n", "invalid build delta bounds"},
      {"STAGE\t1\t50001\t50000\tPROJECT\t0\t0\t0\t\t7\n", "invalid build delta bounds"},
      {"STAGE\tRESCAN\t0\t0\tALL\t0\t0\t0\t\t7\n", "invalid build delta bounds"},
      {"STAGE\tRESCAN\t0\t0\tPROJECT\t2\t0\t0\t\t7\n", "invalid build delta bounds"},
      {"STAGE\tRESCAN\t0\t0\tMODULES\t0\t0\t1\t\t7\n" + core + "\n", "invalid build delta bounds"},
      {"STAGE\tRESCAN\t0\t0\tMODULES\t0\t0\t257\t" + app + "\t7\n", "invalid build delta bounds"},
      {"STAGE\tRESCAN\t0\t0\tPROJECT\t0\t0\t0\t" + app + "\t7\n", "invalid build delta bounds"},
      {"STAGE\tRESCAN\t0\t0\tPROJECT\t0\t0\t0\t\t0\n", "invalid build delta bounds"},
      {"STAGE\tx\t0\t0\tPROJECT\t0\t0\t0\t\t7\n", "java.lang.NumberFormatException: For input string: \"x\""},
      {"STAGE\t3\t2\t0\tPROJECT\t0\t0\t0\t\t7\n" + text::base64url_encode("/p/A.java") + "\n",
       "java.io.EOFException: truncated path list"},
      {"STAGE\tRESCAN\t0\t0\tMODULES\t0\t0\t1\t" + app + "\t7\n" + text::base64url_encode("a b") + "\n",
       "java.lang.IllegalArgumentException: invalid or duplicate JPS module scope"},
      {"STAGE\tRESCAN\t0\t0\tMODULES\t0\t0\t2\t" + app + "\t7\n" + core + "\n" + core + "\n",
       "java.lang.IllegalArgumentException: invalid or duplicate JPS module scope"},
      {"CANCEL\n", "broker command channel closed"},
  };
  // No builder ever connects: every case ends before the request would be built. The controllers
  // run side by side, each with its own input.
  Fixture fixture;
  std::vector<std::unique_ptr<CompiledControllerRun>> controllers;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    controllers.push_back(std::make_unique<CompiledControllerRun>(fixture, fmt::format("bad-{}", index)));
  }
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].input.substr(0, 80));
    CompiledControllerRun& controller = *controllers[index];
    EXPECT_NE(controller.port(), 0);
    controller.write(cases[index].input);
    controller.close_input();
  }
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].input.substr(0, 80));
    CompiledControllerRun& controller = *controllers[index];
    EXPECT_EQ(controller.failure(), cases[index].failure);
    EXPECT_EQ(controller.next(), "<closed>");
    EXPECT_EQ(controller.jvm->exit_status(), 0) << controller.jvm->errors();
  }
}

// The builder launched as the broker launches it: its command rewritten for the attestation
// channel, which the test reads as the broker does.
TEST_F(HeadlessJpsControllerProgramRealJvm, AnAttestedRescanBuildReportsTheBuildersOwnClassWrites) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  Fixture fixture;
  CompiledControllerRun controller(fixture, "attested");
  const std::uint16_t port = controller.port();
  ASSERT_NE(port, 0);
  controller.write(payload(PayloadMode::Rescan, 0, {}, fixture.root, project_scope()));

  struct stat status {};
  ASSERT_EQ(::stat(fixture.root.c_str(), &status), 0);
  std::vector<fs::path> outputs;
  for (const auto& module : fixture.modules) outputs.push_back(fixture.root / module.name / "out");
  auto created = BuildMainAttestation::create(fixture.root, outputs, std::string(kSession), std::string(64, 'c'),
                                              status.st_dev, fixture.root.relative_path());
  ASSERT_TRUE(created) << created.error().text();
  GuardedBuildMainAttestation guarded;
  guarded.attestation = std::move(*created);
  BuildMainAttestation& channel = *guarded.attestation;

  auto command = fixture.launch.builder_command(port, kSession, "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");
  ASSERT_TRUE(command) << command.error().text();
  std::vector<std::string> arguments = {"-Dpreload.project.path=" + fixture.root.string(),
                                        "-Djna.boot.library.path=" + (kIde / "lib/jna/amd64").string(),
                                        "-Djna.nosys=true", "-Djna.noclasspath=true"};
  arguments.insert(arguments.end(), command->begin(), command->end());
  std::vector<platform::KeptFd> keep;
  ASSERT_TRUE(channel.configure_builder(arguments, keep, compiled_controller()));
  Jvm builder(arguments, fixture.dir / "attested.builder.log", false, keep);
  ASSERT_GT(builder.child.pid, 0);
  const auto pid = static_cast<std::uint32_t>(builder.child.pid);
  ASSERT_TRUE(channel.bind_spawned_builder(pid)) << builder.errors();
  const auto context = [&] { return builder.errors(); };

  EXPECT_EQ(controller.next(), "VLJPS\tREADY");
  EXPECT_EQ(controller.next(), "VLJPS\tSTAGED");
  ASSERT_TRUE(testing::await_preload_settled(channel, context));
  const auto dormant = testing::dormant_resident_bytes(guarded, pid);
  ASSERT_TRUE(dormant) << builder.errors();
  EXPECT_GT(*dormant, 1u << 20);
  auto armed = channel.arm(GenerationWindowPurpose::Active);
  ASSERT_TRUE(armed) << armed.error().text() << "\n" << builder.errors();
  auto active = testing::active_resident_bytes(guarded, pid);
  ASSERT_TRUE(active) << active.error().text() << "\n" << builder.errors();
  EXPECT_GT(*active, 1u << 20);

  ASSERT_TRUE(write_commit(controller.input()));
  EXPECT_EQ(controller.next(), "VLJPS\tDELIVERED");
  const std::uint64_t bound = testing::await_terminal_bound(channel, context);
  ASSERT_GT(bound, 0u);
  // The completion is held back until FINAL: no result line before the acknowledgement.
  EXPECT_EQ(controller.next(300ms), "<silent>");
  ASSERT_TRUE(channel.acknowledge_terminal_bound(bound));
  auto final_bound = channel.wait_final_terminal_bound(bound);
  ASSERT_TRUE(final_bound) << final_bound.error().text() << "\n" << builder.errors();
  EXPECT_EQ(controller.next(), "VLJPS\tRESULT\tSUCCESS");
  EXPECT_EQ(controller.next(), "<closed>");
  EXPECT_EQ(controller.jvm->exit_status(), 0) << controller.jvm->errors();
  EXPECT_EQ(builder.exit_status(), 0) << builder.errors();

  auto attested = channel.finish(0);
  ASSERT_TRUE(attested) << attested.error().text() << "\n" << builder.errors();
  ASSERT_TRUE(*attested);
  std::set<std::string> own;
  for (const auto& [event, count] : (*attested)->own_events) own.insert(event.relative_path());
  for (const auto& module : fixture.modules) {
    for (int index = 0; index < module.classes; ++index) {
      EXPECT_TRUE(own.contains(fmt::format("{0}/out/gen/{0}/C{1}.class", module.name, index)))
          << module.name << " " << index;
    }
  }
  EXPECT_TRUE((*attested)->external_events.empty());
  EXPECT_TRUE(channel.finished_heap_telemetry()) << builder.errors();
}

// The harness's scripted builder on the controller's port: it runs `steps` and prints what it
// receives.
std::unique_ptr<Jvm> start_scripted_builder(const Fixture& fixture, std::uint16_t port, const std::string& name,
                                            const std::vector<std::string>& steps) {
  std::string classpath = (velmora::testing::fake_ide_dir() / "harness/jps-harness.jar").string();
  for (const fs::path& entry : fixture.launch.builder_classpath) classpath += ":" + entry.string();
  std::vector<std::string> arguments = {
      "-cp", classpath, "velmora.harness.ScriptedBuilder", "127.0.0.1", std::to_string(port), std::string(kSession)};
  arguments.insert(arguments.end(), steps.begin(), steps.end());
  return std::make_unique<Jvm>(arguments, fixture.dir / (name + ".builder.log"), false);
}

// What one scripted build showed: the controller's lines after COMMIT (a FAILURE decoded), and
// the builder's.
struct ScriptedRun {
  std::vector<std::string> controller;
  std::vector<std::string> builder;
};

ScriptedRun run_scripted(const Fixture& fixture, const std::string& name, const std::string& stage,
                         const std::vector<std::string>& steps) {
  ScriptedRun run;
  CompiledControllerRun controller(fixture, name);
  auto builder = start_scripted_builder(fixture, controller.port(), name, steps);
  EXPECT_EQ(controller.next(), "VLJPS\tREADY");
  controller.write(stage);
  EXPECT_EQ(controller.next(), "VLJPS\tSTAGED");
  EXPECT_TRUE(write_commit(controller.input()));
  for (std::string line = controller.shown(); line != "<closed>" && line != "<silent>"; line = controller.shown()) {
    run.controller.push_back(line);
  }
  EXPECT_EQ(controller.jvm->exit_status(), 0) << controller.jvm->errors();
  builder->exit_status();
  const std::string output = testing::read_file(builder->output_file());
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    run.builder.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  EXPECT_TRUE(builder->errors().empty()) << builder->errors();
  return run;
}

TEST_F(HeadlessJpsControllerProgramRealJvm, EachStageBecomesTheBuildRequestItNames) {
  Fixture fixture;
  const fs::path changed = testing::jps_source(fixture.root, "core", 1);
  const fs::path deleted = testing::jps_source(fixture.root, "app", 2);
  ResolvedBuildScope rebuild = project_scope();
  rebuild.request_kind = "project_rebuild";
  rebuild.include_tests = true;
  ResolvedBuildScope modules = application_scope({"core", "app"});
  modules.include_tests = true;
  modules.target_types = application_target_types(true);
  const std::string all =
      "java-production:true:{0}: java-test:true:{0}: resources-production:true:{0}: "
      "resources-test:true:{0}:";
  const std::string listed =
      "java-production:false:false:core,app resources-production:false:false:core,app "
      "java-test:false:false:core,app resources-test:false:false:core,app";
  struct Case {
    std::string name;
    std::string stage;
    std::string scopes, parameters, event;
  };
  const Case cases[] = {
      {"project", payload(PayloadMode::Rescan, 0, {}, fixture.root, project_scope()),
       fmt::format(fmt::runtime(all), "false"), "", "none"},
      {"rebuild", payload(PayloadMode::Incremental, 9, {{changed}, {}}, fixture.root, rebuild),
       fmt::format(fmt::runtime(all), "true"), "", "9:" + changed.string() + ":"},
      {"modules", payload(PayloadMode::Incremental, 3, {{changed}, {deleted}}, fixture.root, modules), listed,
       "RUN_CONFIGURATION=Application: Server RUN_CONFIGURATION_TYPE_ID=Application EXECUTION_SESSION_ID_KEY=7",
       "3:" + changed.string() + ":" + deleted.string()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto run = run_scripted(fixture, test.name, test.stage, {"param", "request", "completed=SUCCESS"});
    EXPECT_EQ(run.controller, (std::vector<std::string>{"VLJPS\tDELIVERED", "VLJPS\tRESULT\tSUCCESS"}));
    ASSERT_EQ(run.builder.size(), 1u);
    EXPECT_EQ(run.builder[0],
              fmt::format("REQUEST\tBUILD\t{}\t{}\t{}\t{}\t0\t{}", fixture.root.string(),
                          fixture.launch.preload_config_path.string(), test.scopes, test.parameters, test.event));
  }
}

TEST_F(HeadlessJpsControllerProgramRealJvm, TheBuildersMessagesDecideTheTerminalLine) {
  Fixture fixture;
  const std::string stage = payload(PayloadMode::Rescan, 0, {}, fixture.root, project_scope());
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> after_delivery;
    std::vector<std::string> builder;
  };
  const std::string delivered = "VLJPS\tDELIVERED";
  const Case cases[] = {
      // A constant search is answered at once and unsuccessfully; an ERROR without text shows no
      // diagnostic but still turns success into errors; other build events are not the end.
      {"search and error",
       {"param", "request", "search", "error-without-text", "progress", "completed=SUCCESS"},
       {delivered, "VLJPS\tRESULT\tERRORS"},
       {"SEARCH\tgen.core.C0\tLIMIT\tfalse"}},
      {"up to date with an error",
       {"param", "request", "error-without-text", "completed=UP_TO_DATE"},
       {delivered, "VLJPS\tRESULT\tERRORS"},
       {}},
      {"cancelled with an error",
       {"param", "request", "error-without-text", "completed=CANCELED"},
       {delivered, "VLJPS\tRESULT\tCANCELED"},
       {}},
      // The builder's failure is the one terminal line: a completion after it writes nothing.
      {"builder failure",
       {"param", "request", "failure=the builder broke", "completed=SUCCESS"},
       {delivered, "FAILURE the builder broke"},
       {}},
      {"closed",
       {"param", "request", "close"},
       {delivered, "FAILURE JPS channel closed before a terminal build event"},
       {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto run = run_scripted(fixture, test.name, stage, test.steps);
    EXPECT_EQ(run.controller, test.after_delivery);
    ASSERT_FALSE(run.builder.empty());
    EXPECT_TRUE(run.builder.front().starts_with("REQUEST\t"));
    run.builder.erase(run.builder.begin());
    EXPECT_EQ(run.builder, test.builder);
  }
}

TEST_F(HeadlessJpsControllerProgramRealJvm, BadArgumentsLeaveNoLineAndFail) {
  Fixture fixture;
  auto arguments = fixture.launch.controller_arguments(compiled_controller(), kSession);
  ASSERT_TRUE(arguments) << arguments.error().text();
  arguments->resize(4);  // the JVM's options and the main class
  struct Case {
    std::vector<std::string> tail;
    std::string error;
  };
  for (const Case& test : {Case{{"a", "b"}, "expected session/project/options"},
                           Case{{"not-a-uuid", "b", "c"}, "Invalid UUID string: not-a-uuid"}}) {
    SCOPED_TRACE(test.error);
    std::vector<std::string> command = *arguments;
    command.insert(command.end(), test.tail.begin(), test.tail.end());
    Jvm jvm(command, fixture.dir / "arguments.log", true);
    auto lines = make_protocol_channel();
    spawn_protocol_reader(std::move(jvm.child.stdout_pipe), lines);
    EXPECT_TRUE(std::holds_alternative<rt::Closed>(lines->pop(rt::Deadline::after(60s), rt::Interrupt{})));
    EXPECT_EQ(jvm.exit_status(), 1);
    EXPECT_NE(jvm.errors().find(test.error), std::string::npos) << jvm.errors();
  }
}

}  // namespace
}  // namespace velmora::headless_jps
