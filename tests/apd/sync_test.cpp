#include "apd/sync.hpp"

#include <nlohmann/json.hpp>

#include "support/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace velmora::apd::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Services of the test's own, each counting its calls.
struct Calls {
  int resolve = 0, fetch = 0, acquire = 0, insert = 0;
};

class FixedResolver : public ApdLiveServerResolver {
 public:
  FixedResolver(Calls& calls, std::optional<process_scan::ConfiguredServerReadinessBinding> server)
      : calls_(calls), server_(std::move(server)) {}
  Result<std::optional<process_scan::ConfiguredServerReadinessBinding>> resolve(const fs::path&,
                                                                                std::string_view) const override {
    ++calls_.resolve;
    return server_;
  }

 private:
  Calls& calls_;
  std::optional<process_scan::ConfiguredServerReadinessBinding> server_;
};

class FixedFetcher : public access_key::ApdAccessKeyFetcher {
 public:
  FixedFetcher(Calls& calls, bool works) : calls_(calls), works_(works) {}
  Result<access_key::ApdAccessKey> fetch(std::string_view url) override {
    ++calls_.fetch;
    last_url = std::string(url);
    if (!works_) return VelmoraError::message("endpoint said no: secret-token");
    return access_key::ApdAccessKey{"secret-token"};
  }
  std::string last_url;

 private:
  Calls& calls_;
  bool works_;
};

class FixedAcquirer : public portal::ApdPortalTokenAcquirer {
 public:
  FixedAcquirer(Calls& calls, bool works) : calls_(calls), works_(works) {}
  Result<access_key::ApdAccessKey> acquire_token(portal::ApdPortalTokenRequest) override {
    ++calls_.acquire;
    if (!works_) return VelmoraError::message("portal said no");
    return access_key::ApdAccessKey{"secret-token"};
  }

 private:
  Calls& calls_;
  bool works_;
};

class FixedInserter : public browser::ApdTokenInserter {
 public:
  FixedInserter(Calls& calls, bool works) : calls_(calls), works_(works) {}
  Result<ApdBrowserRefreshResult> insert_token(browser::ApdBrowserRefreshRequest request) override {
    ++calls_.insert;
    token = request.token;
    headless = request.headless;
    if (!works_) return VelmoraError::message("APD token field was not found");
    return ApdBrowserRefreshResult{request.server.server_url, "textarea", 2, true};
  }
  std::string token;
  bool headless = true;

 private:
  Calls& calls_;
  bool works_;
};

// Which of the services succeed.
struct Works {
  bool server = true, fetch = true, acquire = true, insert = true;
};

class ApdSync : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path() / "project";
  fs::path state_dir = dir.path() / "state";
  Calls calls;
  process_scan::ConfiguredServerReadinessBinding server{
      "http://127.0.0.1:8180/pc/PolicyCenter.do", "Server", "id", "gw.pc.env", "local", 4242, 8180};

  void SetUp() override {
    const auto patterns = root / "modules/configuration/config/resources/productmodel/policylinepatterns";
    fs::create_directories(patterns);
    write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    write_file(patterns / "P.xml", R"(<p apdManaged="true"/>)");
    testing::write_server_run_configuration(root, "-Dgw.port=8180 -Dgw.pc.env=local");
  }
  void make_not_apd() { fs::remove_all(root / "modules/configuration/config"); }

  ApdSyncRequest request() const {
    ApdSyncRequest r;
    r.project_root = root;
    r.state_dir = state_dir;
    r.access_key_url = "http://127.0.0.1:9/token";
    r.browser_execution_allowed = true;
    return r;
  }

  Result<ApdSyncOutcome> run(const ApdSyncRequest& r, Works works = {}) {
    fetcher = std::make_shared<FixedFetcher>(calls, works.fetch);
    inserter = std::make_shared<FixedInserter>(calls, works.insert);
    return plan_and_sync_with_services(
        r, {std::make_shared<FixedResolver>(calls, works.server ? std::optional(server) : std::nullopt), fetcher,
            std::make_shared<FixedAcquirer>(calls, works.acquire), inserter});
  }
  std::shared_ptr<FixedFetcher> fetcher;
  std::shared_ptr<FixedInserter> inserter;
};

TEST_F(ApdSync, PhasesOfTheGates) {
  struct Case {
    std::string name;
    std::function<void(ApdSyncRequest&, Works&)> arrange;
    ApdSyncPhase phase;
    std::optional<std::uint64_t> next_run_delta;  // from now; none: no next run
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"no source",
       [](auto& r, auto&) { r.access_key_url.reset(); },
       ApdSyncPhase::manual_key_url_required,
       std::nullopt,
       {}},
      {"blank source",
       [](auto& r, auto&) { r.access_key_url = "  "; },
       ApdSyncPhase::manual_key_url_required,
       std::nullopt,
       {}},
      {"rejected portal",
       [](auto& r, auto&) {
         r.access_key_url.reset();
         r.portal_url = "http://elsewhere.example/app/apd/products";
       },
       ApdSyncPhase::manual_key_url_required,
       std::nullopt,
       {}},
      {"stopped server", [](auto&, auto& w) { w.server = false; }, ApdSyncPhase::waiting_for_server, 60'000, {1}},
      {"browser not allowed",
       [](auto& r, auto&) { r.browser_execution_allowed = false; },
       ApdSyncPhase::browser_execution_disabled,
       60'000,
       {1}},
      {"fetch fails", [](auto&, auto& w) { w.fetch = false; }, ApdSyncPhase::access_key_fetch_failed, 300'000, {1, 1}},
      {"portal fails",
       [](auto& r, auto& w) {
         r.access_key_url.reset();
         r.portal_url = "https://portal.zedorizid.cloud/app/apd/products";
         w.acquire = false;
       },
       ApdSyncPhase::portal_token_acquisition_failed,
       300'000,
       {1, 0, 1}},
      {"insertion fails",
       [](auto&, auto& w) { w.insert = false; },
       ApdSyncPhase::browser_refresh_failed,
       300'000,
       {1, 1, 0, 1}},
      {"portal completes",
       [](auto& r, auto&) {
         r.access_key_url.reset();
         r.portal_url = " https://portal.zedorizid.cloud/app/apd/products ";
       },
       ApdSyncPhase::completed,
       3'600'000,
       {1, 0, 1, 1}},
      {"completed", nullptr, ApdSyncPhase::completed, 3'600'000, {1, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    fs::remove_all(state_dir);
    calls = {};
    auto r = request();
    Works works;
    if (c.arrange) c.arrange(r, works);
    const auto before = current_unix_ms();
    auto outcome = run(r, works);
    const auto after = current_unix_ms();
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
    EXPECT_EQ(outcome->state.phase, c.phase) << c.name;
    if (c.next_run_delta) {
      ASSERT_TRUE(outcome->state.next_run_unix_ms) << c.name;
      EXPECT_GE(*outcome->state.next_run_unix_ms, before + *c.next_run_delta) << c.name;
      EXPECT_LE(*outcome->state.next_run_unix_ms, after + *c.next_run_delta) << c.name;
    } else {
      EXPECT_FALSE(outcome->state.next_run_unix_ms) << c.name;
    }
    EXPECT_EQ(std::tie(calls.resolve, calls.fetch, calls.acquire, calls.insert),
              std::tie(c.calls.resolve, c.calls.fetch, c.calls.acquire, c.calls.insert))
        << c.name;
    // What was saved is what the outcome holds, and no token or URL is anywhere in it.
    EXPECT_EQ(load_state(state_dir, root, "Server").value(), outcome->state) << c.name;
    const std::string report = sync_report(*outcome).dump();
    EXPECT_EQ(report.find("secret-token"), std::string::npos) << c.name;
    EXPECT_EQ(report.find("127.0.0.1:9"), std::string::npos) << c.name;
    EXPECT_EQ(report.find("/app/apd/products"), std::string::npos) << c.name;
  }
}

TEST_F(ApdSync, ACompletedRefreshAndTheDueTime) {
  auto first = run(request());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->state.phase, ApdSyncPhase::completed);
  EXPECT_EQ(first->state.last_attempt_unix_ms, first->state.last_success_unix_ms);
  EXPECT_EQ(*first->state.next_run_unix_ms, *first->state.last_attempt_unix_ms + 3'600'000);
  EXPECT_EQ(fetcher->last_url, "http://127.0.0.1:9/token");
  EXPECT_EQ(inserter->token, "secret-token");
  EXPECT_FALSE(inserter->headless);
  const auto report = sync_report(*first);
  EXPECT_EQ(report["strategy_report"]["steps"][0]["detail"],
            "Used live configured server PID 4242 at http://127.0.0.1:8180/pc/PolicyCenter.do on port 8180.");
  EXPECT_EQ(report["access_key_url_configured"], true);
  EXPECT_EQ(report["evidence_count"], 2);

  // Not due: skipped, times unchanged, nothing started.
  calls = {};
  auto second = run(request());
  EXPECT_EQ(second->state.phase, ApdSyncPhase::skipped_until_next_run);
  EXPECT_EQ(second->state.next_run_unix_ms, first->state.next_run_unix_ms);
  EXPECT_EQ(second->state.last_attempt_unix_ms, first->state.last_attempt_unix_ms);
  EXPECT_EQ(calls.fetch + calls.acquire + calls.insert, 0);
  // A stopped server pulls the next run in to a minute from now, though it was later.
  auto stopped = run(request(), {.server = false});
  EXPECT_EQ(stopped->state.phase, ApdSyncPhase::waiting_for_server);
  EXPECT_LT(*stopped->state.next_run_unix_ms, *first->state.next_run_unix_ms);
  EXPECT_EQ(stopped->state.last_success_unix_ms, first->state.last_success_unix_ms);
  // Forced without browser permission: disabled, as the report says.
  auto r = request();
  r.force = true;
  r.browser_execution_allowed = false;
  auto disabled = run(r);
  EXPECT_EQ(disabled->state.phase, ApdSyncPhase::browser_execution_disabled);
  EXPECT_TRUE(disabled->plan.dry_run_only);
  EXPECT_FALSE(disabled->inspection.access_refresh.browser_execution_allowed);
  EXPECT_EQ(disabled->strategy_report.prerequisites.size(), 5U);
}

TEST_F(ApdSync, NotApdAndCommandErrors) {
  make_not_apd();
  auto r = request();
  r.application_name = "   ";
  auto outcome = run(r);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->state.phase, ApdSyncPhase::not_apd);
  EXPECT_EQ(outcome->state.application_name, "Server");
  EXPECT_EQ(outcome->plan.cadence, ApdRefreshCadence::disabled);
  EXPECT_EQ(outcome->strategy_report.strategy_name, "manual");
  EXPECT_FALSE(outcome->state.next_run_unix_ms);
  EXPECT_EQ(calls.resolve, 0);

  r.portal_url = "https://portal.zedorizid.cloud/app/apd/products";
  EXPECT_EQ(run(r).error().text(), "Configure either APD Portal URL or the compatibility token endpoint, not both.");
  r.portal_url.reset();
  write_file(state_path(state_dir, root, "Server"), "{broken");
  EXPECT_TRUE(run(r).error().is<VelmoraError::Json>());
}

TEST_F(ApdSync, TokenSourceAndApplicationName) {
  ApdInspection inspection;
  inspection.messages = {"keep", "No operator-supplied APD token source is configured; provide ..."};
  auto source = apply_explicit_token_source(inspection, std::nullopt, " HTTPS://Keys.Example.com/t ").value();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->kind, ApdTokenSource::Kind::AccessKeyUrl);
  EXPECT_EQ(source->url, "https://keys.example.com/t");
  EXPECT_EQ(inspection.access_refresh.access_key_url, "<redacted>");
  EXPECT_EQ(inspection.messages, std::vector<std::string>{"keep"});
  EXPECT_FALSE(apply_explicit_token_source(inspection, std::nullopt, "http://keys.example.com/t").value());
  EXPECT_EQ(inspection.access_refresh.summary,
            "Configured APD compatibility token endpoint must use certificate-validating HTTPS or literal loopback "
            "HTTP(S), without credentials, query, or fragment.");
  EXPECT_FALSE(inspection.access_refresh.access_key_url);
  EXPECT_FALSE(apply_explicit_token_source(inspection, "https://portal.zedorizid.cloud/app/apd/products/", std::nullopt)
                   .value());
  EXPECT_EQ(inspection.access_refresh.summary,
            "Configured APD Portal URL must use the exact portal.zedorizid.cloud products page without credentials, "
            "query, fragment, or a custom port.");

  const project::ZedorizidProject project(root);
  EXPECT_EQ(resolve_application_name(project, " Given ").value(), "Given");
  EXPECT_EQ(resolve_application_name(project, " ").value(), "Server");
  const project::ZedorizidProject empty(dir.path() / "nothing");
  EXPECT_EQ(resolve_application_name(empty, std::nullopt).value(), "Server");
}

}  // namespace
}  // namespace velmora::apd::sync
