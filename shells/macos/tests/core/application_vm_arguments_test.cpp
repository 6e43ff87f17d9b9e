// The VM arguments client (the checked snapshot, the engine's refusals in its own words, the size
// limit before any run) and the store's save: its gate, refusals and one run per scope.

#include "engine_client/application_vm_arguments_client.hpp"

#include <gtest/gtest.h>

#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::StoreHarness;

// The snapshot test below refuses 63 or 65 characters and a "g", so a valid revision is 64
// hexadecimal digits. Using 'A' here also shows that upper case is accepted.
const std::string kRevision(64, 'A');

// The extra text lands right after the revision's closing quote, so it has to bring its own
// leading comma, as the server_max_heap_mib case does.
std::string snapshotJSON(const std::string& application = "Server", const std::string& revision = kRevision,
                         const std::string& extra = "") {
  return R"({"schema_version":"application_vm_arguments.v1","application_name":")" + application +
         R"(","vm_arguments":"-Xmx4g","revision":")" + revision + "\"" + extra + "}";
}

TEST(IDEApplicationVMArgumentsClient, SnapshotsAreCheckedWhole) {
  // The expected name is fixed to "Server", so a snapshot for "server" must be refused: the
  // comparison respects case.
  const auto decode = [](const std::string& json) {
    return IDEApplicationVMArgumentsClient::decodeSnapshot(json, "Server");
  };
  ASSERT_TRUE(decode(snapshotJSON()));
  EXPECT_EQ(decode(snapshotJSON())->vmArguments, "-Xmx4g");
  const IDEApplicationVMArgumentsFailure invalid =
      IDEApplicationVMArgumentsError{"Engine returned an invalid VM arguments snapshot."};
  // In order: the wrong name, a revision one character short, one too long, one of the right
  // length ending in a non-hexadecimal "g", and a v2 schema. They share one error value, unlike
  // the type mismatch further down.
  for (const auto& bad : {snapshotJSON("server"), snapshotJSON("Server", std::string(63, 'a')),
                          snapshotJSON("Server", std::string(65, 'a')), snapshotJSON("Server", std::string(63, 'a') + "g"),
                          std::string(R"({"schema_version":"application_vm_arguments.v2","application_name":"Server",)"
                                      R"("vm_arguments":"","revision":")") +
                              kRevision + "\"}"})
    EXPECT_EQ(decode(bad).error(), invalid) << bad;
  // Not the report's shape: the reader's own error.
  EXPECT_TRUE(std::holds_alternative<EngineCallError>(decode(snapshotJSON("Server", kRevision, R"(,"server_max_heap_mib":-1)")).error()));

  IDEApplicationVMArgumentsSnapshot snapshot;
  // The byte count wins when both fields are set: 1024 MiB would have given 1,073,741,824.
  snapshot.serverMaxHeapBytes = 3'000'000'000;
  snapshot.serverMaxHeapMiB = 1024;
  EXPECT_EQ(snapshot.effectiveMaxHeapBytes(), 3'000'000'000u);
  snapshot.serverMaxHeapBytes.reset();
  // With no byte count the MiB value is converted: 2048 * 1,048,576 = 2,147,483,648, one more than
  // a signed 32-bit integer can hold.
  snapshot.serverMaxHeapMiB = 2048;
  EXPECT_EQ(snapshot.effectiveMaxHeapBytes(), 2'147'483'648u);
  // Zero MiB means that no limit is known, so the result is empty and not a limit of 0 bytes.
  snapshot.serverMaxHeapMiB = 0;
  EXPECT_EQ(snapshot.effectiveMaxHeapBytes(), std::nullopt);

  using E = EngineCommandError;
  const std::string fallback = "Unable to save VM arguments.";
  // The engine's own words are shown after trimming the spaces and the newline around them.
  EXPECT_EQ(IDEApplicationVMArgumentsClient::presentationError(E{E::NonZeroExit{1, "  stale revision\n"}}, fallback),
            "stale revision");
  // Output that is blank after trimming would leave an empty message, so the caller's fallback
  // takes its place.
  EXPECT_EQ(IDEApplicationVMArgumentsClient::presentationError(E{E::NonZeroExit{1, " \n"}}, fallback), fallback);
  // A timeout and a missing binary have fixed sentences of their own; neither uses the fallback,
  // and the binary's name is not shown.
  EXPECT_EQ(IDEApplicationVMArgumentsClient::presentationError(E{E::TimedOut{}}, fallback),
            "The VM arguments request timed out.");
  EXPECT_EQ(IDEApplicationVMArgumentsClient::presentationError(E{E::BinaryNotFound{"x"}}, fallback),
            "The bundled Velmora helper is unavailable.");
}

TEST(IDEApplicationVMArgumentsClient, SavesSendOneCommandAndTheLimitIsCheckedFirst) {
  StoreHarness h;
  IDEApplicationVMArgumentsClient client(std::make_shared<EngineCommandRunner>());
  const auto engine = testing::fakeEngine();
  testing::writeFile(h.home.path() / "snapshot.json", snapshotJSON() + "\n");
  const auto snapshotFile = "out-file:" + (h.home.path() / "snapshot.json").string();
  // The engine reads the arguments from its standard input.
  h.script("set-application-vm-arguments", {"read-stdin-after:0", snapshotFile});
  // Saves that carry a memory limit edit go through this second command, so it needs its own
  // answer.
  h.answer("set-application-memory-limit", snapshotJSON());
  // 65,536 two-byte characters are exactly the limit.
  std::string largest;
  for (int i = 0; i < 65536; ++i) largest += "\u00e9";
  ASSERT_TRUE(client.save(engine, "/w/p", "Server", kRevision, largest, std::nullopt, " ", 20));
  // The VM arguments text is absent from the command line, and the blank string passed to save
  // adds no option.
  EXPECT_EQ(h.arguments("set-application-vm-arguments", 1),
            (std::vector<std::string>{"set-application-vm-arguments", "--project-root", "/w/p", "--application-name",
                                      "Server", "--expected-revision", kRevision}));
  // The limit counts bytes, not characters: 65,536 * 2 = 131,072 bytes pass, and one more ASCII
  // byte is refused. The call count staying at 1 proves that no command ran.
  const auto tooLarge = client.save(engine, "/w/p", "Server", kRevision, largest + "x", std::nullopt, "", 20);
  EXPECT_EQ(describe(tooLarge.error()), "VM arguments exceed the 128 KB limit.");
  EXPECT_EQ(h.calls("set-application-vm-arguments"), 1);
  // An edit with a value sets the limit, while an empty edit returns to the Application's default.
  // That differs from nullopt, which asks for no change: the earlier save left no memory limit
  // call, so these two are calls 1 and 2.
  ASSERT_TRUE(client.save(engine, "/w/p", "Server", kRevision, "", IDEApplicationMemoryLimitEdit{4'000'000'000}, "", 20));
  ASSERT_TRUE(client.save(engine, "/w/p", "Server", kRevision, "", IDEApplicationMemoryLimitEdit{}, "", 20));
  EXPECT_EQ(h.arguments("set-application-memory-limit", 1).back(), "4000000000");
  EXPECT_EQ(h.arguments("set-application-memory-limit", 2).back(), "--use-application-default");
  h.fail("inspect-application-vm-arguments", "Run configuration Server was changed elsewhere");
  EXPECT_EQ(describe(client.inspect(engine, "/w/p", "Server", "", 20).error()),
            "Run configuration Server was changed elsewhere");
}

// The entry and the result holder are taken by value so that the coroutine keeps them after the
// starting lambda has returned. The store is a reference and has to outlive the task. The optional
// stays empty until the save ends, which is how the test sees completion.
Async<void> saveInto(AppStore& store, TaskHandle task, IdeDiscoveryEntry entry,
                     std::shared_ptr<std::optional<IDEEngineSettingsController::VMArgumentsResult>> out) {
  *out =
      co_await store.ideEngineSettings().saveApplicationVMArguments(task, "-Xmx6g", kRevision, std::nullopt, entry, "");
}

TEST(StoreVMArguments, OneSavePerScopeBehindTheOtherSettingsGates) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = testing::ide("p", "/w/p", "Server", {"Server"});
  const auto save = [&] {
    auto out = std::make_shared<std::optional<IDEEngineSettingsController::VMArgumentsResult>>();
    (void)startTask(h.actor, [&store, entry, out](TaskHandle task) { return saveInto(store, task, entry, out); });
    return out;
  };
  // The delay keeps the first save open long enough for the second one to meet it.
  h.script("set-application-vm-arguments", {"sleep:300", "out-file:" + (h.home.path() / "snapshot.json").string()});
  testing::writeFile(h.home.path() / "snapshot.json", snapshotJSON() + "\n");
  const auto first = save();
  // Starting the second save before the first is marked pending would not test the gate, so the
  // test waits for the flag.
  ASSERT_TRUE(h.runUntil([&] { return store.ideEngineSettings().isApplicationVMArgumentsSavePending(entry); }));
  const auto second = save();
  ASSERT_TRUE(h.runUntil([&] { return second->has_value(); }));
  // The second save is refused at once and not queued behind the first.
  EXPECT_EQ(describe((*second)->error()), "Wait for the current Application configuration change.");
  // Besides returning true, the check raises the alert that is read on the next line.
  EXPECT_TRUE(store.ideEngineSettings().blockPendingApplicationVMArgumentsSave(entry));
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "VM arguments save in progress");
  ASSERT_TRUE(h.runUntil([&] { return first->has_value(); }));
  // The first dereference reaches the optional and the second the result inside it, so this checks
  // that the save succeeded and not just that it finished.
  ASSERT_TRUE(**first);
  EXPECT_FALSE(store.ideEngineSettings().isApplicationVMArgumentsSavePending(entry));
  EXPECT_EQ(h.calls("set-application-vm-arguments"), 1);

  // A server start in progress; no selectable Application.
  store.serverLifecycle().overviewStartingServerKeys.set({OverviewProcessGrouping::lifecycleKey("/w/p", "Server")});
  const auto starting = save();
  ASSERT_TRUE(h.runUntil([&] { return starting->has_value(); }));
  EXPECT_EQ(describe((*starting)->error()), "Wait for the current server Start, Stop, or Restart to finish.");
  store.serverLifecycle().overviewStartingServerKeys.set({});
  // The entry names "Server" but its list of Applications is empty, so there is no target to edit.
  EXPECT_EQ(store.ideEngineSettings().applicationVMArgumentsTarget(testing::ide("q", "/w/q", "Server", {})).error(),
            "Select an Application before editing VM arguments.");
  EXPECT_EQ(h.calls("set-application-vm-arguments"), 1);
}

}  // namespace
}  // namespace velmora::mac
