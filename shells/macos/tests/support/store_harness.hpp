#pragma once
// A store under test: a temporary HOME with the app's user defaults, the manual main actor, and the
// fake engine as the engine, scripted per subcommand (FAKE_ENGINE_SCRIPT_DIR). Reports are written
// with the JSON builders below; the engine's arguments of each call can be read back. Hooks of later
// subsystems are recorded by name. The destructor stops the store and lets every task end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/app_store.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac::testing {

struct DiscoveryEntryJSON {
  std::string id;
  std::string root;
  std::string application = "Server";
  std::vector<std::string> applications{"Server"};
  std::string displayName;  // the id when empty
  bool diskUsage = true;
  std::optional<bool> powerSaveMode{};
  std::optional<std::string> companyName{};
  bool h2RestoreOnly = false;                // an H2 file that can be restored but not cleaned
  std::optional<std::string> environment{};  // the Application's one environment
  std::optional<std::string> ideAppPath{};   // the selected IDE application
  std::optional<std::string> minimalUITheme{};  // the raw "minimal_ui_theme" state
  std::optional<std::uint16_t> port{};          // the Application's configured server port
};
std::string discoveryEntryJSON(const DiscoveryEntryJSON& entry);
std::string discoveryEntryJSON(const std::string& id, const std::string& root);
std::string discoverySnapshotJSON(const std::vector<std::string>& entries, bool complete = true,
                                  std::uint64_t observedAtUnixMs = 0,
                                  const std::vector<std::string>& confirmedAbsent = {},
                                  std::optional<std::uint64_t> diskUsageObservedAtUnixMs = std::nullopt);
std::string toolchainSnapshotJSON(std::uint64_t observedAtUnixMs, const std::string& ideName = "");
// A scan with one server per (pid, project hint, Application) triple.
struct ScannedServer {
  ScannedServer(std::uint32_t pid, std::string projectHint, std::string application = "Server",
                std::optional<std::uint64_t> memoryBytes = std::nullopt)
      : pid(pid), projectHint(std::move(projectHint)), application(std::move(application)), memoryBytes(memoryBytes) {}
  std::uint32_t pid;
  std::string projectHint;
  std::string application;
  std::optional<std::uint64_t> memoryBytes;
  // The process instance the scan proves, and whether it vouches for it as a server action target.
  std::optional<std::string> instance;
  bool verified = false;
  std::optional<std::string> status{};
  std::optional<std::string> serverURL{};
  std::optional<std::uint16_t> serverPort{};
  // Further evidence: marker and source.
  std::vector<std::pair<std::string, std::string>> evidence{};
};
std::string scanSnapshotJSON(std::uint64_t observedAtUnixMs, const std::vector<ScannedServer>& servers);
// A scan with one high-confidence Studio of the project (launched from `ideAppPath`), or none.
std::string studioScanSnapshotJSON(std::optional<std::uint32_t> pid, const std::string& projectHint,
                                   const std::string& ideAppPath);
std::uint64_t nowUnixMilliseconds();

class StoreHarness {
 public:
  StoreHarness();
  ~StoreHarness();

  // The dependencies of a local-workspace store on this harness (live work allowed unless asked).
  AppStoreDependencies dependencies(bool allowsLiveWorkspaceOperations = true);
  AppStore& make(AppStoreDependencies dependencies);
  AppStore& make() { return make(dependencies()); }
  // A polling store that has discovered the one project of `entryJSON`, with no server running;
  // false when it never became actionable.
  bool makePollingProject(const std::string& projectRoot, const std::string& entryJSON);
  // The same with every project of `entryJSONs` discovered (polling the first).
  bool makePollingProjects(const std::string& projectRoot, const std::vector<std::string>& entryJSONs);

  // The n-th call of the subcommand (0: every call without a file of its own) plays these actions.
  void script(const std::string& subcommand, const std::vector<std::string>& actions, int call = 0);
  // Plays a report on standard output (exit 0).
  void answer(const std::string& subcommand, const std::string& report, int call = 0);
  void fail(const std::string& subcommand, const std::string& message, int call = 0);
  int calls(const std::string& subcommand) const;
  std::vector<std::string> arguments(const std::string& subcommand, int call) const;

  // Runs the actor until `done` holds (engine runs finish in real time), at most `seconds`.
  bool runUntil(const std::function<bool()>& done, int seconds = 10);
  bool runUntilSeen(const std::function<bool()>& done, int seconds = 10) {
    return actor.runUntilSeen(done, std::chrono::seconds(seconds));
  }
  void advance(std::chrono::nanoseconds by) { actor.advance(by); }
  // The same, moving the virtual clock on by `step` whenever nothing more happens (retries wait).
  bool runUntilAdvancing(const std::function<bool()>& done,
                         std::chrono::milliseconds step = std::chrono::milliseconds(250), int steps = 40);
  // Lets engine runs in flight finish and their results land (a few hundred milliseconds).
  void settle() {
    actor.runUntil([] { return false; }, std::chrono::milliseconds(300));
  }
  bool hooked(const std::string& name) const;
  // The recorded hooks, in order, limited to the names given.
  std::vector<std::string> hooksAmong(const std::vector<std::string>& names) const;
  // Stops and releases the store and waits for every task to end.
  void release();

  TempDir home;
  ManualMainActor actor;
  std::filesystem::path scripts;
  std::shared_ptr<UserDefaults> defaults;
  std::vector<std::string> hooks;
  std::shared_ptr<AppStore> store;

 private:
  std::unique_ptr<ScopedEnv> scriptEnv_;
  int fileCounter_ = 0;
};

}  // namespace velmora::mac::testing
