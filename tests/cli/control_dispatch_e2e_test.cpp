// A bot command through `serve-control` of the built engine: its free text runs as a plan on the
// served project before the answer.

#include <signal.h>
#include <sys/wait.h>

#include "http/client.hpp"
#include "http/server.hpp"
#include "platform/spawn.hpp"
#include "support/raw_http.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Builds a throwaway project, starts the engine as a child process serving it on a loopback port,
// and posts commands to it over raw HTTP. The order matters: the health check must pass before the
// token file is read, because the test creates only the directory for it and the file itself comes
// from the engine. One known command must change the project's workspace file, one unknown command
// must be refused, and SIGTERM must then end the child with exit code 0.
TEST(ControlDispatchE2e, ABotCommandRunsItsPlanOnTheServedProject) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "pc";
  fs::create_directories(root / "modules/configuration");
  write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  fs::create_directories(root / ".idea");
  write_file(root / ".idea/workspace.xml",
             R"(<project version="4"><component name="RunManager">)"
             R"(<configuration name="Server" type="Application" factoryName="Application">)"
             R"(<option name="VM_PARAMETERS" value="-Xmx512m"/>)"
             R"(</configuration></component></project>)");
  fs::create_directories(dir / "tokens");
  fs::permissions(dir / "tokens", fs::perms::owner_all);
  // Binding port 0 lets the system choose a free port. The listener lives only inside the lambda,
  // so the number can be handed to the engine afterwards. A failed bind yields 0, which the next
  // assertion catches.
  const std::uint16_t port = [] {
    auto listener = http::Listener::bind({"127.0.0.1", 0});
    return listener ? listener->port() : std::uint16_t{0};
  }();
  ASSERT_NE(port, 0);
  platform::SpawnRequest request;
  request.program = engine_path().string();
  request.argv = {"Velmora",        "serve-control", "--listen", "127.0.0.1:" + std::to_string(port),
                  "--project-root", root.string()};
  for (const auto& entry : platform::current_environment()) request.env.push_back(entry);
  request.env.push_back("VELMORA_CONTROL_AUTH_TOKEN_FILE=" + (dir / "tokens/control.token").string());
  request.env.push_back("HOME=" + (dir / "home").string());
  auto served = platform::spawn(request);
  ASSERT_TRUE(served);
  auto client = http::Exchange::open({});
  ASSERT_TRUE(client);
  const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
  // A connection refused while the engine is still starting gives an empty answer, which counts as
  // "not yet" and is retried.
  ASSERT_TRUE(eventually([&] {
    const auto answer = client->perform({.method = "GET", .url = health, .headers = {}, .body = {}}, 1024);
    return answer && answer->status == 200;
  }));
  // Keeps at most the first 64 characters, so anything after them in the file, such as a line end,
  // stays out of the Authorization header.
  const std::string token = read_file(dir / "tokens/control.token").substr(0, 64);
  const auto command = [&](const std::string& text) {
    // The text is pasted into the JSON unescaped, so callers must pass no quotes or backslashes.
    return raw_request(port, http_request("POST", "/v1/commands",
                                          {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                          R"({"platform":"telegram","text":")" + text + R"("})"));
  };
  const auto executed = command("disable productmodel validation");
  ASSERT_TRUE(executed);
  EXPECT_EQ(executed->status, 200);
  EXPECT_EQ(
      executed->body,
      R"json({"accepted":true,"kind":"command","message":"executed `DisableProductModelValidation` with 1 step(s)"})json");
  // Read straight after the answer with no retry, so the plan must have finished before the
  // response was sent.
  EXPECT_NE(read_file(root / ".idea/workspace.xml").find("-Dgw.pm.skipvalidation=true"), std::string::npos);
  const auto refused = command("frobnicate");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200);
  ::kill(served->pid, SIGTERM);
  // WIFEXITED separates an orderly shutdown from a child killed by the signal itself, and waitpid
  // also reaps the child.
  int status = 0;
  ::waitpid(served->pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace velmora::testing
