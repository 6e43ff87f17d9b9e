// Project import from the app: the selection's refusals, the engine run with its marker, the
// report's check against the chosen source, the admission of the imported root, and the end of an
// import in every outcome (no marker left, nothing running).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::StoreHarness;

// The JSON is joined by plain concatenation with nothing escaped, so the paths passed in must hold
// no quotes or backslashes. An empty extractionRoot becomes a bare null instead of an empty
// string: importReport("/a", "folder", "/a", "", false) yields
// "extraction_root":null,"extracted":false. The parameters are independent, which lets a test
// build a report whose fields contradict each other.
std::string importReport(const std::string& source, const std::string& kind, const std::string& target,
                         const std::string& extractionRoot, bool extracted) {
  return R"({"schema_version":"project_import.v1","source_path":")" + source + R"(","source_kind":")" + kind +
         R"(","target_project_root":")" + target + R"(","extraction_root":)" +
         (extractionRoot.empty() ? "null" : "\"" + extractionRoot + "\"") + R"(,"extracted":)" +
         (extracted ? "true" : "false") + R"(,"warnings":[],"message":"imported"})";
}

// Holds a store with one monitored project, "/w/p", and a real folder on disk to import. The
// harness is declared before the folder because the folder's path is derived from the harness's
// home.
struct ImportStore {
  StoreHarness h;
  fs::path folder;
  ImportStore() {
    // An import lands in a workspace that is being monitored.
    EXPECT_TRUE(h.makePollingProject("/w/p", testing::discoveryEntryJSON("p", "/w/p")));
    folder = h.home.path() / "Projects/shop";
    fs::create_directories(folder);
  }
  std::string source() const { return folder.string(); }
  fs::path markerFolder() const { return h.home.path() / "Library/Caches/Velmora/CancelMarkers/ProjectImportCancel"; }
  // No marker and no per-run folder is left behind.
  bool markersGone() const { return !fs::exists(markerFolder()) || fs::is_empty(markerFolder()); }
  // Both signs are needed: the running flag must be down and the status line must have moved on
  // from its progress text. It is also true before an import has begun, so wait on it after
  // importProject has returned true.
  bool finished() const {
    return !h.store->projectImport().isImportingProject() && h.store->statusText() != "Adding project";
  }
  // The engine's exact discoveries of one project so far (the monitoring's own passes aside).
  int exactDiscoveries() const {
    int count = 0;
    // The harness numbers calls from 1, hence the inclusive bound.
    for (int call = 1; call <= h.calls("discover-ides"); ++call) {
      const auto args = h.arguments("discover-ides", call);
      // args[0] is the command itself, so a call counts when it begins "discover-ides
      // --max-results 1". The size test comes first to keep both indexes in range.
      if (args.size() > 2 && args[1] == "--max-results" && args[2] == "1") ++count;
    }
    return count;
  }
  // Makes discovery answer with a single "shop" row at the given root. Calling it after h.fail
  // replaces the failure, which the retry test depends on.
  void discovers(const std::string& root) {
    h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON("shop", root)}));
  }
};

TEST(StoreProjectImport, ASelectionOtherThanOneLocalItemIsRefusedAndStartsNothing) {
  ImportStore s;
  auto& store = *s.h.store;
  // Two copies of the same path are still refused, so the number of items counts and not the
  // number of distinct ones. The web address passes the count but is not local.
  const struct {
    std::vector<std::string> urls;
    std::string message;
  } cases[] = {
      {{s.source(), s.source()}, "Add one supported project folder or ZIP archive at a time."},
      {{}, "Add one supported project folder or ZIP archive at a time."},
      {{"https://example.com/shop.zip"}, "Choose a local project folder or ZIP archive."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The refusal is complete when the call returns: status and alert are read at once, without
    // running the loop.
    EXPECT_FALSE(store.projectImport().importProject(c.urls));
    EXPECT_EQ(store.statusText(), "Project could not be added");
    ASSERT_TRUE(store.serverActionSafetyAlert().has_value());
    EXPECT_EQ(store.serverActionSafetyAlert()->title, "Project could not be added");
    EXPECT_EQ(store.serverActionSafetyAlert()->message, c.message);
    EXPECT_FALSE(store.projectImport().isImportingProject());
  }
  // Gives work queued by mistake the time to reach the engine; without it a count of zero could
  // merely be early.
  s.h.settle();
  EXPECT_EQ(s.h.calls("import-project"), 0);

  // While one import runs a second one only says so on the status line.
  s.h.script("import-project", {"sleep:300", "exit:1"});
  ASSERT_TRUE(store.projectImport().importProject({s.source()}));
  // This alert is the one left by the last refused case, so it must still be set here. The same id
  // afterwards shows that the second request raised no alert of its own.
  const auto alertID = store.serverActionSafetyAlert()->id;
  EXPECT_FALSE(store.projectImport().importProject({s.source()}));
  EXPECT_EQ(store.statusText(), "Another project is already being added.");
  EXPECT_EQ(store.serverActionSafetyAlert()->id, alertID);
  ASSERT_TRUE(s.h.runUntil([&] { return s.finished(); }));
  EXPECT_EQ(s.h.calls("import-project"), 1);
}

TEST(StoreProjectImport, AFolderAndAZIPAreImportedWithTheirMarkerAndAdmittedAtOnce) {
  ImportStore s;
  auto& store = *s.h.store;
  // The last argument ties the answer to the first engine run; the ZIP report further down is tied
  // to the second.
  s.h.answer("import-project", importReport(s.source(), "folder", s.source(), "", false), 1);
  s.discovers(s.source());
  // The selection is given as a file URL, yet the engine must receive the plain path, as the
  // argument check below shows.
  ASSERT_TRUE(store.projectImport().importProject({"file://" + s.source()}));
  EXPECT_TRUE(store.projectImport().isImportingProject());
  EXPECT_EQ(store.statusText(), "Adding project");
  ASSERT_TRUE(s.h.runUntil([&] { return s.finished(); }));
  EXPECT_EQ(store.statusText(), "Project added");
  const auto arguments = s.h.arguments("import-project", 1);
  // Stops the test here on a short list, since the fixed indexes below would read past its end.
  ASSERT_EQ(arguments.size(), 6u);
  EXPECT_EQ(std::vector(arguments.begin(), arguments.begin() + 4),
            (std::vector<std::string>{"import-project", "--source-path", s.source(), "--cancel-file"}));
  // Just the folder is compared, because the rest of the marker's path belongs to the single run.
  EXPECT_TRUE(arguments[4].starts_with(s.markerFolder().string() + "/")) << arguments[4];
  EXPECT_EQ(arguments[5], "--pretty");
  EXPECT_TRUE(std::ranges::any_of(store.ideDiscoveryEntries(),
                                  [&](const auto& e) { return e.projectRoot() == s.source(); }));
  EXPECT_TRUE(s.markersGone());

  const auto archive = (s.h.home.path() / "Downloads/shop.zip").string();
  const auto extraction = (s.h.home.path() / "Downloads/shop").string();
  // The project lies one level below the extraction root, at Downloads/shop/app. Discovery is set
  // up for that target root, not for the folder the archive was unpacked into.
  s.h.answer("import-project", importReport(archive, "zip", extraction + "/app", extraction, true), 2);
  s.discovers(extraction + "/app");
  ASSERT_TRUE(store.projectImport().importProject({archive}));
  ASSERT_TRUE(s.h.runUntil([&] { return s.finished(); }));
  EXPECT_EQ(store.statusText(), "Project extracted and added");
  EXPECT_EQ(s.h.arguments("import-project", 2)[2], archive);
}

TEST(StoreProjectImport, AFailedRunOrAReportForAnotherSourceAdmitsNothing) {
  ImportStore s;
  auto& store = *s.h.store;
  // The text goes to the engine's error output and the run ends with 1; both must turn up in the
  // alert's details.
  s.h.script("import-project", {"err:no Zedorizid project found in archive\\n", "exit:1"}, 1);
  ASSERT_TRUE(store.projectImport().importProject({s.source()}));
  ASSERT_TRUE(s.h.runUntil([&] { return s.finished(); }));
  EXPECT_EQ(store.statusText(), "Project import failed");
  // Guards the dereferences below, which need an alert and its details.
  ASSERT_TRUE(store.serverActionSafetyAlert() && store.serverActionSafetyAlert()->details);
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Project could not be added");
  EXPECT_EQ(store.serverActionSafetyAlert()->details->exitStatus, 1);
  EXPECT_NE(store.serverActionSafetyAlert()->details->fullOutput.find("no Zedorizid project found"),
            std::string::npos);

  const auto other = (s.h.home.path() / "Projects/other").string();
  // These runs deliver a readable report that is refused for its content. The first names another
  // source, the second is a folder claiming to be extracted, and the third claims extraction while
  // its extraction root is null.
  const struct {
    std::string report;
    std::string message;
  } cases[] = {
      {importReport(other, "folder", other, "", false), "Engine returned a project import report for a different source."},
      {importReport(s.source(), "folder", s.source(), "", true), "Engine returned an inconsistent folder import report."},
      {importReport(s.source(), "zip", s.source() + "/x", "", true), "Engine returned an inconsistent ZIP import report."},
  };
  // Run 1 was the failed one above, so the three reports answer runs 2, 3 and 4.
  int call = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    s.h.answer("import-project", c.report, call++);
    ASSERT_TRUE(store.projectImport().importProject({s.source()}));
    ASSERT_TRUE(s.h.runUntil([&] { return s.finished(); }));
    EXPECT_EQ(store.statusText(), "Project import failed");
    EXPECT_EQ(store.serverActionSafetyAlert()->message, c.message);
  }
  // A refused report must stop the import before admission, so no exact discovery was asked for in
  // any of the four runs.
  EXPECT_EQ(s.exactDiscoveries(), 0);
  EXPECT_TRUE(s.markersGone());
}

TEST(StoreProjectImport, AFailedExactDiscoveryIsTriedAgainAndTheNewFolderIsMeasuredAfresh) {
  ImportStore s;
  auto& store = *s.h.store;
  s.h.answer("import-project", importReport(s.source(), "folder", s.source(), "", false));
  s.h.fail("discover-ides", "the engine was busy");
  ASSERT_TRUE(store.projectImport().importProject({s.source()}));
  // The clock stands still: no pass of the monitoring runs meanwhile.
  ASSERT_TRUE(s.h.runUntil([&] { return s.exactDiscoveries() == 1 && store.processScanError().has_value(); }));
  // Neither time is set after the failed attempt, so it has not been recorded as an exact refresh,
  // successful or failed.
  EXPECT_FALSE(store.discovery().ideDiskUsageRefreshSchedule().lastSuccessfulExactRefreshAt);
  EXPECT_FALSE(store.discovery().ideDiskUsageRefreshSchedule().lastFailedExactRefreshAt);
  // Discovery is switched to succeed after the first failure has been seen; any earlier and the
  // first attempt might already pass.
  s.discovers(s.source());
  // The retry waits on the store's clock, so time has to be advanced for the import to end.
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return s.finished(); }));
  EXPECT_TRUE(store.discovery().projectIsPublished(s.source()));
  EXPECT_FALSE(store.serverActionSafetyAlert().has_value());
}

TEST(StoreProjectImport, AnImportedFolderThatIsNotAdmittedIsNamedInTheAlert) {
  ImportStore s;
  auto& store = *s.h.store;
  s.h.answer("import-project", importReport(s.source(), "folder", s.source(), "", false));
  // Discovery itself succeeds here but returns no row, unlike the retry test, where the call
  // fails.
  s.h.answer("discover-ides", testing::discoverySnapshotJSON({}));
  ASSERT_TRUE(store.projectImport().importProject({s.source()}));
  // Three exact discoveries, a short pause between them, before the import gives up.
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return s.finished(); }));
  EXPECT_EQ(s.exactDiscoveries(), 3);
  EXPECT_EQ(store.statusText(), "Project imported, but not added");
  ASSERT_TRUE(store.serverActionSafetyAlert().has_value());
  const auto& alert = *store.serverActionSafetyAlert();
  EXPECT_EQ(alert.title, "Project imported, but not added");
  EXPECT_EQ(alert.message, "The project remains available at " + s.source() +
                               ". Exact IDE discovery did not return one authoritative project row.");
  ASSERT_TRUE(alert.details.has_value());
  EXPECT_EQ(alert.details->summary, alert.message);
  // Giving up on admission must leave the imported folder on disk, since the alert tells the user
  // it is still available there.
  EXPECT_TRUE(fs::exists(s.folder));
}

TEST(StoreProjectImport, TheStoresEndStopsTheEngineThroughTheMarkerAndLeavesNoMarker) {
  ImportStore s;
  s.h.script("import-project", {"wait-cancel:1"});
  ASSERT_TRUE(s.h.store->projectImport().importProject({s.source()}));
  // The engine must have been started before the store goes, or the release would not meet a live
  // run.
  ASSERT_TRUE(s.h.runUntil([&] { return s.h.calls("import-project") == 1; }));
  // The marker is checked straight after this with no further loop, so the cleanup has to be done
  // by the time release returns. The harness's home is still needed for that check; the store is
  // not touched again.
  s.h.release();
  EXPECT_TRUE(s.markersGone());
}

}  // namespace
}  // namespace velmora::mac
