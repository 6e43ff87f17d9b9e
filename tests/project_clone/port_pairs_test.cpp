// The clone's port pair: expressions, the STOP.PORT rule, the search past reserved, leased and
// listening ports, and the rewrite of every port-bearing Application onto the one pair.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "project_clone/clone_fixture.hpp"
#include "project_clone/port_pairs.hpp"
#include "support/fake_java.hpp"
#include "support/scoped_env.hpp"

namespace velmora::project_clone {
namespace {

using namespace testing;

// Drives port resolution from plain text up to files on disk. The expression and STOP.PORT tests
// work on strings and on configurations built in memory by application, while the pair tests build
// a PortScene with a source project and its clone. The scene's adjust takes the allocation lock,
// discovers the allocator, opens the clone root and then runs the adjustment, returning the list
// of changes that the tests compare. In the scenes the candidate pairs start two above the clone's
// first gw.port and climb by two, with STOP.PORT one below gw.port.
TEST(ClonePortExpressions, IntegerExpressionsAndParentheses) {
  const std::map<std::string, std::uint16_t> jetty{{"jettyPort", 8080}};
  // An empty value means the text is refused. "10 - 2 - 3" gives 5, so subtraction groups from the
  // left; grouping from the right would give 11. A minus is accepted in front of the first number,
  // as in "-5", but not after an operator, as in "8080 - -2".
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"8080", 8080},       {"(8000 + 80)", 8080},     {"jettyPort + 2", 8082}, {"jettyPort as Integer", 8080},
      {"8080 - -2", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},     {"10 - 2 - 3", 5},
      {"((1)+(2))", 3},     {"-5", -5},                {"unknown", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clone_eval_integer_expression(c.text, jetty), c.value) << c.text;
  EXPECT_EQ(clone_strip_outer_parentheses(" ((a) + (b)) "), "(a) + (b)");
  // The first and last characters are parentheses but do not belong to each other, so stripping
  // them would leave the unbalanced "a) + (b".
  EXPECT_EQ(clone_strip_outer_parentheses("(a) + (b)"), "(a) + (b)");
}

IdeaRunConfiguration application(std::string vm, std::map<std::string, std::optional<std::string>> options = {},
                                 project::TextMap env = {}) {
  IdeaRunConfiguration configuration;
  configuration.name = "Server";
  configuration.configuration_type = "Application";
  configuration.vm_parameters = std::move(vm);
  configuration.options = std::move(options);
  configuration.env = std::move(env);
  return configuration;
}

TEST(ClonePortExpressions, GwPortFromJettyAndEnvironment) {
  TempDir tmp;
  const auto root = SecureCloneRoot::open(tmp.path());
  ASSERT_TRUE(root);
  // Puts variables into the ENV_VARIABLES option as one semicolon-separated string. The env
  // argument of application is the second source, so a test can fill either or both.
  const auto env_option = [](std::string value) {
    return std::map<std::string, std::optional<std::string>>{{"ENV_VARIABLES", std::move(value)}};
  };
  // Must run before jetty.xml is written: without that file jettyPort has no value and the port
  // stays unresolved.
  EXPECT_FALSE(resolve_secure_clone_port(*root, application("-Dgw.port=${jettyPort}")));
  // The wanted property comes second, has its attributes in reverse order and carries a blank and
  // a plus sign in its default. Taking the first default would give 1 instead of 8080.
  write_file_creating_parents(tmp / "modules/configuration/deploy/WEB-INF/jetty.xml",
                              R"(<Set><SystemProperty name="other" default="1"/><SystemProperty default=" +8080 " name="gw.port"/></Set>)");
  EXPECT_EQ(resolve_secure_clone_port(*root, application("-Dgw.port=${jettyPort}")), 8080);
  EXPECT_EQ(resolve_secure_clone_port(*root, application("-Dgw.port=${jettyPort + 2}")), 8082);
  EXPECT_EQ(resolve_secure_clone_port(*root, application("-Dgw.port=${GW_PORT}", env_option("X=1; GW_PORT=8180"))), 8180);
  // The $NAME$ spelling is resolved like ${NAME}, here from the env map.
  EXPECT_EQ(resolve_secure_clone_port(*root, application("-Dgw.port=$GW_PORT$", {}, {{"GW_PORT", "8180"}})), 8180);
  // A value may itself be a reference, and the lookup crosses sources: GW_PORT in the map leads to
  // ${BASE}, which the option string sets to 8100.
  EXPECT_EQ(resolve_secure_clone_port(
                *root, application("-Dgw.port=${GW_PORT}", env_option("BASE=8100"), {{"GW_PORT", "${BASE}"}})),
            8100);
  // Both sources define GW_PORT with different values, and neither wins: the result is empty.
  EXPECT_FALSE(resolve_secure_clone_port(
      *root, application("-Dgw.port=${GW_PORT}", env_option("GW_PORT=1"), {{"GW_PORT", "2"}})));
  // One entry without an equals sign spoils the whole string, although GW_PORT=8180 in front of it
  // is well formed.
  EXPECT_FALSE(resolve_secure_clone_port(*root, application("-Dgw.port=${GW_PORT}", env_option("GW_PORT=8180;broken"))));
  // A refers to itself, so the lookup has to end without a value instead of following the
  // reference forever.
  EXPECT_FALSE(resolve_secure_clone_port(*root, application("-Dgw.port=${A}", {}, {{"A", "${A}"}})));
  // 70000 is past 65535, the highest port number.
  EXPECT_FALSE(resolve_secure_clone_port(*root, application("-Dgw.port=70000")));
}

TEST(ClonePortExpressions, ExplicitStopPortRule) {
  // An empty error marks a case that must succeed, and its stop is empty when the parameters
  // declare none. In the last case the value 1 would also be wrong for gw.port 8080, yet the error
  // is about the count, so repeated declarations are refused before the value is compared.
  struct Case {
    std::string vm;
    std::optional<std::uint16_t> stop;
    std::string error;
  } cases[] = {
      {"-Dgw.port=8080", std::nullopt, ""},
      {"-Dgw.port=8080 -DSTOP.PORT=8079", 8079, ""},
      {"-Dgw.port=8080 -DSTOP.PORT=+8079", 8079, ""},
      {"-DSTOP.PORT=8078", std::nullopt, "Application `Server` must use STOP.PORT=8079 for gw.port=8080"},
      {"-DSTOP.PORT=0", std::nullopt, "Application `Server` has an invalid explicit STOP.PORT"},
      {"-DSTOP.PORT=${x}", std::nullopt, "Application `Server` has an invalid explicit STOP.PORT"},
      {"-DSTOP.PORT=1 -DSTOP.PORT=1", std::nullopt, "Application `Server` must declare STOP.PORT at most once"},
  };
  for (const auto& c : cases) {
    // gw.port is passed as 8080 separately, so 8079 is the one explicit value that can pass, even
    // where the parameters hold no gw.port.
    const auto stop = explicit_clone_stop_port(application(c.vm), 8080);
    if (c.error.empty()) {
      // This checks the outer result; the value inside is itself optional, and an empty one is a
      // valid answer.
      ASSERT_TRUE(stop) << c.vm;
      EXPECT_EQ(*stop, c.stop) << c.vm;
    } else {
      ASSERT_FALSE(stop) << c.vm;
      EXPECT_EQ(stop.error().text(), c.error);
    }
  }
}

// A clone beside its source and a sibling; the lock held as finalization holds it. The pair search
// passes over every port the machine listens on, so the tests that expect a given pair run, as
// root, in a network of their own.
struct PortScene {
  // Stays first: the members below are initialised from it in declaration order, and it is
  // destroyed after them.
  TempDir tmp;
  velmora::testing::ScopedEnv home{"HOME", (tmp / "home").c_str()};
  // The canonical form needs an existing path, so it is taken of the temporary folder before
  // "projects", which does not exist yet, is appended.
  fs::path parent = fs::canonical(tmp.path()) / "projects";
  fs::path clone = parent / "Claims_1";

  // A negative second stands for base + 100, so PortScene(18080) gives B port 18180. A declares
  // both ports, B only gw.port, and the source and the clone get identical files.
  explicit PortScene(std::uint16_t base, int second = -1) {
    if (second < 0) second = base + 100;
    fs::create_directories(tmp / "home");
    for (const fs::path& root : {parent / "Claims", clone}) {
      write_project_marker(root);
      write_application(root, "a.xml", "A", "-Dgw.port=" + std::to_string(base) + " -DSTOP.PORT=" + std::to_string(base - 1));
      write_application(root, "b.xml", "B", "-Dgw.port=" + std::to_string(second));
    }
  }

  Result<std::vector<ProjectClonePortAdjustment>> adjust(std::uint32_t clone_number = 1) {
    // The lock is a local of this call, so it lives through the whole search and rewrite.
    auto lock = TRY(server_ports::ServerPortAllocationLock::acquire());
    auto allocator = TRY(CloneResourceAllocator::discover(clone, std::nullopt));
    const auto root = TRY(SecureCloneRoot::open(clone));
    std::vector<ProjectClonePortAdjustment> adjustments;
    const auto outcome =
        TRY(adjust_application_ports(clone_number, adjustments, *allocator, lock, std::nullopt, root, {}));
    EXPECT_EQ(*outcome, StageOutcome::completed);
    return adjustments;
  }
};

TEST(ClonePortPairs, EveryApplicationMovesToOnePairPastReservedPorts) {
  // As root the test body runs in the rerun inside the private network, and this outer call just
  // passes on its result. Other users go on with the machine's own ports.
  if (!velmora::testing::inside_private_network() && ::geteuid() == 0)
    return velmora::testing::rerun_in_private_network();
  PortScene scene(18080);
  write_project_marker(scene.parent / "Sibling");
  write_application(scene.parent / "Sibling", "s.xml", "S", "-Dgw.port=18082");  // reserves 18081/18082
  // A folder with .idea but no project marker, and a link to a sibling that is already listed,
  // must not upset the search.
  fs::create_directories(scene.parent / "NoMarker/.idea");
  fs::create_directory_symlink(scene.parent / "Sibling", scene.parent / "LinkToSibling");
  const auto adjusted = scene.adjust();
  ASSERT_TRUE(adjusted) << adjusted.error().text();
  // From 18080 the first candidate is 18081/18082, which Sibling holds, so the pair becomes
  // 18083/18084. B moves to the same gw.port although it started at 18180, and it has no STOP.PORT
  // row because it declared none.
  const std::vector<std::tuple<std::string, int, int, std::string>> expected = {
      {".idea/runConfigurations/a.xml", 18080, 18084, "gw.port"},
      {".idea/runConfigurations/a.xml", 18079, 18083, "STOP.PORT"},
      {".idea/runConfigurations/b.xml", 18180, 18084, "gw.port"},
  };
  std::vector<std::tuple<std::string, int, int, std::string>> got;
  for (const auto& a : *adjusted) got.emplace_back(a.path, a.old_port, a.new_port, a.kind);
  EXPECT_EQ(got, expected);
  // The quotes right around the argument show that no STOP.PORT was added to B.
  EXPECT_NE(read_file(scene.clone / ".idea/runConfigurations/b.xml").find(R"(value="-Dgw.port=18084")"),
            std::string::npos);
}

TEST(ClonePortPairs, ListenersAndForeignLeasesArePassedOver) {
  if (!velmora::testing::inside_private_network() && ::geteuid() == 0)
    return velmora::testing::rerun_in_private_network();
  // The candidates are 19081/19082, leased by the child below, then 19083/19084, blocked by the
  // listener, and then 19085/19086, which is the expected pair.
  PortScene scene(19080);
  // Something listens on 19083 (the second candidate's STOP.PORT).
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(19083);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Another process holds the leases of the first candidate.
  int ready[2];
  // The pipe tells the parent when the child holds its leases; without it the search could run
  // before they are taken.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto gate = server_ports::ServerPortAllocationLock::acquire();
    auto pair = gate ? gate->try_acquire_pair(19081, 19082) : Result<std::optional<server_ports::ServerPortLeasePair>>();
    // Overwriting the result destroys the allocation lock while pair keeps the leases. The parent
    // needs that same lock in adjust.
    gate = VelmoraError::message("released");
    // The byte is '1' only if the call succeeded and also returned a pair; an empty optional
    // reports '0'.
    const char ok_byte = pair && *pair ? '1' : '0';
    (void)::write(ready[1], &ok_byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  const auto adjusted = scene.adjust();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(listener);
  // Checked after the child is killed and the socket closed, because a failed ASSERT leaves the
  // test at once and would skip that cleanup.
  ASSERT_TRUE(adjusted) << adjusted.error().text();
  ASSERT_FALSE(adjusted->empty());
  EXPECT_EQ(adjusted->front().new_port, 19086);
}

TEST(ClonePortPairs, RangeAndMalformedApplications) {
  {
    // The first candidate for gw.port would be 65536, past the last port, so no complete pair
    // exists. The second port is given explicitly because 65534 + 100 would not be a port either.
    PortScene scene(65534, 8080);
    const auto adjusted = scene.adjust();
    ASSERT_FALSE(adjusted);
    EXPECT_EQ(adjusted.error().text(),
              "Could not select a complete collision-free Zedorizid port pair for cloned IntelliJ Applications");
    // At two ports per clone this number gives an offset of 4294967296, one more than 32 unsigned
    // bits hold.
    const auto overflow = scene.adjust(1U << 31);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().text(), "Zedorizid clone port offset overflowed the supported range");
  }
  {
    PortScene scene(20080);
    write_project_marker(scene.parent / "Broken");
    // The faulty Application is in a sibling, not in the clone, and still stops the adjustment:
    // its reserved ports cannot be told.
    write_application(scene.parent / "Broken", "x.xml", "Broken App", "-DSTOP.PORT=1");
    const auto adjusted = scene.adjust();
    ASSERT_FALSE(adjusted);
    EXPECT_EQ(adjusted.error().text(), "Application `Broken App` declares STOP.PORT without gw.port");
  }
  {
    PortScene scene(20180);
    // Replaces the clone's own a.xml. The error names the file relative to the clone root, not the
    // Application.
    write_application(scene.clone, "a.xml", "A", "-Dgw.port=${nothing}");
    const auto adjusted = scene.adjust();
    ASSERT_FALSE(adjusted);
    EXPECT_EQ(adjusted.error().text(), "Could not resolve gw.port for IntelliJ Application in .idea/runConfigurations/a.xml");
  }
}

TEST(ClonePortPairs, CloneWithoutApplicationsTakesNoLease) {
  TempDir tmp;
  velmora::testing::ScopedEnv home("HOME", tmp.path().c_str());
  write_project_marker(tmp / "p/Claims_1");
  auto lock = server_ports::ServerPortAllocationLock::acquire();
  ASSERT_TRUE(lock);
  auto allocator = CloneResourceAllocator::discover(tmp / "p/Claims_1", std::nullopt);
  // Two layers are checked: the call succeeded, and it returned an allocator.
  ASSERT_TRUE(allocator && *allocator);
  const auto root = SecureCloneRoot::open(tmp / "p/Claims_1");
  std::vector<ProjectClonePortAdjustment> adjustments;
  const auto outcome = adjust_application_ports(1, adjustments, **allocator, *lock, std::nullopt, *root, {});
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE(adjustments.empty());
  // The directory may hold other files, so only names that begin with "port-" count as leases.
  for (const auto& entry : fs::directory_iterator(lock->directory())) {
    EXPECT_FALSE(entry.path().filename().native().starts_with("port-")) << entry.path();
  }
}

}  // namespace
}  // namespace velmora::project_clone
