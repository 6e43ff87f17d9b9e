// The `transfer` group through the built engine: the identity, its proofs, the request-signing
// worker, the secret-access check of the app's own directory under a bundle as the build assembles
// it, and a relay channel that proves its device to a relay checking its key.

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "cli/engine_run.hpp"
#include "digest/sha256.hpp"
#include "support/native_app_bundle.hpp"
#include "support/notification_fakes.hpp"
#include "support/proof_verifier.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

constexpr std::string_view kUuid = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The key=value lines of init-device, in order.
std::vector<std::pair<std::string, std::string>> lines_of(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const auto equals = line.find('=');
    lines.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return lines;
}

std::map<std::string, std::string> values_of(const std::string& out) {
  std::map<std::string, std::string> values;
  for (auto& [key, value] : lines_of(out)) values.emplace(std::move(key), std::move(value));
  return values;
}

struct Shell {
  TempDir dir;
  std::filesystem::path state = dir / "state";
  EngineOptions options{.env = {{"HOME", (dir / "home").string()}}};
  Shell() { std::filesystem::create_directory(dir / "home"); }
  EngineRun run(std::vector<std::string> args, std::optional<std::string> stdin_bytes = {}) const {
    EngineOptions with = options;
    with.stdin_bytes = std::move(stdin_bytes);
    return run_engine(args, with);
  }
};

TEST(TransferE2e, InitDevicePrintsItsEightLinesOnceAndNewKeysWhenForced) {
  Shell shell;
  const auto first = shell.run({"transfer", "init-device", "--state-dir", shell.state.string(), "--device-id",
                                std::string(kUuid)});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const auto lines = lines_of(first.out);
  const std::vector<std::string> keys = {"device_id",           "state_dir",
                                         "encryption_public_key", "signing_public_key_hex",
                                         "request_signing_public_key_hex", "encryption_fingerprint",
                                         "signing_fingerprint", "pairing_code"};
  ASSERT_EQ(lines.size(), keys.size()) << first.out;
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(lines[i].first, keys[i]);
  auto values = values_of(first.out);
  EXPECT_EQ(values["device_id"], kUuid);
  EXPECT_EQ(values["state_dir"], shell.state.string());
  EXPECT_TRUE(values["encryption_public_key"].starts_with("age1"));
  EXPECT_EQ(values["pairing_code"].size(), 19u);
  EXPECT_EQ(values["encryption_fingerprint"], digest::sha256_hex(values["encryption_public_key"]));
  EXPECT_EQ(values["signing_fingerprint"], digest::sha256_hex(values["signing_public_key_hex"]));

  const auto again = shell.run({"transfer", "init-device", "--state-dir", shell.state.string()});
  EXPECT_EQ(again.out, first.out);
  const auto forced = shell.run({"transfer", "init-device", "--state-dir", shell.state.string(), "--force"});
  ASSERT_EQ(forced.exit_status, 0) << forced.err;
  const auto renewed = values_of(forced.out);
  EXPECT_NE(renewed.at("device_id"), values["device_id"]);
  EXPECT_NE(renewed.at("signing_public_key_hex"), values["signing_public_key_hex"]);

  EXPECT_EQ(std::filesystem::status(shell.state).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(shell.state / "device.toml").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string file = read_file(shell.state / "device.toml");
  EXPECT_EQ(file.find("SECRET"), std::string::npos);
  EXPECT_EQ(file.find("auth_token"), std::string::npos);
}

TEST(TransferE2e, ProofCommandsPrintOneJsonLineAndRefusalsPrintNothing) {
  Shell shell;
  const auto init = values_of(
      shell.run({"transfer", "init-device", "--state-dir", shell.state.string(), "--device-id", std::string(kUuid)}).out);
  const auto proof = shell.run({"transfer", "sign-account-device-request", "--state-dir",
                                shell.state.string(), "--method", "POST", "--path-and-query", "/v1/account/devices",
                                "--body-sha256", kEmptySha});
  ASSERT_EQ(proof.exit_status, 0) << proof.err;
  ASSERT_TRUE(proof.out.ends_with("}\n"));
  EXPECT_EQ(proof.out.find('\n'), proof.out.size() - 1);
  const auto record = nlohmann::json::parse(proof.out);
  EXPECT_TRUE(proof_verifier::verify(
      init.at("request_signing_public_key_hex"),
      proof_verifier::request_text(kUuid, "POST", "/v1/account/devices", kEmptySha, record["timestamp"].get<std::string>(),
                                   record["nonce"].get<std::string>()),
      record["signature"].get<std::string>()));

  const auto refused = shell.run({"transfer", "sign-account-device-request", "--state-dir", shell.state.string(),
                                  "--method", "GET", "--path-and-query", "/v1/elsewhere", "--body-sha256", kEmptySha});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "account device request path is invalid\n");

  const auto app_dir = shell.dir / "home/Library/Application Support/Velmora/AccountCloneTransfer";
  const auto from_shell = shell.run({"transfer", "init-device", "--state-dir", app_dir.string()});
  EXPECT_EQ(from_shell.exit_status, 1);
  EXPECT_EQ(from_shell.err, "device private identity is unavailable\n");
  const auto no_relay = shell.run({"transfer", "register", "--state-dir", shell.state.string(), "--server-url", " "});
  EXPECT_EQ(no_relay.err, "--server-url or VELMORA_TRANSFER_SERVER_URL is required\n");
}

std::string worker_request(std::string_view id, std::string_view kind, std::string_view path) {
  return R"({"id":")" + std::string(id) + R"(","kind":")" + std::string(kind) +
         R"(","method":"GET","path_and_query":")" + std::string(path) + R"(","body_sha256":")" + kEmptySha + "\"}";
}

TEST(TransferE2e, TheWorkerAnswersEveryRequestLineAndEndsOnABrokenChannel) {
  Shell shell;
  const auto init = values_of(
      shell.run({"transfer", "init-device", "--state-dir", shell.state.string(), "--device-id", std::string(kUuid)}).out);
  const std::string parent = std::to_string(::getpid());
  const std::vector<std::string> worker = {"transfer", "request-signing-worker", "--state-dir", shell.state.string(),
                                           "--parent-pid", parent};
  const std::string other_id = "00000000-0000-4000-8000-000000000000";
  std::string padded = worker_request(kUuid, "account", "/v1/account/x");
  padded = "  " + padded + std::string(8'192 - padded.size() - 3, ' ') + "\n";
  ASSERT_EQ(padded.size(), 8'192u);
  const auto served = shell.run(worker, padded + worker_request(other_id, "telegram", "/v1/account/x") + "\n");
  EXPECT_EQ(served.exit_status, 0) << served.err;
  const auto responses = lines_of(served.out);
  ASSERT_EQ(responses.size(), 2u) << served.out;
  std::string_view rest = served.out;
  const auto first = nlohmann::json::parse(rest.substr(0, rest.find('\n')));
  EXPECT_EQ(first["id"], kUuid);
  EXPECT_TRUE(proof_verifier::verify(init.at("request_signing_public_key_hex"),
                                     proof_verifier::request_text(kUuid, "GET", "/v1/account/x", kEmptySha,
                                                                  first["proof"]["timestamp"].get<std::string>(),
                                                                  first["proof"]["nonce"].get<std::string>()),
                                     first["proof"]["signature"].get<std::string>()));
  EXPECT_EQ(rest.substr(rest.find('\n') + 1), R"({"id":")" + other_id + R"(","proof":null})" "\n");

  const std::string unavailable = "request signing channel unavailable\n";
  const struct {
    std::string_view name;
    std::string input;
    std::size_t answered;
  } broken[] = {
      {"a line of 8,193 bytes", " " + padded, 0},
      {"a line without its end", worker_request(kUuid, "account", "/v1/account/x") + "\n" +
                                     worker_request(kUuid, "account", "/v1/account/x"), 1},
      {"an upper-case id", worker_request("6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "account", "/v1/account/x") + "\n", 0},
      {"an id without dashes", worker_request("6f1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "account", "/v1/account/x") + "\n", 0},
      {"an unknown member", R"({"id":")" + std::string(kUuid) + R"(","kind":"account","method":"GET",)"
                            R"("path_and_query":"/v1/account/x","body_sha256":")" + kEmptySha + R"(","state_dir":"/"})" "\n", 0},
      {"a second value", worker_request(kUuid, "account", "/v1/account/x") + " {}\n", 0},
      {"another kind", worker_request(kUuid, "rotation", "/v1/account/x") + "\n", 0},
  };
  for (const auto& c : broken) {
    const auto ended = shell.run(worker, c.input);
    EXPECT_EQ(ended.exit_status, 1) << c.name;
    EXPECT_EQ(ended.err, unavailable) << c.name;
    EXPECT_EQ(lines_of(ended.out).size(), c.answered) << c.name;
  }
  for (const std::string& pid : {std::string("1"), std::to_string(::getpid() + 1)}) {
    const auto foreign = shell.run({"transfer", "request-signing-worker", "--state-dir", shell.state.string(),
                                    "--parent-pid", pid},
                                   worker_request(kUuid, "account", "/v1/account/x") + "\n");
    EXPECT_EQ(foreign.err, unavailable);
    EXPECT_EQ(foreign.out, "");
  }
}

TEST(TransferE2e, OnlyTheSignedAppsOwnEngineReachesTheAppsIdentity) {
  TempDir dir;
  const auto bundle = make_app_bundle_with_engine(dir / "Applications");
  const std::string home = (dir / "home").string();
  const auto app_dir = dir / "home/Library/Application Support/Velmora/AccountCloneTransfer";
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", home}};
  const std::vector<std::string> init = {"transfer", "init-device", "--state-dir", app_dir.string(), "--device-id",
                                         std::string(kUuid)};
  const std::vector<std::string> session = {"transfer", "sign-account-device-session", "--state-dir", app_dir.string()};

  const auto made = run_under_app(bundle.app.executable, bundle.engine, init, env);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_EQ(values_of(made.out).at("device_id"), kUuid);
  EXPECT_EQ(run_under_app(bundle.app.executable, bundle.engine, init, env).out, made.out);
  EXPECT_EQ(run_under_app(bundle.app.executable, bundle.engine, session, env).exit_status, 0);

  const std::string unavailable = "device private identity is unavailable\n";
  // A shell (the test itself) as the parent.
  const auto shell = run_engine(session, {.env = env});
  EXPECT_EQ(shell.err, unavailable);
  // A copy of the engine outside the bundle, under the real app.
  const auto copy = dir / "copy/Velmora";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(bundle.engine, copy);
  EXPECT_EQ(run_under_app(bundle.app.executable, copy, session, env).err, unavailable);
  std::filesystem::remove(copy);
  // A second link to the bundle's engine.
  std::filesystem::create_hard_link(bundle.engine, dir / "hard-link");
  EXPECT_EQ(run_under_app(bundle.app.executable, bundle.engine, session, env).err, unavailable);
  std::filesystem::remove(dir / "hard-link");
  // The helper bundle a link to a copy elsewhere.
  const auto helpers = bundle.app.bundle / "Contents/Helpers";
  std::filesystem::rename(helpers, dir / "Helpers");
  std::filesystem::create_directory_symlink(dir / "Helpers", helpers);
  EXPECT_EQ(run_under_app(bundle.app.executable, helpers / "VelmoraHelper.app/Contents/MacOS/Velmora", session, env).err,
            unavailable);
  std::filesystem::remove(helpers);
  std::filesystem::rename(dir / "Helpers", helpers);
  // A changed byte in the app.
  std::string app = read_file(bundle.app.executable);
  app[app.size() / 2] ^= 1;
  write_file(bundle.app.executable, app, 0755);
  EXPECT_EQ(run_under_app(bundle.app.executable, bundle.engine, session, env).err, unavailable);
}

TEST(TransferE2e, TeamsTestReachesARelayThatChecksTheDevicesKey) {
  Shell shell;
  const auto init = values_of(
      shell.run({"transfer", "init-device", "--state-dir", shell.state.string(), "--device-id", std::string(kUuid)}).out);
  auto relay = start_peer<FakeRelay>(DeviceKey{std::string(kUuid), init.at("request_signing_public_key_hex")});
  const auto config = shell.dir / "config.toml";
  write_file(config, "[notifications.relay]\nserver_url = \"" + relay.origin() + "\"\nclient_id = \"" +
                         std::string(kUuid) + "\"\ndevice_state_dir = \"" + shell.state.string() +
                         "\"\n[notifications.teams]\nenabled = true\n");
  EngineOptions options = shell.options;
  options.env["VELMORA_SERVER_READINESS_STATE_DIR"] = (shell.dir / "readiness").string();
  const std::vector<std::string> test = {"--config", config.string(), "notifications", "teams", "test", "--title", "t",
                                         "--body", "b"};
  const auto sent = run_engine(test, options);
  EXPECT_EQ(sent.exit_status, 0) << sent.err;
  EXPECT_EQ(sent.out, "Microsoft Teams notification accepted for delivery.\n");
  ASSERT_EQ(relay.peer->request_count(), 1u);
  EXPECT_EQ(relay.peer->requests()[0].answered_status, 200);
  EXPECT_EQ(relay.peer->delivered_event_ids().size(), 1u);

  // Another device's key: the relay refuses the proof.
  auto stranger = start_peer<FakeRelay>(DeviceKey{std::string(kUuid), init.at("signing_public_key_hex")});
  write_file(config, "[notifications.relay]\nserver_url = \"" + stranger.origin() + "\"\nclient_id = \"" +
                         std::string(kUuid) + "\"\ndevice_state_dir = \"" + shell.state.string() +
                         "\"\n[notifications.teams]\nenabled = true\n");
  const auto refused = run_engine(test, options);
  EXPECT_EQ(refused.exit_status, 1);
  ASSERT_GE(stranger.peer->request_count(), 1u);
  EXPECT_EQ(stranger.peer->requests()[0].answered_status, 401);
}

}  // namespace
}  // namespace velmora::testing
