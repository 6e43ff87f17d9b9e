/*
 * Checks which file is chosen as the server log. Overrides given in the request are resolved on
 * their own, with the newest match winning. Without them the search weighs the log4j2 file, the
 * log settings in the run configuration, the app-owned file names and at last the IDE log. A live
 * server started with an app-owned output file takes precedence over that search. The tests share
 * a project whose workspace.xml they rewrite between steps, and files left by one step stay in
 * place for the next, so the order of the steps matters.
 */
#include "logs/server_log_candidates.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "support/fake_java.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Writes a whole file, creating its directories.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

constexpr std::string_view kMain = "com.zedorizid.commons.jetty.GWServerJettyServerMain";

// The values go into the XML unescaped, so names and VM options passed here must not contain
// quotes, ampersands or angle brackets.
std::string app(std::string_view name, std::string_view vm) {
  return fmt::format(R"(<configuration name="{}" type="Application" factoryName="Application">)"
                     R"(<option name="MAIN_CLASS_NAME" value="{}"/><option name="VM_PARAMETERS" value="{}"/>)"
                     R"(</configuration>)",
                     name, kMain, vm);
}

// Files written one after the other may get nearly equal times, so tests that rank by age set
// whole seconds themselves.
void set_mtime(const fs::path& path, long seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class ServerLogCandidatesTest : public ::testing::Test {
 protected:
  // Must stay ahead of root and home, whose initialisers use it; members are built in the order
  // they are declared. HOME and IDEA_LOG_DIR are overridden so that the settings of the user
  // running the tests can't steer the search.
  testing::FakeJdk jdk;
  fs::path root = jdk.project("project");
  ScopedEnv home{"HOME", (jdk.base() / "home").c_str()};
  ScopedEnv idea{"IDEA_LOG_DIR", nullptr};

  void SetUp() override {
    for (const fs::path& p : {root, root / "modules", root / "modules/configuration"}) ::chmod(p.c_str(), 0755);
    applications(app("Server", "-Dgw.port=18080"));
  }
  // Replaces the whole workspace.xml, so configurations from an earlier call are gone unless they
  // are passed again.
  void applications(const std::string& body) {
    fs::create_directories(root / ".idea");
    write_file(root / ".idea/workspace.xml",
               R"(<project version="4"><component name="RunManager">)" + body + "</component></project>");
  }
  Result<std::optional<fs::path>> automatic(const std::optional<ResolvedLog4j2>& log4j2 = std::nullopt,
                                            bool wait = false, bool ide = false) {
    return resolve_server_log_candidate(project::ZedorizidProject(root), "Server", log4j2, wait, ide);
  }
  // The output path is passed separately from the reservation, so a test can start a server whose
  // property disagrees with the reserved log.
  std::vector<std::string> server_argv(const ReservedAppOwnedServerLog& log, const fs::path& output) {
    return testing::java_argv(
        jdk, {"-Dgw.port=18080", "-Dgw.devroot.dir=" + root.string(), "-Dvelmora.launch.id=" + log.launch_id,
              "-Dvelmora.launch.output.file=" + output.string(), std::string(kMain)});
  }
};

TEST_F(ServerLogCandidatesTest, ConfiguredOverrides) {
  // A missing plain path gives nothing unless the request waits for the log. A missing pattern
  // gives nothing even then, as it names no single file to wait for.
  auto request = LogTailRequest::create(root, "Server").with_log_overrides({"missing.log"}, {});
  EXPECT_EQ(resolve_configured_server_log(root, request), std::nullopt);
  request.wait_for_log = true;
  EXPECT_EQ(resolve_configured_server_log(root, request), root / "missing.log");
  request.with_log_overrides({"missing-*.log"}, {});
  EXPECT_EQ(resolve_configured_server_log(root, request), std::nullopt);
  // Waiting is turned off again below and this test creates no such file, yet the path is
  // returned. The "~" becomes the HOME set by the fixture.
  request.with_log_overrides({"~/Library/Mobile Documents/x.log"}, {});
  request.wait_for_log = false;
  EXPECT_EQ(resolve_configured_server_log(root, request), jdk.base() / "home/Library/Mobile Documents/x.log");

  write_file(root / "a.log", "");
  write_file(root / "logs/b.log", "");
  set_mtime(root / "a.log", 2000);
  set_mtime(root / "logs/b.log", 1000);
  // Paths and patterns compete in one list: a.log at 2000 beats logs/b.log at 1000.
  request.with_log_overrides({"a.log"}, {"logs/*.log"});
  EXPECT_EQ(resolve_configured_server_log(root, request), root / "a.log");
  set_mtime(root / "logs/b.log", 2000);
  EXPECT_EQ(resolve_configured_server_log(root, request), root / "logs/b.log");  // equal times: the later one
}

TEST_F(ServerLogCandidatesTest, SearchOrderWithoutALiveServer) {
  const fs::path tmp = root / "modules/configuration/tmp";
  auto none = automatic();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, std::nullopt);

  // The older per-Application name is skipped when another Application shares its safe name.
  write_file(tmp / "velmora-server-server.log", "");
  EXPECT_EQ(*automatic(), tmp / "velmora-server-server.log");
  applications(app("Server", "-Dgw.port=18080") + app("server", "-Dgw.port=18090"));
  EXPECT_EQ(*automatic(), std::nullopt);

  const fs::path current =
      tmp / fmt::format("velmora-server-server--{}.log", digest::sha256_hex("Server").substr(0, 16));
  // The file does not exist yet. When waiting, the answer is the name with the digest of "Server",
  // which the other Application "server" can't share.
  EXPECT_EQ(*automatic(std::nullopt, true), current);  // waited for
  write_file(current, "");
  EXPECT_EQ(*automatic(), current);

  applications(app("Server", "-Dgw.port=18080 -Dgw.log.directory=logs"));
  // The app-owned file from the step above still exists, so this shows that the configured
  // directory comes before it.
  write_file(root / "logs/x.log", "");
  EXPECT_EQ(*automatic(), root / "logs/x.log");
  applications(app("Server", "-Dgw.port=18080 -Dgw.log.file=server.log"));
  EXPECT_EQ(*automatic(std::nullopt, true), root / "server.log");

  const ResolvedLog4j2 log4j2{"/x", (root / "daily.log").string(), std::nullopt};
  // The run configuration still names server.log, and neither file exists; the log4j2 path wins
  // when both could be waited for.
  EXPECT_EQ(*automatic(log4j2, true), root / "daily.log");

  // The newest IDE log is the last resort.
  applications("");
  // Both app-owned files have to go, since either one would be a better match than the IDE log.
  fs::remove(current);
  fs::remove(tmp / "velmora-server-server.log");
  write_file(root / ".idea/log/idea.log", "");
  EXPECT_EQ(*automatic(std::nullopt, false, true), root / ".idea/log/idea.log");
  EXPECT_EQ(*automatic(std::nullopt, false, false), std::nullopt);
}

TEST_F(ServerLogCandidatesTest, LiveLaunchIsExact) {
  auto log = reserve_app_owned_server_log(root, "Server");
  ASSERT_TRUE(log) << log.error().text();
  write_file(root / "daily.log", "");
  const ResolvedLog4j2 log4j2{"/x", (root / "daily.log").string(), std::nullopt};

  {
    testing::ScopedChild server(server_argv(*log, log->path));
    auto found = automatic(log4j2);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, log->path);

    // A second live process naming the same output file makes the source ambiguous.
    testing::ScopedChild copy(testing::java_argv(jdk, {"-Dvelmora.launch.output.file=" + log->path.string(), "x"}));
    auto ambiguous = automatic(log4j2);
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().text(),
              fmt::format("app-owned server log is also referenced by live pid {}; refusing an ambiguous server log "
                          "source",
                          copy.pid()));
    copy.kill_all();
    // Waits until the copy has really ended, so the next lookups don't meet the same conflict.
    ASSERT_TRUE(copy.reap());

    // Deleted: no log at all, even though the log4j2 file exists.
    fs::remove(log->path);
    auto gone = automatic(log4j2);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt);
    // The server is still live here, so a waiting caller gets its deleted path back and not the
    // log4j2 file.
    EXPECT_EQ(*automatic(log4j2, true), log->path);
  }
  // An output property naming another file falls through to log4j2.
  testing::ScopedChild other(server_argv(*log, root / "elsewhere.log"));
  EXPECT_EQ(*automatic(log4j2), root / "daily.log");
}

}  // namespace
}  // namespace velmora::logs
