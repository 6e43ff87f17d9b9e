// A project's configuration area, the heap limit and VM arguments sheets, the plug-ins sheet and
// the AI guidance section offscreen over a real store on the fake engine: the pickers keep their
// menu across unchanged refreshes and show the store's value again after a refused choice; the
// sheets save with the snapshot's revision and close, or keep the draft beside the engine's text;
// the plug-ins sheet lists a catalog with its icons and warnings, or the failed run's text; the
// guidance section switches one item at a time. With VELMORA_SCREENSHOT_DIR set the views are
// saved (config-*.png, -dark twins with VELMORA_SCREENSHOT_APPEARANCE=dark).

#include <gtest/gtest.h>

#include <QAccessible>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "appearance_bridge.hpp"
#include "ide_plugins_sheet.hpp"
#include "overview_controls.hpp"
#include "preferences/appearance_preferences.hpp"
#include "project_config_object_names.hpp"
#include "project_config_sheets.hpp"
#include "project_config_views.hpp"
#include "projects_ai_section.hpp"
#include "projects_page.hpp"
#include "qt_application.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::StoreHarness;
namespace C = ProjectConfigObjectNames;

// The catalog and guidance fixtures below spell this path out literally instead of using the
// constant, so a change here has to be repeated in them.
const char* const kRoot = "/w/pc";

// Picks the file name suffix of a screenshot and nothing else; the look itself is applied in SetUp
// from the same variable. An unset variable counts as not dark.
bool darkAppearance() {
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  return appearance && std::string_view(appearance) == "dark";
}

// Two revisions of equal length that differ in each character: the first stands in the loaded
// snapshot, the second in the reply to a save. A test that finds the first among the arguments
// knows it came from the load. The parentheses matter, since braces would make a two-character
// string.
const std::string kRevision1(64, 'a');
const std::string kRevision2(64, 'b');

// Splices its parts in without escaping, so the arguments may hold no quotes or backslashes. The
// extra text lands right after the revision's closing quote and therefore has to start with a
// comma, as in ,"server_max_heap_bytes":90000000000, or be empty.
std::string vmSnapshotJSON(const std::string& arguments, const std::string& revision, const std::string& extra = "") {
  return R"({"schema_version":"application_vm_arguments.v1","application_name":"Server","vm_arguments":")" +
         arguments + R"(","revision":")" + revision + "\"" + extra + "}";
}

// A 1 by 1 PNG and a small SVG, as the engine reports plug-in icons.
const std::string kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const std::string kSVG =
    "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSI0IiBoZWlnaHQ9IjQiPjxyZWN0IHdpZHRoPSI0IiBoZWln"
    "aHQ9IjQiIGZpbGw9InJlZCIvPjwvc3ZnPg==";

// Builds one entry of the catalog's plug-in list. Nothing is escaped, so ids, names and icon text
// have to be valid inside a JSON string as they are.
std::string pluginJSON(const std::string& id, const std::string& name, bool enabled,
                       const std::vector<std::string>& required = {}, const std::optional<std::string>& icon = {},
                       const std::string& source = "bundled") {
  // The trailing underscore is needed because requires is a keyword from C++20 on.
  std::string requires_;
  // Each id brings its own quotes and each id after the first brings a comma: org.png and org.svg
  // become "org.png","org.svg", and no ids leave the array empty.
  for (const auto& r : required) requires_ += (requires_.empty() ? "\"" : ",\"") + r + "\"";
  std::string out = R"({"id":")" + id + R"(","name":")" + name + R"(","version":"1.0","vendor":"Acme","source":")" +
                    source + R"(","enabled":)" + (enabled ? "true" : "false") + R"(,"required_plugin_ids":[)" +
                    requires_ + "]";
  // The media type is the same for each icon, so the SVG and the malformed Base64 also arrive
  // labelled as PNG. Without an icon the key is left out altogether rather than sent as null.
  if (icon) out += R"(,"icon":{"media_type":"image/png","data_base64":")" + *icon + "\"}";
  return out + "}";
}

// Takes finished plug-in objects from pluginJSON and the warnings as a raw JSON array, brackets
// included. The fixed revision plugins-r1 is what the save test later looks for among the engine's
// arguments.
std::string catalogJSON(const std::vector<std::string>& plugins, const std::string& warnings = "[]") {
  std::string list;
  for (const auto& p : plugins) list += (list.empty() ? "" : ",") + p;
  return R"({"schema_version":"ide_plugins.v1","ide_name":"Studio","ide_version":"2024.1","ide_app_path":"/opt/studio",)"
         R"("config_directory":"/w/pc/.idea/config","disabled_plugins_path":"/w/pc/.idea/config/disabled_plugins.txt",)"
         R"("revision":"plugins-r1","plugins":[)" +
         list + R"(],"warnings":)" + warnings + "}";
}

// The enabled flag and the state are separate inputs, and nothing here makes them agree: the docs
// item below is enabled while its state is missing.
std::string guidanceItemJSON(const std::string& id, const std::string& category, bool enabled, const std::string& state,
                             bool canToggle = true) {
  // jsonObject gets its values as raw JSON, which is why text carries its own quotes here while
  // true and false stand bare.
  return testing::jsonObject({{"id", "\"" + id + "\""},
                              {"title", "\"Rule " + id + "\""},
                              {"category", "\"" + category + "\""},
                              {"summary", "\"What " + id + " asks of agents.\""},
                              {"content", "\"Always " + id + " before committing.\""},
                              {"enabled", enabled ? "true" : "false"},
                              {"state", "\"" + state + "\""},
                              {"can_toggle", canToggle ? "true" : "false"}});
}

// Serves both as the answer to a read and as the answer to a switch; the changed flag is set for
// the latter. The items are finished objects joined by commas, and an empty list gives the valid
// empty catalog of the last test.
std::string guidanceJSON(const std::vector<std::string>& items, bool dryRun = false, bool changed = false) {
  std::string list;
  for (const auto& i : items) list += (list.empty() ? "" : ",") + i;
  return testing::jsonObject({{"schema_version", R"("application_agents_guidance_catalog.v1")"},
                              {"dry_run", dryRun ? "true" : "false"},
                              {"changed", changed ? "true" : "false"},
                              {"project_root", "\"/w/pc\""},
                              {"application_name", R"("Server")"},
                              {"agents_path", R"("/w/pc/AGENTS.md")"},
                              {"file_exists", "true"},
                              {"items", "[" + list + "]"},
                              {"message", R"("ok")"}});
}

// Gives each test one project, pc, with the applications Server and Tests, known to a real store.
// The test first queues the engine's answers on h, then opens a view, then calls pump until the
// view's model has settled.
class ProjectConfiguration : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget is made. This body runs before SetUp
  // and the test, and page and host are still null at that point.
  ProjectConfiguration() { testing::application(); }
  void SetUp() override {
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    // An unset variable is passed on as empty text, since a null pointer must not become a string.
    // The appearance is applied only when the value maps to a known mode.
    if (const auto mode = applicationAppearanceModeFromRawValue(appearance ? appearance : ""))
      ApplicationAppearanceBridge::apply(*mode);
    testing::DiscoveryEntryJSON project;
    project.id = "pc";
    project.root = kRoot;
    project.displayName = "PolicyCenter";
    project.applications = {"Server", "Tests"};
    project.environment = "local";
    project.port = 8080;
    project.ideAppPath = "/opt/studio";
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // against a store without its project.
    ASSERT_TRUE(h.makePollingProject(kRoot, testing::discoveryEntryJSON(project)));
    // The store is asked for its own entry instead of the test building one, so the views get what
    // discovery really made of the JSON. The check after the loop lets the tests dereference entry
    // without testing it.
    for (const auto& e : h.store->ideDiscoveryEntries())
      if (e.id() == "pc") entry = e;
    ASSERT_TRUE(entry);
  }
  // Views go before the store: this runs while h is still alive, and h itself is destroyed with
  // the fixture afterwards.
  void TearDown() override {
    // topLevelWidgets returns a list of its own, so deleting a dialog does not disturb the loop.
    // Sheets left open by a test that ended early are removed here, before the host window they
    // were presented on.
    for (auto* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w)) delete w;
    page.reset();
    host.reset();
    // The appearance is applied to the whole application and would otherwise carry over into the
    // next test of the same process.
    ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system);
    QCoreApplication::processEvents();
  }
  // Drives the Qt side and the store's side in turn on this thread until the condition holds. The
  // condition is tested before the deadline, so it is evaluated at least once, and a timeout
  // returns false instead of failing the test, which is why callers wrap it in ASSERT_TRUE.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Tests that open only a sheet or a guidance view have no page, so the pointer has to be
      // checked.
      if (page) page->refresh(*h.store);
      QCoreApplication::processEvents();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      // The predicate is never true, so the 5 ms limit is what ends this slice and hands control
      // back to the Qt events.
      h.actor.runUntil([] { return false; }, 5ms);
    }
  }
  // The page keeps a pointer argument to selection, which is a member declared before page and so
  // outlives it. The refresh comes before show so that the first visible state already has the
  // project in it.
  void showPage() {
    page = std::make_unique<IDEProjectListView>(*h.store, &selection);
    page->resize(1293, 900);
    page->refresh(*h.store);
    page->show();
    QCoreApplication::processEvents();
  }
  ApplicationSheetInputs sheetInputs() { return {h.store.get(), *entry, "PolicyCenter", "Server", ""}; }
  // Made on first use and then shared for the rest of the test. Widgets parented to it are deleted
  // with it, so a test need not delete each view itself.
  QWidget* hostWindow() {
    if (!host) {
      host = std::make_unique<QWidget>();
      host->resize(1000, 760);
      host->show();
    }
    return host.get();
  }
  // Does nothing unless the directory is set. When it is set, the waits below run the event loop,
  // and a pending load may advance during them; a check of a passing state, such as the loading
  // indicator, therefore belongs before the call.
  void screenshot(QWidget* widget, const char* name) {
    const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
    if (!dir) return;
    widget->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(widget->window()));
    QTest::qWait(80);
    const auto file = QString(dir) + "/config-" + name + (darkAppearance() ? "-dark.png" : ".png");
    EXPECT_TRUE(widget->grab().save(file)) << file.toStdString();
  }
  // Finds a descendant by object name and prefers one that would be visible if root were shown, so
  // it also works under a root that is not on screen.
  template <class T = QWidget>
  T* in(QWidget* root, const std::string& name) const {
    // A replaced part waits hidden for its deletion: the shown one counts.
    const auto all = root->findChildren<T*>(QString::fromStdString(name));
    for (auto* w : all)
      if (!w->isHidden() && w->isVisibleTo(root)) return w;
    // Falls back to a hidden match, and gives null only when no widget has the name. A non-null
    // result thus does not prove that the part is shown; tests that care ask isVisibleTo as well.
    // The plug-ins search relies on this to reach a row it has just hidden.
    return all.isEmpty() ? nullptr : all.front();
  }

  // Declared first and so destroyed last: the store outlives the views declared below it.
  StoreHarness h;
  std::optional<IdeDiscoveryEntry> entry;
  ProjectsSelectionState selection;
  std::unique_ptr<IDEProjectListView> page;
  std::unique_ptr<QWidget> host;
};

TEST_F(ProjectConfiguration, PickersPortAndThemeOnThePage) {
  showPage();
  // Object names are a prefix followed by the project's id, which keeps the controls of different
  // projects apart. The std::string is needed for the concatenation.
  auto* application = in<IDEConfigurationPopUpButton>(page.get(), C::applicationPicker + std::string("pc"));
  ASSERT_TRUE(application);
  EXPECT_EQ(application->currentText(), "Server");
  EXPECT_EQ(application->accessibleName(), "Application");
  EXPECT_GE(application->sizeHint().width(), 88);
  auto* environment = in<IDEConfigurationPopUpButton>(page.get(), C::environmentPicker + std::string("pc"));
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->currentText(), "local");
  auto* port = in<QLineEdit>(page.get(), C::portField + std::string("pc"));
  ASSERT_TRUE(port);
  EXPECT_EQ(port->text(), "8080");
  EXPECT_TRUE(port->isEnabled());
  // No theme state from discovery: the switch is off and says why.
  auto* theme = in<QCheckBox>(page.get(), C::minimalUITheme + std::string("pc"));
  ASSERT_TRUE(theme);
  EXPECT_FALSE(theme->isEnabled());
  EXPECT_EQ(theme->toolTip(), "Minimal UI Theme is unavailable for this PolicyCenter project.");
  EXPECT_EQ(accessibleValue(theme), "Unavailable");
  // An unchanged refresh builds no menu.
  const auto builds = page->detailBuilds();
  // Both counts are taken after the first refresh, so equal numbers later mean that the existing
  // widgets and menu were reused, and an open menu would stay open.
  const auto menus = application->menuBuilds();
  page->refresh(*h.store);
  page->refresh(*h.store);
  EXPECT_EQ(page->detailBuilds(), builds);
  EXPECT_EQ(application->menuBuilds(), menus);

  // The combo box moves its own index: a choice the store refuses or ignores (no refresh follows)
  // still shows the description's value again.
  {
    // Declared before the picker because the picker's callback refers to it.
    std::vector<std::string> chosen;
    IDEConfigurationPopUpButton picker;
    picker.update({"Server", {"Server", "Tests"}, "Server", true, "Application",
                   [&](const std::string& v) { chosen.push_back(v); }});
    // Changing the index from code does not emit activated, which Qt keeps for a user's choice.
    // The two lines together imitate a user picking Tests.
    picker.setCurrentIndex(1);
    emit picker.activated(1);
    // The chosen text still stands directly after the signal. The return to the described value is
    // deferred to the event loop, so the checks on Server have to come after processEvents.
    EXPECT_EQ(picker.currentText(), "Tests");
    QCoreApplication::processEvents();
    EXPECT_EQ(chosen, std::vector<std::string>{"Tests"});
    EXPECT_EQ(picker.currentText(), "Server");
    EXPECT_EQ(accessibleValue(&picker), "Server");
  }

  // The port: an invalid text warns and sends nothing.
  page->refresh(*h.store);
  // Looked up again after the refresh instead of trusting the earlier pointer, since a refresh may
  // replace parts of the page.
  port = in<QLineEdit>(page.get(), C::portField + std::string("pc"));
  ASSERT_TRUE(port);
  port->setFocus();
  QTest::keyClicks(port, "0");
  // clear() empties the field without the textEdited signal, whereas typed keys emit it. The field
  // holds 70000, above the limit of 65535, when Return commits it.
  port->clear();
  QTest::keyClicks(port, "70000");
  QTest::keyClick(port, Qt::Key_Return);
  EXPECT_TRUE(page->findChild<QWidget*>(C::portWarning));
  EXPECT_EQ(h.calls("set-application-port"), 0);
  // The field is editable text to accessibility, and the message stands under it, not on hover only.
  {
    // Asks Qt's accessibility layer itself, so the role and text interface are the ones an
    // assistive client would be given.
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(port);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->role(), QAccessible::EditableText);
    EXPECT_TRUE(field->textInterface());
    auto* error = page->findChild<QLabel*>(C::portError);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisibleTo(page.get()));
    EXPECT_EQ(error->text(), "Enter a port from 1 to 65535.");
    EXPECT_EQ(port->accessibleDescription(), "Enter a port from 1 to 65535.");
  }
  screenshot(page.get(), "page");
}

// Uses no fixture, because it needs neither store nor project, and so has to create the Qt
// application itself.
TEST(TelegramInsuranceCompanyStickerIcon, EveryPresetHasItsStickerInTheBundleAndAnUnknownNameNone) {
  testing::application();
  const auto bundle = AppBundle::forExecutable(testing::macBundleDir() + "/Contents/MacOS/VelmoraMac");
  for (const auto& preset : TelegramInsuranceCompanyCatalog::presets())
    EXPECT_FALSE(TelegramInsuranceCompanyStickerIcon::image(preset.stickerAssetName, bundle).isNull())
        << preset.stickerAssetName;
  // An unknown name has to give a null image, not some other preset's sticker.
  EXPECT_TRUE(TelegramInsuranceCompanyStickerIcon::image("acme", bundle).isNull());
}

TEST_F(ProjectConfiguration, HeapLimitSavesWithTheRevisionAndCloses) {
  // The units are decimal: 86500000000 bytes divided by 10^9 is the 86.5 in the GB field, and
  // divided by 10^6 is the 86,500 shown beside it.
  h.answer("inspect-application-vm-arguments",
           vmSnapshotJSON("-Xms2g", kRevision1, R"(,"server_max_heap_bytes":86500000000)"));
  h.answer("set-application-memory-limit",
           vmSnapshotJSON("-Xms2g -Dvelmora.server.maxHeapBytes=90000000000", kRevision2,
                          R"(,"server_max_heap_bytes":90000000000)"));
  auto* sheet = presentMemoryLimitSheet(sheetInputs(), hostWindow());
  // A sheet that closes after saving may also be deleted, so the wait below must not touch the raw
  // pointer. The guarded pointer turns null on deletion and is tested first.
  QPointer<IDEApplicationMemoryLimitEditor> alive(sheet);
  screenshot(sheet, "memory-loading");
  ASSERT_TRUE(pump([&] { return !sheet->model().isLoading(); }));
  auto* gb = in<QLineEdit>(sheet, C::memoryGB);
  auto* save = in<QPushButton>(sheet, C::memorySave);
  EXPECT_EQ(gb->text(), "86.5");
  EXPECT_EQ(in<QLabel>(sheet, C::memoryMB)->text(), "(86,500 MB)");
  // The field still equals the loaded limit, so there is nothing to save; the tooltip gives that
  // reason.
  EXPECT_FALSE(save->isEnabled());
  EXPECT_EQ(save->toolTip(), "Change the limit to save it.");
  screenshot(sheet, "memory");
  gb->clear();
  // 90 GB has to reach the engine as 90 times 10^9, that is 90000000000 bytes.
  QTest::keyClicks(gb, "90");
  ASSERT_TRUE(save->isEnabled());
  save->click();
  ASSERT_TRUE(pump([&] { return !alive || !alive->isVisible(); }));
  // Calls are numbered from 1, so this is the argument list of the first save.
  const auto args = h.arguments("set-application-memory-limit", 1);
  // Searches for flag and value as neighbours. Two separate lookups would also pass if the value
  // stood behind a different flag.
  const auto has = [&](const std::vector<std::string>& pair) {
    return std::search(args.begin(), args.end(), pair.begin(), pair.end()) != args.end();
  };
  EXPECT_TRUE(has({"--max-heap-bytes", "90000000000"}));
  EXPECT_TRUE(has({"--expected-revision", kRevision1}));
}

TEST_F(ProjectConfiguration, AStaleRevisionKeepsTheDraftAndShowsTheEnginesText) {
  // This snapshot names no heap limit, so the custom limit starts unchecked and has to be switched
  // on before a number can be entered.
  h.answer("inspect-application-vm-arguments", vmSnapshotJSON("-Xms2g", kRevision1));
  h.fail("set-application-memory-limit",
         "Application XML changed after the memory editor was opened. Reopen the editor.");
  auto* sheet = presentMemoryLimitSheet(sheetInputs(), hostWindow());
  ASSERT_TRUE(pump([&] { return !sheet->model().isLoading(); }));
  auto* custom = in<QCheckBox>(sheet, C::memoryCustom);
  EXPECT_FALSE(custom->isChecked());
  custom->click();
  EXPECT_TRUE(in<QLabel>(sheet, C::memoryHint)->isVisibleTo(sheet));
  // A decimal comma is typed on purpose. The engine's own error below shows that the save got as
  // far as the engine, so the comma was accepted as a number, and the draft must remain 86,5
  // rather than be rewritten as 86.5.
  QTest::keyClicks(in<QLineEdit>(sheet, C::memoryGB), "86,5");
  in<QPushButton>(sheet, C::memorySave)->click();
  // The click marks the model as saving before it returns, as the next test asserts, so this wait
  // cannot succeed before the save has begun.
  ASSERT_TRUE(pump([&] { return !sheet->model().isSaving(); }));
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(in<QLineEdit>(sheet, C::memoryGB)->text(), "86,5");
  EXPECT_EQ(in<QLabel>(sheet, C::memoryError)->text().toStdString(),
            "Application XML changed after the memory editor was opened. Reopen the editor.");
  screenshot(sheet, "memory-failed");
}

// Closing during a save would leave its outcome with no sheet to show it. The test tries the
// Cancel button, Escape and close() in turn while the save is pending.
TEST_F(ProjectConfiguration, ARunningSaveRefusesEscapeAndClosingUntilItEnds) {
  h.answer("inspect-application-vm-arguments", vmSnapshotJSON("-Xms2g", kRevision1));
  h.answer("set-application-memory-limit",
           vmSnapshotJSON("-Xms2g -Dvelmora.server.maxHeapBytes=90000000000", kRevision2,
                          R"(,"server_max_heap_bytes":90000000000)"));
  auto* sheet = presentMemoryLimitSheet(sheetInputs(), hostWindow());
  QPointer<IDEApplicationMemoryLimitEditor> alive(sheet);
  ASSERT_TRUE(pump([&] { return !sheet->model().isLoading(); }));
  in<QCheckBox>(sheet, C::memoryCustom)->click();
  QTest::keyClicks(in<QLineEdit>(sheet, C::memoryGB), "90");
  in<QPushButton>(sheet, C::memorySave)->click();
  // The save's outcome has not come back before the events below run.
  ASSERT_TRUE(sheet->model().isSaving());
  EXPECT_FALSE(in<QPushButton>(sheet, C::memoryCancel)->isEnabled());
  QTest::keyClick(sheet, Qt::Key_Escape);
  // close() returns false when the widget ignores its close event, which is how the refusal
  // becomes visible to the caller.
  EXPECT_FALSE(sheet->close());
  QCoreApplication::processEvents();
  ASSERT_TRUE(alive);
  EXPECT_TRUE(sheet->isVisible());
  // Once the save succeeds, the sheet closes by itself; the earlier refusals must not have left it
  // locked open.
  ASSERT_TRUE(pump([&] { return !alive || !alive->isVisible(); }));
  // The refused attempts must not have started a second save either.
  EXPECT_EQ(h.calls("set-application-memory-limit"), 1);
}

TEST_F(ProjectConfiguration, VMArgumentsOnePerLine) {
  // The engine reports the arguments in one line separated by spaces; the editor has to show
  // -Xms2g and -Xmx8g on two lines.
  h.answer("inspect-application-vm-arguments", vmSnapshotJSON("-Xms2g -Xmx8g", kRevision1));
  // The engine takes the arguments on its standard input: one that exits without reading them
  // fails the save's write now and then.
  testing::writeFile(h.home.path() / "saved.json", vmSnapshotJSON("-Xms2g -Xmx8g -Dx=1", kRevision2) + "\n");
  // The reply comes from a file so that the scripted engine can first consume its input and then
  // print the saved snapshot.
  h.script("set-application-vm-arguments",
           {"read-stdin-after:0", "out-file:" + (h.home.path() / "saved.json").string()});
  auto* sheet = presentVMArgumentsSheet(sheetInputs(), hostWindow());
  QPointer<IDEApplicationVMArgumentsEditor> alive(sheet);
  ASSERT_TRUE(pump([&] { return !sheet->model().isLoading(); }));
  auto* editor = in<QPlainTextEdit>(sheet, C::vmEditor);
  EXPECT_EQ(editor->toPlainText(), "-Xms2g\n-Xmx8g");
  auto* save = in<QPushButton>(sheet, C::vmSave);
  EXPECT_FALSE(save->isEnabled());
  screenshot(sheet, "vm-arguments");
  // Typed in one line although the editor shows one per line. What enables Save is the added
  // -Dx=1.
  editor->setPlainText("-Xms2g -Xmx8g -Dx=1");
  ASSERT_TRUE(save->isEnabled());
  save->click();
  ASSERT_TRUE(pump([&] { return !alive || !alive->isVisible(); }));
  EXPECT_EQ(h.calls("set-application-vm-arguments"), 1);
}

TEST_F(ProjectConfiguration, PluginsLoadWithIconsAndWarningsOrShowTheFailedRun) {
  // The third plug-in is disabled and requires the other two, which are both enabled, so switching
  // it on pulls in nothing else. Its icon text contains an asterisk, which is outside the Base64
  // alphabet.
  h.answer("inspect-ide-plugins",
           catalogJSON({pluginJSON("org.png", "Png Icon", true, {}, kPNG), pluginJSON("org.svg", "svg icon", true, {}, kSVG),
                        pluginJSON("org.bad", "Bad base64", false, {"org.png", "org.svg"}, "not*base64", "user")},
                       R"(["plugin.xml of org.broken could not be read"])"));
  auto* sheet = presentIDEPluginsSheet(*h.store, *entry, false, hostWindow());
  EXPECT_TRUE(in(sheet, C::pluginsLoading)->isVisibleTo(sheet));  // at once, before the first load
  ASSERT_TRUE(pump([&] { return !sheet->model().isLoading(); }));
  for (const char* id : {"org.png", "org.svg", "org.bad"}) EXPECT_TRUE(in(sheet, C::pluginRow + std::string(id))) << id;
  // Decoded icons and the tile differ; the bad Base64 gets the tile, never an empty frame.
  const IDEPlugin* bad = nullptr;
  // The pointer leads into the model's snapshot, so it is used at once, before anything could load
  // a new one.
  for (const auto& p : sheet->model().snapshot()->plugins)
    if (p.id == "org.bad") bad = &p;
  ASSERT_TRUE(bad);
  // Pixel 19, 19 is the middle of a 38 by 38 pixmap at a device ratio of 1, where a drawn tile has
  // to have covered the transparent background.
  EXPECT_FALSE(idePluginIconPixmap(*bad, 38, 1).toImage().pixelColor(19, 19) == QColor(Qt::transparent));
  EXPECT_TRUE(in(sheet, C::pluginsWarnings)->isVisibleTo(sheet));
  // Enabling the plug-in that needs nothing new applies at once; Save sends the difference.
  auto* toggle = in<QCheckBox>(sheet, C::pluginSwitch + std::string("org.bad"));
  ASSERT_TRUE(toggle);
  toggle->click();
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_TRUE(in<QPushButton>(sheet, C::pluginsSave)->isEnabled());
  screenshot(sheet, "plugins");
  // A search rebuilds no row.
  const auto builds = sheet->rowBuilds();
  // Three keystrokes filter three times. The org.png row is hidden but still exists, which is why
  // it can be looked up and asked for its visibility.
  QTest::keyClicks(in<QLineEdit>(sheet, C::pluginsSearch), "svg");
  EXPECT_EQ(sheet->rowBuilds(), builds);
  EXPECT_FALSE(in(sheet, C::pluginRow + std::string("org.png"))->isVisibleTo(sheet));
  h.fail("apply-ide-plugins", "The plugin catalog changed since it was loaded.");
  in<QPushButton>(sheet, C::pluginsSave)->click();
  ASSERT_TRUE(pump([&] { return !sheet->model().isSaving(); }));
  EXPECT_EQ(sheet->model().errorMessage(), "The plugin catalog changed since it was loaded.");
  const auto args = h.arguments("apply-ide-plugins", 1);
  // The save has to carry the loaded catalog's revision, so that the engine can notice a change in
  // between, and the id whose switch was moved.
  EXPECT_NE(std::find(args.begin(), args.end(), "plugins-r1"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "org.bad"), args.end());
  screenshot(sheet, "plugins-save-failed");
  // The failed save left the sheet open. It is removed by hand so that the second presentation
  // starts with a new sheet and a new load.
  delete sheet;

  h.fail("inspect-ide-plugins", "Studio installation not found for /w/pc", 2);
  auto* failed = presentIDEPluginsSheet(*h.store, *entry, true, hostWindow());
  ASSERT_TRUE(pump([&] { return !failed->model().isLoading(); }));
  EXPECT_TRUE(in(failed, C::pluginsLoadError)->isVisibleTo(failed));
  EXPECT_EQ(failed->model().errorMessage(), "Studio installation not found for /w/pc");
  screenshot(failed, "plugins-failed");
}

TEST_F(ProjectConfiguration, ThreeHundredPluginsSearchShowsAndHidesRows) {
  std::vector<std::string> plugins;
  // Every second plug-in is enabled and every third has an icon, which mixes rows with and without
  // images: 0, 3, 6 and so on carry the PNG.
  for (int i = 0; i < 300; ++i)
    plugins.push_back(pluginJSON("p" + std::to_string(i), "Plugin " + std::to_string(i), i % 2 == 0, {},
                                 i % 3 == 0 ? std::optional(kPNG) : std::nullopt));
  h.answer("inspect-ide-plugins", catalogJSON(plugins));
  auto* sheet = presentIDEPluginsSheet(*h.store, *entry, false, hostWindow());
  ASSERT_TRUE(pump([&] { return !sheet->model().isLoading(); }));
  auto* search = in<QLineEdit>(sheet, C::pluginsSearch);
  QTest::keyClicks(search, "Plugin 29");
  // Plugin 29 itself and Plugin 290 to Plugin 299 contain the text, which makes 11.
  EXPECT_EQ(sheet->model().visiblePluginIDs().size(), 11u);
  // The keys are appended to the text already there, giving Plugin 299x, which matches nothing.
  QTest::keyClicks(search, "9x");
  EXPECT_TRUE(in(sheet, C::pluginsEmpty)->isVisibleTo(sheet));
  // The single build is the one from the load; filtering on each typed character added none.
  EXPECT_EQ(sheet->rowBuilds(), 1u);
}

TEST_F(ProjectConfiguration, GuidanceSwitchesOneItemAndShowsTheNotice) {
  const std::vector<std::string> items = {
      guidanceItemJSON("tests", "Quality", true, "enabled"),     guidanceItemJSON("lint", "Quality", false, "disabled"),
      guidanceItemJSON("docs", "", true, "missing"),             guidanceItemJSON("commits", "Git", true, "enabled"),
      guidanceItemJSON("readonly", "Git", true, "enabled", false), guidanceItemJSON("build-accelerator", "Build", true, "enabled")};
  h.answer("inspect-application-agents-guidance", guidanceJSON(items));
  // The reply to the switch repeats the whole catalog with only the first item turned off, so the
  // other items stay as loaded.
  auto disabled = items;
  disabled[0] = guidanceItemJSON("tests", "Quality", false, "disabled");
  h.answer("set-application-agents-guidance", guidanceJSON(disabled, false, true));
  ProjectAIGuidanceInputs inputs(*entry);
  inputs.applicationName = " Server ";
  inputs.layoutMode = ProjectsDetailLayoutMode::twoColumn;
  inputs.detailContentWidth = 900;
  std::vector<std::string> copied;
  // Records the text in the test, so no system clipboard is involved.
  inputs.copyPromptText = [&](const std::string& text) { copied.push_back(text); };
  bindStoreGuidanceOperations(inputs, *h.store);
  auto* section = makeProjectAIGuidanceSection(inputs);
  // Hands ownership to the host window. Qt hides a widget when its parent changes, so show() has
  // to follow.
  section->setParent(hostWindow());
  section->resize(960, 700);
  section->show();
  // The view is named by its identity (the untrimmed Application name included).
  auto* view = static_cast<ProjectAIGuidanceView*>(section->findChild<QWidget*>("projects-ai-pc- Server "));
  ASSERT_TRUE(view);
  EXPECT_TRUE(in(section, C::aiLoading));
  screenshot(section, "guidance-loading");
  ASSERT_TRUE(pump([&] { return !std::holds_alternative<ProjectAIGuidancePageModel::Loading>(view->model().loadState()); }));
  // Reports the engine's message on a failed load; the size check below would otherwise
  // dereference a null catalog.
  if (const auto* failed = std::get_if<ProjectAIGuidancePageModel::Failed>(&view->model().loadState()))
    FAIL() << failed->message;
  ASSERT_EQ(view->model().loadedCatalog()->items.size(), 6u);
  EXPECT_TRUE(in(section, C::aiWide));
  auto* accelerator = in<QCheckBox>(section, C::aiToggle + std::string("build-accelerator"));
  ASSERT_TRUE(accelerator);
  // This item may be toggled according to its JSON, as canToggle is left at true, and its switch
  // is still off because of its id. The readonly item below is off for the other reason, its
  // can_toggle being false.
  EXPECT_FALSE(accelerator->isEnabled());
  EXPECT_EQ(accelerator->toolTip(), "Build Accelerator is managed in Performance.");
  EXPECT_FALSE(in<QCheckBox>(section, C::aiToggle + std::string("readonly"))->isEnabled());
  EXPECT_TRUE(in<QPushButton>(section, C::aiShowInFinder));
  screenshot(section, "guidance");
  // What is copied is the item's content, not its title or summary.
  in<QPushButton>(section, C::aiCopyPrompt + std::string("tests"))->click();
  EXPECT_EQ(copied, std::vector<std::string>{"Always tests before committing."});
  in<QCheckBox>(section, C::aiToggle + std::string("tests"))->click();
  // The notice stands for the finished switch, so waiting for it also guarantees that the reply
  // has been applied before the switch is read.
  ASSERT_TRUE(pump([&] { return view->model().mutationNoticeMessage().has_value(); }));
  EXPECT_EQ(view->model().mutationNoticeMessage(), "Rule tests was disabled in AGENTS.md.");
  // Looked up again, because applying the new catalog may replace the row that was clicked.
  EXPECT_FALSE(in<QCheckBox>(section, C::aiToggle + std::string("tests"))->isChecked());
  const auto args = h.arguments("set-application-agents-guidance", 1);
  EXPECT_NE(std::find(args.begin(), args.end(), "tests"), args.end());
  EXPECT_EQ(h.calls("set-application-agents-guidance"), 1);
}

TEST_F(ProjectConfiguration, GuidanceEmptyFailedAndMissingApplication) {
  ProjectAIGuidanceInputs inputs(*entry);
  inputs.applicationName = "Server";
  bindStoreGuidanceOperations(inputs, *h.store);
  h.answer("inspect-application-agents-guidance", guidanceJSON({}));
  auto* empty = new ProjectAIGuidanceView(inputs, hostWindow());
  empty->show();
  // The catalog pointer is null until a load succeeds. An empty catalog is still a catalog, so
  // this ends the wait although it has no items.
  ASSERT_TRUE(pump([&] { return empty->model().loadedCatalog() != nullptr; }));
  EXPECT_TRUE(in(empty, C::aiEmpty));
  // The accessory may or may not have a parent yet. With one, visibility is measured up to it;
  // without one, the widget is compared with itself, which comes down to whether it was hidden
  // explicitly.
  EXPECT_TRUE(empty->headerAccessory()->isVisibleTo(empty->headerAccessory()->parentWidget()
                                                        ? empty->headerAccessory()->parentWidget()
                                                        : empty->headerAccessory()));
  screenshot(empty, "guidance-empty");
  delete empty;

  // Every read from now on fails (a background sync may read meanwhile).
  h.fail("inspect-application-agents-guidance", "AGENTS.md could not be read");
  auto* failed = new ProjectAIGuidanceView(inputs, hostWindow());
  failed->show();
  ASSERT_TRUE(pump([&] { return std::holds_alternative<ProjectAIGuidancePageModel::Failed>(failed->model().loadState()); }));
  EXPECT_EQ(std::get<ProjectAIGuidancePageModel::Failed>(failed->model().loadState()).message,
            "AGENTS.md could not be read");
  EXPECT_TRUE(in(failed, C::aiTryAgain));
  // The panel's title stands on one line, whole, in a narrow column too.
  failed->resize(360, failed->height());
  QCoreApplication::processEvents();
  auto* title = failed->findChild<QLabel*>(QString(C::aiError) + "-title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "AI guidance could not be loaded");
  // A label narrower than its text's advance would cut the title off, so width and height are
  // compared with the label's own font.
  EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(title->text()));
  EXPECT_GE(title->height(), title->fontMetrics().height());
  delete failed;

  // A project's own background sync may still read the known application meanwhile: only a read of
  // the missing one would be the view's.
  inputs.applicationName = "Unknown";
  // Counts only the reads whose arguments name the missing application. A plain call count would
  // include the background sync's reads and make the test depend on timing.
  const auto readsOfTheMissingApplication = [&] {
    int reads = 0;
    for (int call = 1; call <= h.calls("inspect-application-agents-guidance"); ++call) {
      const auto argv = h.arguments("inspect-application-agents-guidance", call);
      if (std::find(argv.begin(), argv.end(), "Unknown") != argv.end()) ++reads;
    }
    return reads;
  };
  auto* missing = new ProjectAIGuidanceView(inputs, hostWindow());
  missing->show();
  // The condition is never true, so this waits the full 200 ms and the false result is expected.
  // It gives a read that should not happen the time to show up; checking at once would prove
  // little.
  pump([] { return false; }, 200ms);
  EXPECT_TRUE(in(missing, C::aiMissingApplication));
  EXPECT_EQ(readsOfTheMissingApplication(), 0);
  delete missing;
}

}  // namespace
}  // namespace velmora::mac
