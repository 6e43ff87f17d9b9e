// The app's decoder of the portable runtime progress lines against the lines the built engine
// writes: an install that finds its runtime already activated reports "Runtime is ready".

#include <gtest/gtest.h>

#include "platform/spawn.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeInstallProgressContract, TheEnginesLinesDecode) {
  testing::TempDir dir;
  const fs::path install = dir.path() / "Library/Application Support/Velmora/portable-toolchains/contract-jdk";
  testing::makeFakeJdk(install);
  testing::writeFile(install / "release", "JAVA_VERSION=\"17.0.9\"\n");
  const std::string sha(64, 'a');
  testing::writeFile(install / ".zedorizid-portable-runtime.json",
                     R"({"schema_version":"portable_toolchain_install.v1","artifact_id":"contract-jdk",)"
                     R"("name":"Contract JDK","kind":"jdk","version":"17","sha256":")" + sha +
                         R"(","architecture":"x86_64","source":"portable_toolchains","installed_at_unix_ms":1})");
  testing::writeFile(dir.path() / "allowlist.json",
                     R"([{"id":"contract-jdk","name":"Contract JDK","version":"17","url":"https://github.com/c.tar.gz",)"
                     R"("sha256":")" + sha + R"("}])");
  platform::SpawnRequest request;
  request.program = testing::engineBinary();
  request.argv = {request.program, "install-portable-toolchain", "--artifact-id", "contract-jdk", "--allowlist",
                  (dir.path() / "allowlist.json").string()};
  for (const std::string& entry : platform::current_environment()) {
    if (!entry.starts_with("HOME=")) request.env.push_back(entry);
  }
  request.env.push_back("HOME=" + dir.path().string());
  request.env.push_back(PortableRuntimeInstallProgress::environmentKey + "=1");
  const auto run = testing::runLogged(std::move(request), dir.path() / "log", 60);
  ASSERT_TRUE(run.exitedZero) << run.output;

  PortableRuntimeInstallProgressStreamDecoder decoder;
  const auto progress = decoder.consume(run.output);
  ASSERT_EQ(progress.size(), 1u) << run.output;
  EXPECT_EQ(progress[0].schemaVersion, PortableRuntimeInstallProgress::schemaVersionValue);
  EXPECT_EQ(progress[0].phase, PortableRuntimeInstallProgressPhase::installed);
  EXPECT_EQ(progress[0].message, "Runtime is ready");
  EXPECT_EQ(progress[0].runtimeName, "Contract JDK");
}

}  // namespace
}  // namespace velmora::mac
