// Device proofs from the engine: the long-lived request-signing worker over the fake engine's
// channel (answers in any order, refusals, broken channels, time-outs, cancellation, idleness,
// a new process for another state directory) and the one-shot signers with their checks.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_client/engine_device_proof_provider.hpp"
#include "support/mac_test_support.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {
namespace {

using Kind = AccountClientError::Kind;
namespace fs = std::filesystem;

const std::string kDevice = "0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f";
const std::string kSigningKey(64, 'c');
const std::string kDigest(64, 'e');

// Gives nothing both for a success and for an error of another type, so comparing with a kind
// proves the failure and its type together.
template <class T>
std::optional<Kind> kindOf(const DeviceProofResult<T>& result) {
  if (result) return std::nullopt;
  const auto* error = std::get_if<AccountClientError>(&result.error());
  return error ? std::optional<Kind>(error->kind()) : std::nullopt;
}

// Cancellation is kept apart from the account error kinds, so a caller can tell its own stop
// request from a proof that could not be made.
template <class T>
bool cancelled(const DeviceProofResult<T>& result) {
  return !result && isCancellation(result.error());
}

// The fake engine as the worker, playing `mode`, with every line it reads logged after its pid.
struct Channel {
  // The first time-out limits the wait for an answer and the second the time an unused process is
  // kept. The defaults are long enough that neither should end a test by itself; tests about them
  // pass 300 ms.
  explicit Channel(const std::string& mode, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                   std::chrono::milliseconds idle = std::chrono::seconds(60))
      : actions("FAKE_ENGINE_ACTIONS", "sign-worker:" + mode),
        log("FAKE_SIGNER_LOG", (dir.path() / "lines").string()),
        worker(timeout, idle) {}
  // Asks for a proof with fixed account arguments; just the state directory and the stop token
  // vary, as those decide which process serves the request and whether the wait is given up.
  DeviceProofResult<AccountDeviceRequestProof> proof(std::string stateDirectory = "/state", std::stop_token stop = {}) {
    return worker.proof(testing::fakeEngine(), stateDirectory, "account", "GET", "/v1/account/devices", kDigest, stop);
  }
  // The (pid, line) pairs the engine read.
  std::vector<std::pair<std::string, std::string>> lines() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(dir.path() / "lines");
    for (std::string line; std::getline(in, line);) {
      // The first space separates the pid from the line, and later spaces belong to the JSON.
      const auto space = line.find(' ');
      out.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return out;
  }
  // The order of these members matters. The directory must exist before the log path is formed
  // from it, and both variables must be set before the worker launches an engine that reads them.
  // In reverse order the worker is destroyed first, while the directory and the variables are
  // still there.
  testing::TempDir dir;
  testing::ScopedEnv actions;
  testing::ScopedEnv log;
  EngineRequestSigningWorker worker;
};

TEST(EngineRequestSigningWorker, OneProcessServesRequestsInAnyOrder) {
  Channel channel("reverse");
  // Each thread writes its own optional, and both are read after the joins, so no lock is needed.
  std::optional<DeviceProofResult<AccountDeviceRequestProof>> first, second;
  std::thread a([&] { first = channel.proof(); });
  // The pause lets the first request go out before the second, so that answers in reverse order
  // differ from the order of sending. Both can succeed only if answers are matched by id.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread b([&] { second = channel.proof(); });
  a.join();
  b.join();
  ASSERT_TRUE(*first);
  ASSERT_TRUE(*second);
  const auto lines = channel.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, lines[1].first);  // one process
  const auto request = nlohmann::json::parse(lines[0].second);
  // The exact count guards the wire shape: an additional field would fail here even if the ones
  // checked below were right.
  EXPECT_EQ(request.size(), 5u);
  EXPECT_EQ(request["kind"], "account");
  EXPECT_EQ(request["path_and_query"], "/v1/account/devices");
  // The id must already be in canonical lowercase form, since the canonical text has to equal what
  // was sent.
  EXPECT_TRUE(*canonicalLowercaseUUID(request["id"].get<std::string>()) == request["id"]);
}

TEST(EngineRequestSigningWorker, ARefusalFailsOnlyItsOwnRequest) {
  Channel channel("null");
  EXPECT_EQ(kindOf(channel.proof()), Kind::deviceProofUnavailable);
  // The generation identifies the current process. It must be the same after the second refusal,
  // because a refusal is a valid answer and no reason to restart.
  const std::uint64_t generation = channel.worker.generation();
  EXPECT_EQ(kindOf(channel.proof()), Kind::deviceProofUnavailable);
  EXPECT_EQ(channel.worker.generation(), generation);
  // An unsupported kind and a path of more than 8200 characters are turned down before anything is
  // written. The line count at the end proves it: two lines for four calls.
  EXPECT_EQ(kindOf(channel.worker.proof(testing::fakeEngine(), "/state", "other", "GET", "/v1/account/devices", kDigest)),
            Kind::deviceProofUnavailable);
  EXPECT_EQ(kindOf(channel.worker.proof(testing::fakeEngine(), "/state", "account", "GET",
                                        "/v1/account/" + std::string(8200, 'x'), kDigest)),
            Kind::deviceProofUnavailable);
  EXPECT_EQ(channel.lines().size(), 2u);  // nothing sent for the kind or the overlong line
}

TEST(EngineRequestSigningWorker, ABrokenChannelEndsTheProcess) {
  // An answer to an id nobody asked about, a line over the length limit and text that is not JSON
  // all mean the stream can no longer be relied on. The worker therefore ends the process instead
  // of failing one request and reading on.
  for (const char* mode : {"unknown-id", "overlong", "not-json"}) {
    Channel channel(mode);
    EXPECT_EQ(kindOf(channel.proof()), Kind::deviceProofUnavailable) << mode;
    EXPECT_FALSE(channel.worker.isRunning()) << mode;
  }
  // No answer within the time-out ends it too; the next request starts a new process.
  Channel silent("silent", std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kindOf(silent.proof()), Kind::deviceProofUnavailable);
  // The lower bound shows that the failure came from the time-out; an engine that failed to start
  // would fail sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_FALSE(silent.worker.isRunning());
}

TEST(EngineRequestSigningWorker, CancellingOneRequestReplacesTheProcess) {
  Channel channel("silent");
  std::stop_source stop;
  std::optional<DeviceProofResult<AccountDeviceRequestProof>> other;
  // The second request shares the process and is not cancelled itself; it shows what happens to
  // others in flight.
  std::thread waiting([&] { other = channel.proof(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Read after the pause, when the waiting request has its process, so the later comparison is
  // with that process.
  const std::uint64_t generation = channel.worker.generation();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  // This call blocks until the other thread requests the stop, and returns a cancellation well
  // before the 20 second time-out.
  EXPECT_TRUE(cancelled(channel.proof("/state", stop.get_token())));
  canceller.join();
  waiting.join();
  // The bystander gets the ordinary "unavailable" kind and not a cancellation, because its own
  // caller stopped nothing; it lost the process it was waiting on.
  EXPECT_EQ(kindOf(*other), Kind::deviceProofUnavailable);
  EXPECT_FALSE(channel.worker.isRunning());
  // The generation has moved on from the process that was ended, so what belonged to it can be
  // told from what comes later.
  EXPECT_NE(channel.worker.generation(), generation);
}

TEST(EngineRequestSigningWorker, ALineTheProcessNoLongerReadsEndsItAtOnce) {
  // The engine takes the first line into its pipe, then closes its input and lingers: the next
  // line meets a closed pipe, which must fail both requests now (not at the engine's end or the
  // time-out) and never reach the app as SIGPIPE.
  testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "sleep:1000\nclose-stdin\nsleep:20000");
  EngineRequestSigningWorker worker(std::chrono::seconds(20), std::chrono::seconds(60));
  const auto ask = [&] {
    return worker.proof(testing::fakeEngine(), "/state", "account", "GET", "/v1/account/devices", kDigest);
  };
  std::optional<DeviceProofResult<AccountDeviceRequestProof>> first;
  std::thread waiting([&] { first = ask(); });
  // Two seconds puts the second request after the input was closed at about one second; the first
  // was written while the pipe was still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kindOf(ask()), Kind::deviceProofUnavailable);
  waiting.join();
  // Five seconds is far below both the 20 second time-out and the engine's 20 second sleep, so
  // just the failed write can explain so early an end. The first request is joined before the
  // measurement and is covered by it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(kindOf(*first), Kind::deviceProofUnavailable);
  EXPECT_FALSE(worker.isRunning());
}

TEST(EngineRequestSigningWorker, IdlenessAndAnotherStateDirectoryEndTheProcess) {
  // The idle limit is 300 ms, and the pause of 600 ms below leaves a wide margin for the process
  // to be retired.
  Channel channel("answer", std::chrono::seconds(20), std::chrono::milliseconds(300));
  ASSERT_TRUE(channel.proof());
  ASSERT_TRUE(channel.worker.isRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(channel.worker.isRunning());
  // No explicit restart is needed: the next request starts a process by itself. The one after it
  // names another directory, which the running process was not started for, so it gets a new one.
  ASSERT_TRUE(channel.proof("/state"));
  ASSERT_TRUE(channel.proof("/other"));
  const auto lines = channel.lines();
  // Each request reached an engine once, so the three pids can be compared in order of the calls.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].first, lines[1].first);  // retired, then started again
  EXPECT_NE(lines[1].first, lines[2].first);  // another state directory
}

// The one-shot signers: the fake engine plays the engine's output for each call.
struct OneShot {
  // The script has to be in the environment before the provider runs the engine. Each case makes
  // its own object, and the variables last as long as it does.
  explicit OneShot(const std::string& actions) : env("FAKE_ENGINE_ACTIONS", actions) {}
  testing::ScopedEnv env;
  testing::TempDir dir;
  // Declared after the directory because its value is a path inside it.
  testing::ScopedEnv argv{"FAKE_ENGINE_ARGV_FILE", (dir.path() / "argv").string()};
  EngineAccountDeviceRequestProofProvider provider{testing::fakeEngine(), "/state/dir",
                                                   std::make_shared<EngineCommandRunner>()};
  // Reads the arguments of an engine run, one to a line. If no engine ran the file is missing and
  // the list is empty.
  std::vector<std::string> arguments() const {
    std::vector<std::string> out;
    std::ifstream in(dir.path() / "argv");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// The backslash and n stay two characters here. A real line break would end the action, as the
// script holds one action to a line; the engine turns the pair into the newline of its output.
std::string json(const nlohmann::json& value) { return "out:" + value.dump() + "\\n"; }

TEST(EngineDeviceProofProvider, RoutesEachRequestToItsSigner) {
  using P = EngineAccountDeviceRequestProofProvider;
  const std::string rotation = "/v1/account/devices/" + kDevice + "/request-signing-key-rotation";
  // A missing command means that the request is refused and has no signer.
  struct Case {
    std::string method, path;
    std::optional<std::string> command;
  };
  // The rotation path needs POST, no query and a lowercase device id; otherwise it is refused, and
  // it does not fall through to the general account signer although it starts with the same
  // prefix. "/v1/accountx" shows that the prefix has to end at a path segment. Password recovery
  // accepts POST without a query, while other account paths may have one. A fragment sign, a line
  // break or an empty path is refused.
  const std::vector<Case> cases{
      {"POST", rotation, "sign-account-device-key-rotation"},
      {"GET", rotation, std::nullopt},
      {"POST", rotation + "?x", std::nullopt},
      {"POST", "/v1/account/devices/0B8C1F2E-6A3D-4C5B-9E7F-1A2B3C4D5E6F/request-signing-key-rotation", std::nullopt},
      {"POST", "/v1/account/devices//request-signing-key-rotation", std::nullopt},
      {"DELETE", "/v1/account/devices/" + kDevice, "sign-account-device-request"},
      {"GET", "/v1/account/security/events?after=1", "sign-account-device-request"},
      {"GET", "/v1/accountx", std::nullopt},
      {"POST", "/v1/auth/password-recovery-requests", "sign-account-device-request"},
      {"PUT", "/v1/auth/password-recovery-requests", std::nullopt},
      {"POST", "/v1/auth/password-recovery-requests?a", std::nullopt},
      {"GET", "/v1/telegram/actions/next", "sign-telegram-device-request"},
      {"POST", "/v1/events/telegram", "sign-telegram-device-request"},
      {"GET", "", std::nullopt},
      {"GET", "/v1/account/a#b", std::nullopt},
      {"GET", "/v1/account/a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto command = P::signingCommand(c.method, c.path);
    // The command is copied into a string so that both sides of the comparison have the same
    // optional type.
    EXPECT_EQ(command ? std::optional<std::string>(*command) : std::nullopt, c.command) << c.method << " " << c.path;
  }
  // The rotation proof is a one-shot run; nothing runs for a refused path.
  OneShot oneShot(json({{"device_id", kDevice}, {"timestamp", "2030-01-01T00:00:00Z"}, {"nonce", std::string(64, 'a')},
                        {"signature", std::string(128, 'b')}}));
  ASSERT_TRUE(oneShot.provider.proof("POST", rotation, kDigest, {}));
  // The whole list is compared, so a changed order or an added option fails too. The state
  // directory is the one given to the provider, not an argument of the call.
  EXPECT_EQ(oneShot.arguments(),
            (std::vector<std::string>{"transfer", "sign-account-device-key-rotation", "--state-dir", "/state/dir",
                                      "--method", "POST", "--path-and-query", rotation, "--body-sha256", kDigest}));
  // Without removing the file from the run above, its absence after the refused call would prove
  // nothing.
  fs::remove(oneShot.dir.path() / "argv");
  EXPECT_EQ(kindOf(oneShot.provider.proof("GET", rotation, kDigest, {})), Kind::deviceProofUnavailable);
  EXPECT_FALSE(fs::exists(oneShot.dir.path() / "argv"));
}

TEST(EngineDeviceProofProvider, ChecksEveryAnswerOfTheOneShotSigners) {
  const nlohmann::json login = {{"device_id", kDevice}, {"issued_at", "2030-01-01T00:00:00Z"},
                                {"nonce", std::string(64, 'a')}, {"signature", std::string(128, 'b')}};
  {
    OneShot oneShot(json(login));
    ASSERT_TRUE(oneShot.provider.passwordLoginProof("Ann@Example.com", {}));
    EXPECT_EQ(oneShot.arguments().back(), "ann@example.com");
    // Surrounding whitespace is refused, not trimmed, and so is an empty address. The fake engine
    // would have answered each of them with a good proof, so the refusal is the provider's own.
    for (const char* address : {" ann@example.com", "ann@example.com\n", ""})
      EXPECT_EQ(kindOf(oneShot.provider.passwordLoginProof(address, {})), Kind::deviceProofUnavailable) << address;
  }
  {
    // The engine's refusal is its failed run, passed on as the runner reports it.
    OneShot refused("err:normalized account email is invalid\nexit:1");
    const auto result = refused.provider.passwordLoginProof("ann@example.com", {});
    ASSERT_FALSE(result);
    // This failure is an engine call error and not an account error, which is why kindOf is not
    // used: it would return nothing. The exit status has to remain readable through both layers.
    const auto* engine = std::get_if<EngineCallError>(&result.error());
    ASSERT_NE(engine, nullptr);
    const auto* exit = std::get<EngineCommandError>(*engine).as<EngineCommandError::NonZeroExit>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 1);
  }
  {
    // An answer of 5000 bytes is more than the provider accepts, and it is reported as an
    // unavailable proof, not as a failed run.
    OneShot oversized("out-bytes:5000");
    EXPECT_EQ(kindOf(oversized.provider.passwordLoginProof("ann@example.com", {})), Kind::deviceProofUnavailable);
  }
  // The answer repeats the claim's own data, so the provider can compare it with what was asked.
  // It has no optional entries, which matches a call that passes none.
  const nlohmann::json claim = {{"device_id", kDevice},        {"display_name", "Ann's Mac"}, {"platform", "macOS"},
                                {"request_signing_public_key", kSigningKey}, {"issued_at", "2030-01-01T00:00:00Z"},
                                {"nonce", std::string(64, 'a')}, {"signature", std::string(128, 'b')}};
  {
    OneShot oneShot(json(claim));
    EXPECT_TRUE(oneShot.provider.registrationDeviceClaim("ann@example.com", kDevice, "Ann's Mac", "macOS", std::nullopt,
                                                         std::nullopt, kSigningKey, {}));
    // The spaces around the name are not trimmed to make it fit the answer; the claim is refused.
    EXPECT_EQ(kindOf(oneShot.provider.registrationDeviceClaim("ann@example.com", kDevice, " Ann's Mac ", "macOS",
                                                              std::nullopt, std::nullopt, kSigningKey, {})),
              Kind::deviceProofUnavailable);
    // Here the call passes an optional value, "1.0", that the answer does not contain. A signed
    // claim that lacks part of the request must not be accepted as its proof.
    EXPECT_EQ(kindOf(oneShot.provider.registrationDeviceClaim("ann@example.com", kDevice, "Ann's Mac", "macOS",
                                                              std::string("1.0"), std::nullopt, kSigningKey, {})),
              Kind::deviceProofUnavailable);
  }
  // An answer saying that a rotation is still required, with a previous and a current key. The
  // same answer is good at the start of a rotation and bad at its end.
  const nlohmann::json still = {{"device_id", kDevice}, {"rotation_required", true},
                                {"previous_request_signing_public_key", std::string(64, 'd')},
                                {"current_request_signing_public_key", kSigningKey}};
  {
    OneShot oneShot(json(still));
    EXPECT_TRUE(oneShot.provider.beginRequestSigningKeyRotation({}));
    // The device and the current key both match what was asked, yet the finish fails, because the
    // answer still reports the rotation as required.
    EXPECT_EQ(kindOf(oneShot.provider.finishRequestSigningKeyRotation(kDevice, kSigningKey, {})), Kind::deviceProofUnavailable);
    fs::remove(oneShot.dir.path() / "argv");
    // One key is a character short and the other is in uppercase. Both are refused before the
    // engine is started, which the missing argument file confirms; it was removed above because
    // the two earlier calls had written it.
    for (const std::string& key : {std::string(63, 'c'), std::string(64, 'C')})
      EXPECT_EQ(kindOf(oneShot.provider.finishRequestSigningKeyRotation(kDevice, key, {})), Kind::deviceProofUnavailable);
    EXPECT_FALSE(fs::exists(oneShot.dir.path() / "argv"));
  }
}

}  // namespace
}  // namespace velmora::mac
