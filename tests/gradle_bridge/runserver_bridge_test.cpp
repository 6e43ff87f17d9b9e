/*
 * Checks how a Gradle launch is prepared for the runServer bridge, without starting Gradle. The
 * configure and append calls write an init-script pair into the arguments of a CommandSpec and
 * reserved fields into its environment, and revalidate_before_spawn later judges both together.
 * Calls on the same spec build on one another, so the tests use a fresh spec wherever an earlier
 * call must not count. Most refusals are compared as whole texts, which makes their wording part
 * of the contract.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gradle_bridge/runserver_bridge.hpp"
#include "text/base64url.hpp"

namespace velmora::gradle_bridge {
namespace {

const std::string kFailure = "trusted Gradle bootstrap validation failed: ";
const std::string kBridge = "/etc/velmora/gradle/velmora-init-v1.gradle";

// The program matters as well as the arguments: with /bin/sh the first argument is the wrapper
// script, which changes where the pair belongs.
process::CommandSpec gradle_launch(std::vector<std::string> args, std::string program = "/usr/bin/gradle") {
  process::CommandSpec launch(std::move(program));
  launch.args = std::move(args);
  return launch;
}

// Success becomes the text "ok", so a launch accepted against expectation shows up as a plain
// difference of strings.
std::string error_of(const Status& status) { return status ? std::string("ok") : status.error().text(); }

// Undoes the stored form, a JSON list inside base64url. A missing field throws from at and fails
// the test.
std::vector<std::string> stored_jvm_args(const process::CommandSpec& launch) {
  const auto json = text::base64url_decode(launch.env.at("VELMORA_GRADLE_BRIDGE_JVM_ARGS_B64"));
  return nlohmann::json::parse(*json).get<std::vector<std::string>>();
}

TEST(RunServerGradleBridge, TheInitScriptPairGoesFirstOrAfterTheShellsWrapperOnce) {
  auto direct = gradle_launch({":modules:configuration:runServer"});
  // The task is given without its leading colon here and with two below; both are accepted as the
  // one path stored with a single colon.
  ASSERT_TRUE(configure_java_exec(direct, "modules:configuration:runServer", {"-Xss2m"}, "64m", std::nullopt, false));
  EXPECT_EQ(direct.args, (std::vector<std::string>{"--init-script", kBridge, ":modules:configuration:runServer"}));
  EXPECT_EQ(direct.env.at("VELMORA_GRADLE_BRIDGE_TASK_PATH"), ":modules:configuration:runServer");
  EXPECT_EQ(direct.env.at("VELMORA_GRADLE_BRIDGE_MIN_HEAP"), "64m");
  ASSERT_TRUE(append_java_exec_jvm_args(direct, "::modules:configuration:runServer", {"-XX:+UseStringDeduplication"}, false));
  // Still three arguments: the second call found the pair in place and did not add it again.
  EXPECT_EQ(direct.args.size(), 3u);
  // Appended arguments go after those already stored, in one list.
  EXPECT_EQ(stored_jvm_args(direct), (std::vector<std::string>{"-Xss2m", "-XX:+UseStringDeduplication"}));

  // Placed before /p/gwb, the pair would be read by sh as its own options; after it, the wrapper
  // receives them.
  auto shell = gradle_launch({"/p/gwb", ":modules:configuration:runServer"}, "/bin/sh");
  ASSERT_TRUE(configure_output_capture(shell, ":modules:configuration:runServer", "/p/server.log", {1, 2, 3}, false));
  EXPECT_EQ(shell.args, (std::vector<std::string>{"/p/gwb", "--init-script", kBridge, ":modules:configuration:runServer"}));
  EXPECT_EQ(shell.env.at("VELMORA_GRADLE_BRIDGE_CAPTURE_INODE"), "2");

  // A neighbouring task and a trailing colon are both refused, so the tolerance for leading colons
  // does not extend to the end of the path.
  for (const char* task : {":modules:configuration:runSuite", ":modules:configuration:runServer:"}) {
    auto other = gradle_launch({});
    EXPECT_EQ(error_of(configure_java_exec(other, task, {}, std::nullopt, std::nullopt, false)),
              kFailure + "task is outside the supported launch surface");
  }
  // A script at another path, the right pair given twice, and an option with no value after it are
  // all refused with the same message.
  for (std::vector<std::string> args : {std::vector<std::string>{"--init-script", "/tmp/evil.gradle"},
                                        std::vector<std::string>{"--init-script", kBridge, "--init-script", kBridge},
                                        std::vector<std::string>{"x", "--init-script"}}) {
    auto launch = gradle_launch(args);
    EXPECT_EQ(error_of(configure_java_exec(launch, kSupportedTaskPath, {}, std::nullopt, std::nullopt, false)),
              kFailure + "launch contains an untrusted or duplicate init-script argument");
  }
}

TEST(RunServerGradleBridge, FieldBounds) {
  // Each call configures a new launch, so no arguments from an earlier check count towards the
  // bound.
  const auto configure = [](std::vector<std::string> args, std::optional<std::string> heap,
                            std::optional<std::filesystem::path> directory) {
    auto launch = gradle_launch({});
    return error_of(configure_java_exec(launch, kSupportedTaskPath, args, heap, directory, false));
  };
  // 128 arguments are the most that pass; the next check has one more and fails.
  EXPECT_EQ(configure(std::vector<std::string>(128, "-Da"), std::nullopt, std::nullopt), "ok");
  EXPECT_EQ(configure(std::vector<std::string>(129, "-Da"), std::nullopt, std::nullopt),
            kFailure + "JVM arguments are outside their bounds");
  EXPECT_EQ(configure({""}, std::nullopt, std::nullopt), kFailure + "JVM arguments are outside their bounds");
  EXPECT_EQ(configure({std::string(8193, 'a')}, std::nullopt, std::nullopt), kFailure + "JVM arguments are outside their bounds");
  EXPECT_EQ(configure({}, std::string(33, '1'), std::nullopt), kFailure + "minimum heap is outside its bound");
  // An empty heap is refused, unlike nullopt, which means that no heap was asked for.
  EXPECT_EQ(configure({}, std::string(), std::nullopt), kFailure + "minimum heap is outside its bound");
  EXPECT_EQ(configure({}, std::nullopt, std::filesystem::path("relative")), kFailure + "working directory must be absolute");
  // The bound covers the stored list as a whole: 128 arguments and one appended make 129, though
  // the appended list is short by itself.
  auto full = gradle_launch({});
  ASSERT_TRUE(configure_java_exec(full, kSupportedTaskPath, std::vector<std::string>(128, "-Da"), std::nullopt,
                                  std::nullopt, false));
  EXPECT_EQ(error_of(append_java_exec_jvm_args(full, kSupportedTaskPath, {"-Db"}, false)),
            kFailure + "JVM arguments are outside their bounds");
}

TEST(RunServerGradleBridge, TheLastCheckBeforeTheSpawn) {
  // A launch with neither pair nor reserved fields is an ordinary build and passes.
  EXPECT_EQ(error_of(revalidate_before_spawn(gradle_launch({"build"}))), "ok");
  // One reserved variable without the init script is enough for refusal, so a value inherited from
  // the environment cannot slip into a plain build.
  auto inherited = gradle_launch({"build"});
  inherited.env["VELMORA_GRADLE_BRIDGE_VERSION"] = "1";
  EXPECT_EQ(error_of(revalidate_before_spawn(inherited)), kFailure + "launch contains partial bootstrap state");
  // The copies below each change one field of this valid launch, so each refusal has one cause.
  auto bridged = gradle_launch({});
  ASSERT_TRUE(configure_java_exec(bridged, kSupportedTaskPath, {"-Da"}, std::nullopt, std::nullopt, false));
  auto unknown = bridged;
  unknown.env["VELMORA_GRADLE_BRIDGE_EXTRA"] = "1";
  EXPECT_EQ(error_of(revalidate_before_spawn(unknown)), kFailure + "launch contains an unknown reserved field");
  auto wrong = bridged;
  wrong.env["VELMORA_GRADLE_BRIDGE_VERSION"] = "2";
  EXPECT_EQ(error_of(revalidate_before_spawn(wrong)), kFailure + "launch contains invalid bootstrap identity");
  // No installation here: the bridged launch is refused by the installation check.
  EXPECT_EQ(error_of(revalidate_before_spawn(bridged)).rfind(kFailure + "cannot open protected path component", 0), 0u);
}

}  // namespace
}  // namespace velmora::gradle_bridge
