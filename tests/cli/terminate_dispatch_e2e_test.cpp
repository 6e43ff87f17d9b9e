// `terminate-process` through the built binary: fake Gradle helpers of a fixture project ended
// after the scan proves them, and the project's Studio refused even in a dry run.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine_run.hpp"
#include "process_scan/jps_processes.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

bool ended(pid_t pid) {
  return testing::eventually([&] {
    std::string stat;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buffer[512] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    stat.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
  });
}

TEST(TerminateDispatch, EndsAProvenHelperAndRefusesStudioAndMismatchedKinds) {
  const testing::FakeStudio studio;
  const fs::path root = studio.project("proj");
  const std::string java = studio.java().string();
  testing::ReportingChild worker({java, "-cp", "g.jar", "-Dgradle.user.dir=" + root.string(),
                                  "worker.org.gradle.process.internal.worker.GradleWorkerMain"},
                                 {});
  testing::ReportingChild launcher({java, "-cp", "g.jar", "org.gradle.wrapper.GradleWrapperMain",
                                    ":modules:configuration:runServer", "-p", root.string()},
                                   {});
  const auto ide = studio.launch_native(root);
  const auto terminate = [&](pid_t pid, Args more = {}) {
    Args args = {"terminate-process", "--project-root", root.string(), "--pid", std::to_string(pid)};
    args.insert(args.end(), more.begin(), more.end());
    return testing::run_engine(args);
  };

  const auto dry = terminate(worker.pid(), {"--dry-run", "--expected-kind", "  "});
  ASSERT_EQ(dry.exit_status, 0) << dry.err;
  const auto report = nlohmann::ordered_json::parse(dry.out);
  EXPECT_EQ(report["kind"], "ide_build_helper");
  EXPECT_EQ(report["terminated"], false);
  EXPECT_EQ(report["message"], "Process pid " + std::to_string(worker.pid()) + " would be terminated");
  EXPECT_EQ(::kill(worker.pid(), 0), 0);

  const auto mismatch = terminate(launcher.pid(), {"--expected-kind", "ide_build_helper"});
  EXPECT_EQ(mismatch.exit_status, 1);
  EXPECT_EQ(mismatch.err,
            "process pid " + std::to_string(launcher.pid()) + " is `server_helper`, not `ide_build_helper`\n");
  for (const Args& more : {Args{}, Args{"--dry-run"}}) {
    const auto refused = terminate(ide->pid(), more);
    EXPECT_EQ(refused.err, "Studio processes must be stopped through dispatch stop-ide\n");
  }
  const auto stranger = terminate(static_cast<pid_t>(::getpid()));
  EXPECT_EQ(stranger.err, "no current Zedorizid project process with pid " + std::to_string(::getpid()) +
                              " was found for `" + root.string() + "`\n");

  const auto real = terminate(worker.pid(), {"--pretty"});
  ASSERT_EQ(real.exit_status, 0) << real.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(real.out)["terminated"], true);
  EXPECT_TRUE(ended(worker.pid()));
  const auto server_helper = terminate(launcher.pid(), {"--expected-kind", "server_helper"});
  ASSERT_EQ(server_helper.exit_status, 0) << server_helper.err;
  EXPECT_TRUE(ended(launcher.pid()));
  EXPECT_EQ(::kill(ide->pid(), 0), 0);
}

// A JPS builder naming no project is a low-confidence helper: no project claims it, so it is
// refused as none of the project's processes, in a dry run too, and never signalled.
TEST(TerminateDispatch, ALowConfidenceHelperIsNeverTerminated) {
  const testing::FakeStudio studio;
  const fs::path root = studio.project("proj");
  testing::ReportingChild builder(testing::jps_builder_argv(studio.java(), {"-Xmx256m"}), {});
  for (const Args& more : {Args{"--dry-run"}, Args{}}) {
    Args args = {"terminate-process", "--project-root", root.string(), "--pid", std::to_string(builder.pid())};
    args.insert(args.end(), more.begin(), more.end());
    const auto refused = testing::run_engine(args);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "no current Zedorizid project process with pid " + std::to_string(builder.pid()) +
                               " was found for `" + root.string() + "`\n");
  }
  EXPECT_EQ(::kill(builder.pid(), 0), 0);
}

}  // namespace
}  // namespace velmora::cli
