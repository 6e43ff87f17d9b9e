/*
 * Builds engine reports as JSON text and runs an AppStore against a fake engine that plays them.
 * Scripts and reports are files in one folder, named to the engine by FAKE_ENGINE_SCRIPT_DIR; the
 * engine's call counts and arguments are read back from the same folder. A test scripts its
 * answers first, then makes the store and runs the actor until a condition holds. Engine runs take
 * real time, while the store's own waits follow the actor's virtual clock, so some helpers have to
 * move both.
 */
#include "support/store_harness.hpp"

#include "support/mac_records.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmora::mac::testing {

namespace fs = std::filesystem;

namespace {
// Escapes nothing: the text must hold no quote, backslash or control character, or the report is
// no longer valid JSON.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }
// With `quote` false the items must already be JSON, such as whole entries. The items a and b give
// ["a","b"] when quoted, and an empty vector gives [].
std::string list(const std::vector<std::string>& items, bool quote = true) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + (quote ? quoted(items[i]) : items[i]);
  return out + "]";
}
}  // namespace

std::string studioScanSnapshotJSON(std::optional<std::uint32_t> pid, const std::string& projectHint,
                                   const std::string& ideAppPath) {
  // Without a pid the process list stays empty, and the hint and the app path are not used.
  std::string processes = "[]";
  if (pid)
    processes = R"([{"pid":)" + std::to_string(*pid) +
                R"(,"kind":"zedorizid_studio","confidence":"high","display_name":"Studio","executable":"idea",)"
                R"("command_redacted":"idea","project_hint":)" +
                quoted(projectHint) + R"(,"evidence":[{"marker":"ide_app_path","strength":"strong","source":)" +
                quoted(ideAppPath) + R"(}],"termination_allowed":false,"recommended_action":"observe_only"}])";
  return R"({"schema_version":"process_scan.v1","observed_at_unix_ms":)" + std::to_string(nowUnixMilliseconds()) +
         R"(,"mode":"read_only","platform":"macos","safety":{"read_only":true,"signals_sent":0,)"
         R"("termination_allowed":false,"command_lines_redacted":true},"summary":{"total_seen":1,"matched":1,"ides":1,)"
         R"("servers":0,"high_confidence":1,"medium_confidence":0,"low_confidence":0},"processes":)" +
         processes + R"(,"scan_warnings":[]})";
}

std::uint64_t nowUnixMilliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string discoveryEntryJSON(const DiscoveryEntryJSON& entry) {
  JSONFields fields{{"id", quoted(entry.id)},
                    {"display_name", quoted(entry.displayName.empty() ? entry.id : entry.displayName)},
                    {"product_name", quoted("PolicyCenter")},
                    {"application_name", quoted(entry.application)},
                    {"available_applications", list(entry.applications)},
                    {"project_root", quoted(entry.root)},
                    {"confidence", quoted("high")},
                    {"evidence", "[]"},
                    {"last_seen_unix_ms", "1"}};
  if (entry.diskUsage)
    fields.emplace_back(
        "disk_usage",
        R"({"used_bytes":1048576,"total_bytes":1000000000000,"available_bytes":500000000000,"used_percent":50})");
  // An unset optional leaves its key out instead of writing null, so a test can tell "not
  // reported" from false: unset gives no power_save_mode at all, while an optional holding false
  // gives "power_save_mode":false.
  if (entry.powerSaveMode) fields.emplace_back("power_save_mode", *entry.powerSaveMode ? "true" : "false");
  if (entry.companyName) fields.emplace_back("company_name", quoted(*entry.companyName));
  // The environment goes in twice, as the list on offer and as the Application's own choice:
  // "test" for Server gives ["test"] and {"Server":"test"}.
  if (entry.environment) {
    fields.emplace_back("available_environments", list({*entry.environment}));
    fields.emplace_back("application_environments",
                        "{" + quoted(entry.application) + ":" + quoted(*entry.environment) + "}");
  }
  if (entry.ideAppPath)
    fields.emplace_back("runtime_metadata", R"({"ide":{"app_path":)" + quoted(*entry.ideAppPath) + "}}");
  // Inserted as it stands, so the caller passes finished JSON, with its own quotes if it is a
  // string.
  if (entry.minimalUITheme) fields.emplace_back("minimal_ui_theme", *entry.minimalUITheme);
  if (entry.port)
    fields.emplace_back("application_server_ports", "{" + quoted(entry.application) + ":" + std::to_string(*entry.port) + "}");
  if (entry.h2RestoreOnly)
    fields.emplace_back("database_capabilities",
                        R"({"local":{"backend":"h2_file","cleanup_sql_supported":false,"restore_supported":true}})");
  return jsonObject(fields);
}

// Everything but the id and the root keeps the struct's defaults, so the entry has the Application
// Server and reports disk usage.
std::string discoveryEntryJSON(const std::string& id, const std::string& root) {
  DiscoveryEntryJSON entry;
  entry.id = id;
  entry.root = root;
  return discoveryEntryJSON(entry);
}

std::string discoverySnapshotJSON(const std::vector<std::string>& entries, bool complete,
                                  std::uint64_t observedAtUnixMs, const std::vector<std::string>& confirmedAbsent,
                                  std::optional<std::uint64_t> diskUsageObservedAtUnixMs) {
  // An observation time of 0 stands for the current real time. The entries are complete JSON
  // objects and go in unquoted, while the absent roots are plain paths and get quotes.
  JSONFields fields{
      {"schema_version", quoted("ide_discovery.v1")},
      {"observed_at_unix_ms", std::to_string(observedAtUnixMs ? observedAtUnixMs : nowUnixMilliseconds())},
      {"mode", quoted("scan")},
      {"coverage", quoted(complete ? "complete" : "truncated")},
      {"platform", quoted("macos")},
      {"search_root", quoted("/")},
      {"summary", R"({"directories_seen":1,"candidates_seen":1,"matched":1})"},
      {"entries", list(entries, false)},
      {"confirmed_absent_explicit_project_roots", list(confirmedAbsent)}};
  // Presence decides here, not the value: unlike the observation time above, a 0 is written as 0.
  if (diskUsageObservedAtUnixMs)
    fields.emplace_back("disk_usage_observed_at_unix_ms", std::to_string(*diskUsageObservedAtUnixMs));
  return jsonObject(fields);
}

std::string toolchainSnapshotJSON(std::uint64_t observedAtUnixMs, const std::string& ideName) {
  std::string installations = "[]";
  if (!ideName.empty())
    installations = R"([{"id":"ide","name":")" + ideName +
                    R"(","app_path":"/opt/ide","source":"known","verified":true,"last_verified_unix_ms":1}])";
  return R"({"schema_version":"toolchain_discovery.v1","observed_at_unix_ms":)" + std::to_string(observedAtUnixMs) +
         R"(,"ide_installations":)" + installations + R"(,"runtime_candidates":[],"scan_warnings":[]})";
}

std::string scanSnapshotJSON(std::uint64_t observedAtUnixMs, const std::vector<ScannedServer>& servers) {
  std::vector<std::string> processes;
  for (const auto& server : servers) {
    // The evidence grows with what the server proves. The application name always comes first; an
    // instance "i1" adds process_instance_id with source i1, and `verified` adds
    // server_action_identity_verified with the same source. `verified` without an instance adds
    // nothing.
    JSONFields fields{
        {"pid", std::to_string(server.pid)},
        {"kind", quoted("zedorizid_server")},
        {"confidence", quoted("high")},
        {"display_name", quoted("Zedorizid Server")},
        {"executable", quoted("java")},
        {"command_redacted", quoted("java -Dgw.port=8080")},
        {"project_hint", quoted(server.projectHint)},
        {"evidence", R"([{"marker":"application_name","strength":"strong","source":")" + server.application + "\"}" +
                         (server.instance ? R"(,{"marker":"process_instance_id","strength":"strong","source":")" +
                                                *server.instance + "\"}"
                                          : std::string()) +
                         (server.instance && server.verified
                              ? R"(,{"marker":"server_action_identity_verified","strength":"strong","source":")" +
                                    *server.instance + "\"}"
                              : std::string()) +
                         [&] {
                           // Each further marker starts with a comma, which is valid because the
                           // application name always precedes it.
                           std::string more;
                           for (const auto& [marker, source] : server.evidence)
                             more +=
                                 R"(,{"marker":")" + marker + R"(","strength":"strong","source":")" + source + "\"}";
                           return more;
                         }() +
                         "]"},
        {"termination_allowed", "false"},
        {"recommended_action", quoted("observe_only")}};
    if (server.memoryBytes) fields.emplace_back("memory_bytes", std::to_string(*server.memoryBytes));
    if (server.status) fields.emplace_back("server_status", quoted(*server.status));
    if (server.serverURL) fields.emplace_back("server_url", quoted(*server.serverURL));
    if (server.serverPort) fields.emplace_back("server_port", std::to_string(*server.serverPort));
    processes.push_back(jsonObject(fields));
  }
  // The summary is fixed text and does not follow the number of servers passed in.
  return R"({"schema_version":"process_scan.v1","observed_at_unix_ms":)" + std::to_string(observedAtUnixMs) +
         R"(,"mode":"read_only","platform":"macos","safety":{"read_only":true,"signals_sent":0,)"
         R"("termination_allowed":false,"command_lines_redacted":true},"summary":{"total_seen":1,"matched":1,"ides":0,)"
         R"("servers":1,"high_confidence":1,"medium_confidence":0,"low_confidence":0},"processes":)" +
         list(processes, false) + R"(,"scan_warnings":[]})";
}

// The initializers read home.path(), so `home` must stay declared before `scripts` and `defaults`
// in the class.
StoreHarness::StoreHarness()
    : scripts(home.path() / "engine-scripts"),
      defaults(std::make_shared<UserDefaults>(home.path() / "Library/Preferences/com.dunmere.velmora.json")) {
  fs::create_directories(scripts);
  scriptEnv_ = std::make_unique<ScopedEnv>("FAKE_ENGINE_SCRIPT_DIR", scripts.string());
}

// Tasks have to end here, while the actor and the temporary home still exist; the members are
// destroyed right afterwards.
StoreHarness::~StoreHarness() { release(); }

// Can be called again, or before any store was made: it then only waits for tasks. The harness
// stays usable, and make() can build a new store on the same home and defaults.
void StoreHarness::release() {
  if (store) {
    store->stopProcessPolling();
    store.reset();
  }
  // A task may hold the store across a wait on the virtual clock (a bounded fresh scan, a retry's
  // pause); the clock moves on, as it would for the app, until those waits have run out.
  const auto ended = [] { return ActorTask::liveCount() == 0; };
  // Each of the up to 12 rounds gives the tasks 25 ms to end and then skips 10 virtual seconds, so
  // waits of up to 120 virtual seconds in total run out quickly.
  for (int step = 0; step < 12 && !actor.runUntil(ended, std::chrono::milliseconds(25)); ++step)
    actor.advance(std::chrono::seconds(10));
  // What is left may depend on real work such as an engine run, so it gets up to 20 s without the
  // virtual clock moving. The result is not checked.
  actor.runUntil(ended, std::chrono::seconds(20));
}

AppStoreDependencies StoreHarness::dependencies(bool allowsLiveWorkspaceOperations) {
  AppStoreDependencies d;
  d.actor = &actor;
  d.userDefaults = defaults;
  // An engine without the accelerator's broker, so the projects of tests about other features need
  // no exact IDE selection; the accelerator's own tests ask for it.
  d.buildAcceleratorAvailable = false;
  d.localWorkspaceMode = true;
  d.bundle = AppBundle::forExecutable(fakeEngine());
  d.environment = {{"HOME", home.path().string()}, {"VELMORA_CLI_PATH", fakeEngine()}};
  d.processName = "VelmoraMac";
  // Allowing live operations works by telling the store that no test runtime is present.
  d.hasXCTestRuntime = !allowsLiveWorkspaceOperations;
  d.homeDirectory = home.path().string();
  d.currentDirectory = home.path().string();
  // The wall clock moves with the virtual one.
  const double start = static_cast<double>(nowUnixMilliseconds()) / 1000.0;
  // Advancing the actor by 60 s moves this clock by 60 s, but nowUnixMilliseconds stays on real
  // time, so a report stamped with it afterwards looks about that much older to the store. The
  // lambda holds `this`, so the harness must outlive the store.
  d.wallClock = [this, start] { return start + std::chrono::duration<double>(actor.now()).count(); };
  return d;
}

AppStore& StoreHarness::make(AppStoreDependencies dependencies) {
  store = AppStore::make(std::move(dependencies));
  // Set once the store exists, so hooks raised inside AppStore::make are not recorded. `hooks` is
  // not cleared here and keeps the names from an earlier store.
  store->hookObserver = [this](std::string_view name) { hooks.emplace_back(name); };
  return *store;
}

bool StoreHarness::makePollingProject(const std::string& projectRoot, const std::string& entryJSON) {
  return makePollingProjects(projectRoot, {entryJSON});
}

bool StoreHarness::makePollingProjects(const std::string& projectRoot, const std::vector<std::string>& entryJSONs) {
  // All three answers must be in place before polling starts, because the store may then run the
  // engine at any time. They carry no call number, so they serve repeated polls too.
  answer("scan-processes", scanSnapshotJSON(nowUnixMilliseconds(), {}));
  answer("discover-ides", discoverySnapshotJSON(entryJSONs));
  answer("discover-toolchains", toolchainSnapshotJSON(1));
  auto& made = make();
  made.startProcessPolling(projectRoot, "Server");
  return runUntilAdvancing(
      [&] {
        // The size is compared first so that entry 0 is read only once the entries are there;
        // `entryJSONs` must therefore not be empty. Only the first discovered project is checked
        // for being actionable.
        return made.ideDiscoveryEntries().size() == entryJSONs.size() &&
               made.discovery().isIDEActionable(made.ideDiscoveryEntries()[0]);
      },
      std::chrono::seconds(1));
}

// The file name selects the call: discover-ides serves every call without its own file,
// discover-ides.2 only the second. Actions are stored one per line, so an action must not contain
// a line break.
void StoreHarness::script(const std::string& subcommand, const std::vector<std::string>& actions, int call) {
  std::string text;
  for (const auto& action : actions) text += action + "\n";
  writeFile(scripts / (call == 0 ? subcommand : subcommand + "." + std::to_string(call)), text);
}

void StoreHarness::answer(const std::string& subcommand, const std::string& report, int call) {
  // A new number for each report keeps earlier ones intact, so scripts for calls 1 and 2 can point
  // to different files. The report is written before the script that names it.
  const auto file = scripts / ("report-" + std::to_string(++fileCounter_) + ".json");
  writeFile(file, report + "\n");
  script(subcommand, {"out-file:" + file.string()}, call);
}

void StoreHarness::fail(const std::string& subcommand, const std::string& message, int call) {
  script(subcommand, {"err:" + message, "exit:1"}, call);
}

// The count is the size of the .calls file in bytes, one byte per call: 3 bytes mean 3 calls. No
// file means the subcommand has not run.
int StoreHarness::calls(const std::string& subcommand) const {
  struct stat st {};
  if (::stat((scripts / (subcommand + ".calls")).c_str(), &st) != 0) return 0;
  return static_cast<int>(st.st_size);
}

std::vector<std::string> StoreHarness::arguments(const std::string& subcommand, int call) const {
  std::vector<std::string> args;
  const auto path = scripts / (subcommand + ".argv." + std::to_string(call));
  // The fake engine counts a call before it puts that call's arguments in place.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits only for a call already counted. Asking for call 3 when 2 were made returns an empty
  // list at once, and so does a file still absent after 5 s.
  while (call <= calls(subcommand) && !std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::ifstream in(path);
  // One line is one argument, so an argument containing a line break comes back as several.
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

bool StoreHarness::runUntil(const std::function<bool()>& done, int seconds) {
  return actor.runUntil(done, std::chrono::seconds(seconds));
}

bool StoreHarness::runUntilAdvancing(const std::function<bool()>& done, std::chrono::milliseconds step, int steps) {
  for (int i = 0; i < steps; ++i) {
    // Real time comes first, so an engine run can finish before the virtual clock moves; the clock
    // is advanced only while `done` still fails. The defaults, 40 steps of 250 ms, cover 10
    // virtual seconds.
    if (actor.runUntil(done, std::chrono::milliseconds(250))) return true;
    actor.advance(step);
  }
  // The last round advances the clock after its check, so the condition gets one final look.
  return done();
}

bool StoreHarness::hooked(const std::string& name) const {
  return std::find(hooks.begin(), hooks.end(), name) != hooks.end();
}

// Order and repeats follow the recording, not `names`: hooks a, b, a with names b, a give a, b, a.
std::vector<std::string> StoreHarness::hooksAmong(const std::vector<std::string>& names) const {
  std::vector<std::string> found;
  for (const auto& hook : hooks)
    if (std::find(names.begin(), names.end(), hook) != names.end()) found.push_back(hook);
  return found;
}

}  // namespace velmora::mac::testing
