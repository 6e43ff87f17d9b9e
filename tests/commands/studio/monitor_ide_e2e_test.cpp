// `monitor-ide` end to end: the built engine follows a JVM standing in for the project's Studio
// (Studio's platform prefix and main class, its VM options and configuration inside the project)
// and reconciles the project's logging files once it has exited. RealJvm: the namespaces of its
// own keep other tests' Studios out of its process listing.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/spawn.hpp"
#include "support/fake_studio_jvm.hpp"
#include "support/real_jvm.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct MonitorRun {
  platform::SpawnedChild child;
  std::string out;
  std::string err;
  // Sends `signal` and waits for the end; the exit status.
  int end_with(int signal) {
    ::kill(child.pid, signal);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
    char buffer[4096];
    for (ssize_t got; (got = ::read(child.stdout_pipe.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    for (ssize_t got; (got = ::read(child.stderr_pipe.get(), buffer, sizeof buffer)) > 0;) err.append(buffer, got);
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }
};

MonitorRun start_monitor(const fs::path& root) {
  platform::SpawnRequest request;
  request.program = velmora::testing::engine_path().string();
  request.argv = {request.program, "monitor-ide", "--project-root", root.string()};
  request.env = platform::current_environment();
  request.in = platform::Stdio::null();
  request.out = platform::Stdio::pipe();
  request.err = platform::Stdio::pipe();
  auto child = platform::spawn(request);
  EXPECT_TRUE(child) << child.error().text();
  return MonitorRun{std::move(*child), {}, {}};
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

TEST(MonitorIdeRealJvm, TheStudiosExitReconcilesTheLoggingFilesAndAnInterruptEndsIt) {
  if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "project";
  const fs::path vmoptions = root / ".idea/studio.vmoptions";
  const fs::path categories = root / ".idea/settings/config/options/log-categories.xml";
  testing::write_file_creating_parents(root / "modules/configuration/product.properties",
                                       "product.name=PolicyCenter\n");
  testing::write_file_creating_parents(vmoptions, "-Xmx2g\n-Didea.system.path=/somewhere/else\n");
  testing::write_file_creating_parents(
      categories,
      "<application>\n  <component name=\"Logs.Categories\"><![CDATA[{\"categories\":[{\"category\":"
      "\"com.intellij.compiler.server.BuildManager\",\"level\":\"DEBUG\"},{\"category\":\"com.example.Mine\","
      "\"level\":\"TRACE\"}]}]]></component>\n</application>\n");
  const auto categories_before = testing::read_file(categories);

  auto monitor = start_monitor(root);
  {
    const testing::FakeStudioJvm studio({},
                                        {"-Didea.platform.prefix=Studio", "-Didea.vmoptions.file=" + vmoptions.string(),
                                         "-Didea.config.path=" + (root / ".idea/settings/config").string()},
                                        std::nullopt, testing::kJdk17Home / "bin/java", "com.intellij.idea.Main");
    // Several discoveries see the running Studio; nothing is reconciled meanwhile.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(testing::read_file(categories), categories_before);
  }
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(vmoptions) == "-Xmx2g\n-Didea.system.path=" + (root / ".idea/system").string() + "\n";
  })) << testing::read_file(vmoptions);
  EXPECT_TRUE(eventually([&] { return testing::read_file(categories) != categories_before; }));
  EXPECT_EQ(testing::read_file(categories),
            "<application>\n  <component name=\"Logs.Categories\"><![CDATA[{\"categories\":[{\"category\":"
            "\"com.example.Mine\",\"level\":\"TRACE\"}]}]]></component>\n</application>\n");
  EXPECT_EQ(monitor.end_with(SIGINT), 0);
  EXPECT_EQ(monitor.out, "");
  EXPECT_EQ(monitor.err, "");

  // SIGTERM ends it the same way.
  auto second = start_monitor(root);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(second.end_with(SIGTERM), 0);
  EXPECT_EQ(second.out + second.err, "");
}

}  // namespace
}  // namespace velmora::commands
