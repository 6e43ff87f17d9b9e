// The rules of a project's configuration area, plug-ins screen and AI guidance page, without a
// toolkit: the pickers' coordinator and width, the inline editors' commits, the sheets' drafts and
// saves, the Adaptive Memory lines, the plug-in staging and texts, and the guidance page's
// grouping, texts and change machine.

#include <gtest/gtest.h>

#include <algorithm>

#include "project_config/adaptive_memory_info.hpp"
#include "project_config/ai_guidance.hpp"
#include "project_config/application_sheets.hpp"
#include "project_config/configuration_menu.hpp"
#include "project_config/inline_editors.hpp"
#include "project_config/plugins_screen.hpp"
#include "remote_control/telegram_insurance_company_catalog.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

using Strings = std::vector<std::string>;

// Every character 5 points wide: "Select Application" (18 characters) measures 90.
double fivePerCharacter(const std::string& text) { return 5.0 * static_cast<double>(text.size()); }

// Describes a picker as the screen would. The title falls back to the placeholder text when
// nothing is selected, and choices go to the given list, which must outlive the menu.
IDEConfigurationMenu menu(Strings options, std::string selected, bool enabled, std::vector<std::string>* chosen) {
  return IDEConfigurationMenu{selected.empty() ? "Select Application" : selected, std::move(options), selected,
                              enabled, "Application",
                              [chosen](const std::string& v) { chosen->push_back(v); }};
}

TEST(IDEConfigurationMenu, PlaceholderSelectionEnablingAndRebuilds) {
  Strings chosen;
  // The coordinator and the menu descriptions write to the same list, so one entry per choice
  // shows that a choice is not forwarded twice.
  IDEConfigurationMenuCoordinator coordinator([&](const std::string& v) { chosen.push_back(v); });
  ConfigurationMenuButton button;

  // An empty selection: a disabled placeholder first and selected; the value is the title.
  auto effects = coordinator.update(menu({"Server", "Tests"}, "", true, &chosen), button, fivePerCharacter);
  EXPECT_TRUE(effects.rebuiltMenu);
  // Two options give three items: the placeholder takes index 0 and moves the options up by one,
  // so "Server" is at 1.
  ASSERT_EQ(button.items.size(), 3u);
  EXPECT_EQ(button.items[0], (ConfigurationMenuItem{"Select Application", std::nullopt, false}));
  EXPECT_EQ(button.selectedIndex, 0u);
  EXPECT_TRUE(button.items[1].isEnabled);
  EXPECT_EQ(button.accessibilityValue, "Select Application");
  EXPECT_EQ(button.preferredControlWidth, 128);  // 90 + 38

  // Choosing: forwarded once; the same value again or a disabled control calls nothing.
  EXPECT_TRUE(coordinator.selectMenuItem(button, 1));
  EXPECT_EQ(chosen, Strings{"Server"});
  EXPECT_FALSE(coordinator.selectMenuItem(button, 1));
  EXPECT_FALSE(coordinator.selectMenuItem(button, 0));  // the placeholder
  // The store ignored the choice: the next update from the same description reselects its value.
  effects = coordinator.update(menu({"Server", "Tests"}, "", true, &chosen), button, fivePerCharacter);
  // The description equals the previous one, so the items stay. The selection is still put back,
  // because the button had moved to "Server" by itself while the described value remained empty.
  EXPECT_FALSE(effects.rebuiltMenu);
  EXPECT_EQ(button.selectedIndex, 0u);
  EXPECT_EQ(button.accessibilityValue, "Select Application");

  // A refresh that changes only the enabled state keeps the items; every item is then disabled.
  effects = coordinator.update(menu({"Server", "Tests"}, "", false, &chosen), button, fivePerCharacter);
  EXPECT_FALSE(effects.rebuiltMenu);
  EXPECT_FALSE(button.isEnabled);
  for (const auto& item : button.items) EXPECT_FALSE(item.isEnabled);
  // Index 2 is a real option, so the refusal comes from the disabled control alone.
  EXPECT_FALSE(coordinator.selectMenuItem(button, 2));

  // The store's value arrives: no placeholder, the first duplicate selected, value-changed posted.
  effects = coordinator.update(menu({"Tests", "Server", "Server"}, "Server", true, &chosen), button, fivePerCharacter);
  EXPECT_TRUE(effects.rebuiltMenu);
  EXPECT_TRUE(effects.valueChanged);
  ASSERT_EQ(button.items.size(), 3u);
  // Without a placeholder the indexes start at the first option, so the first "Server" is at 1 and
  // its duplicate at 2.
  EXPECT_EQ(button.selectedIndex, 1u);
  // The placeholder no longer counts for the width. "Server" measures 30, and 30 + 38 = 68 is
  // raised to the minimum of 88, down from 128.
  EXPECT_EQ(button.preferredControlWidth, 88);
  EXPECT_TRUE(effects.widthChanged);
  // A value a concurrent refresh removed calls nothing.
  button.items.push_back({"Gone", "Gone", true});
  EXPECT_FALSE(coordinator.selectMenuItem(button, 3));
  EXPECT_EQ(chosen, Strings{"Server"});
}

TEST(IDEConfigurationMenu, WidthIsTheWidestTextRoundedUpPlus38NeverBelow88) {
  // Returns a measure that ignores the text, so each line below tests the arithmetic alone.
  const auto fixed = [](double w) { return [w](const std::string&) { return w; }; };
  EXPECT_EQ(IDEConfigurationMenu::preferredControlWidth({"a"}, "t", fixed(50)), 88);
  EXPECT_EQ(IDEConfigurationMenu::preferredControlWidth({"a"}, "t", fixed(60)), 98);
  // The measure is rounded up before the margin is added: 59.2 becomes 60, and 60 + 38 = 98. A
  // measure of 50 lands exactly on the minimum.
  EXPECT_EQ(IDEConfigurationMenu::preferredControlWidth({"a"}, "t", fixed(59.2)), 98);
  EXPECT_EQ(IDEConfigurationMenu::preferredControlWidth({}, "", fixed(0)), 88);
  // No options: no control (the "No …" text instead).
  EXPECT_FALSE(configurationPickerMenu(environmentPickerTexts(), {}, "", true, nullptr));
  EXPECT_EQ(configurationPickerMenu(environmentPickerTexts(), {"dev"}, "", true, nullptr)->title, "Select env");
}

// A commit has three outcomes: a port to send, nothing to send because the number is the same, or
// a warning because the text is not a port from 1 to 65535.
TEST(IDEApplicationPortEditor, CommitsOnlyAValidChangedPort) {
  struct Case {
    std::string typed;
    std::optional<std::uint16_t> sent;
    bool warns;
  };
  const std::vector<Case> cases = {
      {" 8080 ", 8080, false}, {"08000", std::nullopt, false}, {"8000", std::nullopt, false},
      {"0", std::nullopt, true}, {"65536", std::nullopt, true}, {"-1", std::nullopt, true},
      {"80a", std::nullopt, true}, {"", std::nullopt, true},   {"65535", 65535, false},
  };
  for (const auto& c : cases) {
    // The identifier contains a null character, so its length of 9 is given explicitly; without it
    // the string would end after "pc".
    IDEApplicationPortEditorModel editor(std::string("pc\0Server", 9), 8000);
    editor.setPortText(c.typed);
    EXPECT_EQ(editor.commitDraft(), c.sent) << c.typed;
    EXPECT_EQ(editor.validationMessage().has_value(), c.warns) << c.typed;
    if (c.warns) {
      // A refused text stays so the user can correct it, and the warning goes as soon as the text
      // becomes valid.
      EXPECT_EQ(editor.draftPort(), c.typed);  // kept as typed
      editor.setPortText("8081");              // valid: the warning goes before any commit
      EXPECT_FALSE(editor.validationMessage());
    } else if (!c.sent) {
      // A valid but unchanged number goes back to its plain form, so "08000" is shown as "8000"
      // after the commit.
      EXPECT_EQ(editor.draftPort(), "8000");
    }
  }
}

TEST(IDEApplicationPortEditor, SavingDisabledAndConfirmedChanges) {
  IDEApplicationPortEditorModel editor("pc", 8000);
  editor.setPortText("9000");
  // While a save runs, a commit sends nothing and the draft survives, unlike the disabled state
  // further down, which throws it away.
  editor.setInputs(8000, true, true, true);
  EXPECT_EQ(editor.commitDraft(), std::nullopt);  // saving: nothing changes
  EXPECT_EQ(editor.draftPort(), "9000");
  editor.setInputs(8000, false, false, true);
  EXPECT_EQ(editor.commitDraft(), std::nullopt);  // disabled: the draft is discarded
  EXPECT_EQ(editor.draftPort(), "8000");
  // A confirmed port that changes while typing: the stale draft is no longer shown.
  editor.setInputs(8000, true, false, true);
  editor.setPortText("9001");
  // The draft "9001" was begun against port 8000. Once the confirmed port is 8100 that draft no
  // longer applies, and the commit below must send nothing, or it would overwrite the newer value.
  editor.setInputs(8100, true, false, true);
  EXPECT_EQ(editor.draftPort(), "8100");
  EXPECT_EQ(editor.commitDraft(), std::nullopt);
}

TEST(TelegramInsuranceCompanyCatalog, PresetsByIdAndSelectionByName) {
  const auto& presets = TelegramInsuranceCompanyCatalog::presets();
  ASSERT_EQ(presets.size(), 7u);
  EXPECT_TRUE(std::ranges::is_sorted(presets, {}, &TelegramInsuranceCompanyPreset::id));
  // The lookup by id trims the text and ignores case.
  EXPECT_EQ(TelegramInsuranceCompanyCatalog::preset(" NWM ")->displayName, "Northwind");
  EXPECT_FALSE(TelegramInsuranceCompanyCatalog::preset("acme"));
  using K = TelegramInsuranceCompanySelection::Kind;
  EXPECT_EQ(TelegramInsuranceCompanyCatalog::selection(std::nullopt).kind, K::unselected);
  // Blank text counts as no choice, whereas any other text that matches no preset is a custom
  // name. A preset found by its name is returned by its id.
  EXPECT_EQ(TelegramInsuranceCompanyCatalog::selection(" \n").kind, K::unselected);
  EXPECT_EQ(TelegramInsuranceCompanyCatalog::selection(" contoso "), (TelegramInsuranceCompanySelection{K::preset, "contoso_re"}));
  EXPECT_EQ(TelegramInsuranceCompanyCatalog::selection("Acme").kind, K::other);
}

TEST(IDEProjectCompanyNameEditor, MenuFaceAndCommits) {
  using Icon = IDEProjectCompanyNameEditorModel::MenuIcon;
  {
    // No name is stored, so the menu shows its prompt and the text field stays hidden until
    // "Other" is chosen.
    IDEProjectCompanyNameEditorModel editor("pc", std::nullopt);
    EXPECT_EQ(editor.menuTitle(), "Select company");
    EXPECT_EQ(editor.menuIcon(), Icon::none);
    EXPECT_FALSE(editor.showsOtherField());
    // "Other" over no custom name: an empty field; leaving it untouched sends nothing, hides it.
    editor.selectOther();
    EXPECT_TRUE(editor.showsOtherField());
    EXPECT_EQ(editor.companyText(), "");
    EXPECT_EQ(editor.menuTitle(), "Other");
    EXPECT_EQ(editor.commitOtherCompany(), std::nullopt);
    EXPECT_FALSE(editor.showsOtherField());
    // Typing a preset's name sends it as typed.
    editor.selectOther();
    editor.setCompanyText(" fabrikam ");
    EXPECT_EQ(editor.commitOtherCompany(), "fabrikam");
  }
  {
    // The stored name is in small letters, yet it finds its preset: the title uses the preset's
    // spelling and the sticker its id.
    IDEProjectCompanyNameEditorModel editor("pc", "ibx");
    EXPECT_EQ(editor.menuTitle(), "IBX");
    EXPECT_EQ(editor.menuIcon(), Icon::sticker);
    EXPECT_EQ(editor.menuStickerName(), "ibx");
    // Takes an id in any case and returns the name to send. An unknown id returns nullopt, so
    // there is nothing to send.
    EXPECT_EQ(editor.selectPreset("WINGTIP_GI"), "Wingtip");
    EXPECT_EQ(editor.selectPreset("nothing"), std::nullopt);
  }
  {
    // A stored name that is no preset opens the editor in its "Other" state with the name filled
    // in, without a call to selectOther.
    IDEProjectCompanyNameEditorModel editor("pc", "Acme Mutual");
    EXPECT_EQ(editor.menuTitle(), "Other");
    EXPECT_EQ(editor.menuIcon(), Icon::pencil);
    EXPECT_TRUE(editor.showsOtherField());
    EXPECT_EQ(editor.companyText(), "Acme Mutual");
    editor.setCompanyText("  Acme Mutual ");
    EXPECT_EQ(editor.commitOtherCompany(), std::nullopt);  // only blanks changed
    editor.setCompanyText("");
    // An empty text and nullopt mean different things: the first is a commit that clears the
    // stored name, the second is no commit. With no stored name, as in the first block, an empty
    // field is no change.
    EXPECT_EQ(editor.commitOtherCompany(), "");  // cleared: the store drops the name
    // A draft begun against another name is not shown once the name changes.
    editor.setCompanyText("Draft");
    // The draft belongs to the name it was typed against. When the stored name changes, the draft
    // is dropped, so the next commit cannot put old text over the new name.
    editor.setEntry("pc", "Other Co");
    EXPECT_EQ(editor.companyText(), "Other Co");
    EXPECT_EQ(editor.commitOtherCompany(), std::nullopt);
  }
}

TEST(MinimalUIThemeSwitch, StatesFollowTheInputs) {
  const MinimalUIThemeState available{true, true, false, false, false};
  struct Case {
    std::optional<MinimalUIThemeState> state;
    bool updating, interactive;
    std::optional<std::string> message;
    bool indicator, enabled;
    std::string value, help;
  };
  // The cases show what wins. An unavailable theme comes first, and a blank message does not
  // replace its text. A running update shows the indicator and locks the switch. Without
  // interaction the switch is locked but still reads "On". A non-blank message is trimmed and
  // replaces the usual help.
  const std::vector<Case> cases = {
      {std::nullopt, false, true, std::nullopt, false, false, "Unavailable",
       "Minimal UI Theme is unavailable for this PolicyCenter project."},
      {MinimalUIThemeState{true, false, false, false, false}, false, true, " \n", false, false, "Unavailable",
       "Minimal UI Theme is unavailable for this PolicyCenter project."},
      {available, true, true, std::nullopt, true, false, "Updating",
       "Updating Minimal UI Theme and Web Resources for PC\u2026"},
      {available, false, false, std::nullopt, false, false, "On",
       "Use the compact local PolicyCenter interface for PC."},
      {available, false, true, " Theme applied. ", false, true, "On", "Theme applied."},
  };
  for (const auto& c : cases) {
    const auto p = MinimalUIThemeSwitchPresentation::resolve("PC", true, c.state, c.updating, c.message, c.interactive);
    EXPECT_EQ(p.showsIndicator, c.indicator) << c.help;
    EXPECT_EQ(p.isSwitchEnabled, c.enabled) << c.help;
    EXPECT_EQ(p.accessibilityValue, c.value);
    EXPECT_EQ(p.helpText, c.help);
  }
  const auto ready = MinimalUIThemeSwitchPresentation::resolve("PC", true, available, false, std::nullopt, true);
  // A control that merely reports the value it already shows starts no update; just a different
  // value is accepted.
  EXPECT_FALSE(ready.acceptsWrite(true, true));  // the value already shown
  EXPECT_TRUE(ready.acceptsWrite(false, true));
}

// Makes the record both sheets load. The heap limit can come in bytes or in MiB, and with neither
// there is no limit. The fixed revision lets a test see that a save sends back the one it loaded.
IDEApplicationVMArgumentsSnapshot vmSnapshot(std::string arguments, std::optional<std::uint64_t> bytes = std::nullopt,
                                             std::optional<std::uint64_t> mib = std::nullopt) {
  IDEApplicationVMArgumentsSnapshot s;
  s.applicationName = "Server";
  s.vmArguments = std::move(arguments);
  s.serverMaxHeapBytes = bytes;
  s.serverMaxHeapMiB = mib;
  s.revision = "rev-1";
  return s;
}

TEST(IDEApplicationMemoryLimitSheet, LoadsTheLimitInGigabytesAndSavesOnlyAChange) {
  IDEApplicationMemoryLimitSheetModel sheet;
  EXPECT_TRUE(sheet.isLoading());
  EXPECT_FALSE(sheet.isSwitchEnabled());
  // The sheet uses decimal units: 86,500,000,000 bytes are 86.5 GB and 86,500 MB.
  sheet.finishLoad(vmSnapshot("-Xms2g", 86'500'000'000ull));
  EXPECT_TRUE(sheet.customLimit());
  EXPECT_EQ(sheet.draft(), "86.5");
  EXPECT_EQ(sheet.megabytesText(), "(86,500 MB)");
  EXPECT_FALSE(sheet.canSave());
  sheet.setDraft("86,5");  // the same bytes with a comma
  EXPECT_FALSE(sheet.canSave());
  sheet.setDraft("90");
  ASSERT_TRUE(sheet.canSave());
  const auto request = sheet.beginSave();
  // The request carries the revision of the loaded record, so the other side can notice that the
  // file has changed since then.
  EXPECT_EQ(request, (IDEApplicationMemoryLimitSheetModel::SaveRequest{{90'000'000'000ull}, "rev-1"}));
  EXPECT_FALSE(sheet.isSwitchEnabled());
  EXPECT_FALSE(sheet.beginSave());  // one save at a time
  // A failed save ends the running one and keeps the draft, so the user can try again without
  // typing it anew.
  sheet.failSave("Application XML changed after the memory editor was opened. Reopen the editor.");
  EXPECT_EQ(sheet.draft(), "90");
  EXPECT_EQ(sheet.errorLine(), "Application XML changed after the memory editor was opened. Reopen the editor.");
  // Switching the limit off is a change, sent as the default heap.
  sheet.setCustomLimit(false);
  // The inner nullopt stands for no limit of its own. The outer optional says whether there is a
  // request at all.
  EXPECT_EQ(sheet.beginSave()->edit, IDEApplicationMemoryLimitEdit{std::nullopt});

  IDEApplicationMemoryLimitSheetModel mib;
  // 4096 MiB are 4,294,967,296 bytes, shown as GB with all nine decimals. A rounded "4.29" would
  // parse to a different size, and an untouched sheet would offer to save it.
  mib.finishLoad(vmSnapshot("", std::nullopt, 4096));
  EXPECT_EQ(mib.draft(), "4.294967296");
  EXPECT_FALSE(mib.canSave());

  IDEApplicationMemoryLimitSheetModel none;
  // A limit of 0 MiB is read as no limit, so the switch starts off.
  none.finishLoad(vmSnapshot("", std::nullopt, 0));
  EXPECT_FALSE(none.customLimit());
  EXPECT_FALSE(none.canSave());
  none.setCustomLimit(true);
  EXPECT_EQ(none.parseHint(), "Enter GB, e.g. 86.5 or 86,5. 1 GB = 1,000 MB.");
  // Refused are zero, a point without digits on one side, a second point, and ten decimals:
  // 0.0000000001 GB is a tenth of a byte.
  for (const char* bad : {"0", "1.", ".5", "1.2.3", "1.0000000001"}) {
    none.setDraft(bad);
    EXPECT_FALSE(none.canSave()) << bad;
  }
  // A limit the engine calls unusable is never overwritten.
  IDEApplicationMemoryLimitSheetModel broken;
  auto snapshot = vmSnapshot("-Xmx1g -Xmx2g");
  snapshot.serverMemoryLimitError = "Duplicate heap limit.";
  broken.finishLoad(snapshot);
  // Even direct calls do not get past the reported error: the switch stays locked, saving stays
  // off, and the engine's message stays on show.
  broken.setCustomLimit(true);
  broken.setDraft("4");
  EXPECT_FALSE(broken.isSwitchEnabled());
  EXPECT_FALSE(broken.canSave());
  EXPECT_EQ(broken.errorLine(), "Duplicate heap limit.");
}

TEST(IDEApplicationVMArgumentsSheet, OneArgumentPerLineWithinTheLimit) {
  IDEApplicationVMArgumentsSheetModel sheet;
  EXPECT_EQ(sheet.progressLabel(), "Loading VM arguments");
  sheet.finishLoad(vmSnapshot("-Xms2g -Xmx8g -Dpath='a b' -Dm=${x y}"));
  // The text is split at spaces, but not inside quotes or "${...}", so 'a b' and "${x y}" each
  // stay part of one argument.
  EXPECT_EQ(sheet.draft(), "-Xms2g\n-Xmx8g\n-Dpath='a b'\n-Dm=${x y}");
  EXPECT_FALSE(sheet.canSave());
  sheet.setDraft("-Xms2g -Xmx8g\n-Dpath='a b'\n-Dm=${x y}");  // reformatting alone is a change
  ASSERT_TRUE(sheet.canSave());
  // The same arguments: the file's text, its separators as they were.
  EXPECT_EQ(sheet.beginSave()->vmArguments, "-Xms2g -Xmx8g -Dpath='a b' -Dm=${x y}");
  sheet.failSave("VM arguments are already being saved.");
  EXPECT_EQ(sheet.footerMessage(), "VM arguments are already being saved.");

  // Canonically equal drafts are no change; an unmatched quote is saved as typed.
  IDEApplicationVMArgumentsSheetModel accents;
  accents.finishLoad(vmSnapshot("-Dname=caf\u00E9"));
  // The same letter written as "e" plus a combining accent. The bytes differ from the loaded text,
  // but the two forms are canonically equal, so there is nothing to save.
  accents.setDraft("-Dname=cafe\u0301");
  EXPECT_FALSE(accents.canSave());
  accents.setDraft("-Dq='open -Xmx1g");
  // With the quote open, the text cannot be divided into arguments, so it is sent as it stands.
  EXPECT_EQ(accents.beginSave()->vmArguments, "-Dq='open -Xmx1g");

  // 131,072 UTF-8 bytes pass; one more (a two-byte character) does not.
  IDEApplicationVMArgumentsSheetModel big;
  big.finishLoad(vmSnapshot(""));
  big.setDraft(std::string(131'072, 'a'));
  EXPECT_TRUE(big.canSave());
  // 131,070 + 2 + 1 = 131,073 bytes, but just 131,072 characters. A limit counted in characters
  // would let this through.
  big.setDraft(std::string(131'070, 'a') + "\u00E9" + "a");
  EXPECT_EQ(big.footerMessage(), "VM arguments must not exceed 128 KB.");
  EXPECT_FALSE(big.canSave());

  IDEApplicationVMArgumentsSheetModel failed;
  failed.failLoad("Select an Application before editing VM arguments.");
  // After a failed load the editor stays locked, so its empty text cannot be taken for the file's
  // real arguments and edited.
  EXPECT_FALSE(failed.isEditorEnabled());
  EXPECT_EQ(failed.draft(), "");
}

TEST(ProjectsAdaptiveMemoryInfo, LinesForEachState) {
  const std::string inspecting = "Inspecting the exact Application and environment profile\u2026";
  // No state at all and a default state read the same, so the panel has a line from its first
  // moment. A blank reason for being unavailable also gives way to a fixed text.
  EXPECT_EQ(ProjectsAdaptiveMemoryInfoPresentation::resolve(std::nullopt).helpText, "Status: " + inspecting);
  EXPECT_EQ(ProjectsAdaptiveMemoryInfoPresentation::resolve(ServerMemoryInspectionState{}).helpText,
            "Status: " + inspecting);
  EXPECT_EQ(ProjectsAdaptiveMemoryInfoPresentation::resolve(
                ServerMemoryInspectionState{ServerMemoryInspectionState::Unavailable{" \n"}})
                .items.front()
                .detail,
            "Adaptive Memory status is unavailable.");

  ServerMemoryTargetInspection r;
  r.requiredQualifyingLaunchCount = 3;
  // Three required minus three remaining gives the "0 of 3" in the text below.
  r.remainingQualifyingLaunchCount = 3;
  // This panel uses binary units, unlike the memory limit sheet: 536,870,912 bytes are 512 MiB and
  // 8,589,934,592 are 8 GiB.
  r.headroomBytes = 536'870'912;
  r.adaptiveCandidateXMXBytes = 8'589'934'592;
  auto p = ProjectsAdaptiveMemoryInfoPresentation::availablePresentation(r);
  EXPECT_EQ(p.helpText,
            "Status: Waiting for qualified telemetry\n"
            "Qualified launches: 0 of 3 qualified launches \u00B7 3 remaining\n"
            "Memory ceiling: 8 GiB \u00B7 learning candidate\n"
            "Observed demand: No qualified heap sample yet \u00B7 512 MiB fixed headroom");
  r.remainingQualifyingLaunchCount = 1;
  EXPECT_TRUE(ProjectsAdaptiveMemoryInfoPresentation::qualifiedLaunchesDetail(r).ends_with("1 remaining"));
  // A remaining count below zero reads as complete and is never printed as a negative number.
  r.remainingQualifyingLaunchCount = -2;
  EXPECT_TRUE(ProjectsAdaptiveMemoryInfoPresentation::qualifiedLaunchesDetail(r).ends_with("complete"));
  // The candidate is still set, but a real maximum takes its place: the ceiling line changes from
  // "learning candidate" to "effective target". The maximum and the reason also bring lines of
  // their own.
  r.serverMaxHeapBytes = 8'589'934'592;
  r.reason = "  custom  ";
  p = ProjectsAdaptiveMemoryInfoPresentation::availablePresentation(r);
  ASSERT_EQ(p.items.size(), 7u);
  EXPECT_EQ(p.items[2].detail, "8 GiB \u00B7 effective target");
  EXPECT_EQ(p.items[4].id, "next-launch");
  EXPECT_EQ(p.items[5].detail, "8 GiB \u00B7 server heap maximum");
  EXPECT_EQ(p.items[6].detail, "custom");
  r.actionable = true;
  // With a live server its actual heap takes the fifth place, and the line for the next launch
  // disappears. 4,294,967,296 bytes are shown as 4 GiB.
  r.currentLiveLaunch = ServerMemoryCurrentLiveLaunch{};
  r.currentLiveLaunch->configuredXMXBytes = 4'294'967'296;
  p = ProjectsAdaptiveMemoryInfoPresentation::availablePresentation(r);
  EXPECT_EQ(p.items[4].detail, "4 GiB Xmx \u00B7 current server");
  for (const auto& item : p.items) EXPECT_NE(item.id, "next-launch");
}

// Makes a plug-in with just the fields the dependency rules read; the rest keep their defaults.
IDEPlugin plugin(std::string id, std::string name, bool enabled, Strings required = {}) {
  IDEPlugin p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.enabled = enabled;
  p.requiredPluginIDs = std::move(required);
  return p;
}

// Wraps plug-ins in a loaded catalog. The revision "r7" is what a save request must send back.
IDEPluginSnapshot catalog(std::vector<IDEPlugin> plugins) {
  IDEPluginSnapshot s;
  s.ideName = "Studio";
  s.ideVersion = "2024.1";
  s.ideAppPath = "/Applications/Studio.app";
  s.revision = "r7";
  s.plugins = std::move(plugins);
  return s;
}

TEST(IDEPluginsScreen, EnablingRequiredPluginsAsksFirst) {
  IDEPluginsScreenModel screen("pc");
  EXPECT_TRUE(screen.isLoading());
  EXPECT_EQ(screen.ideSubtitle(), "pc");
  // "c.missing" is required but not in the catalog. It is left out of the count, the message and
  // the draft: three plug-ins means "c.main", "c.a" and "c.b".
  screen.finishLoad(catalog({plugin("c.main", "Main", false, {"c.a", "c.b", "c.missing"}), plugin("c.a", "Alpha", false),
                             plugin("c.b", "beta", false), plugin("c.on", "On", true)}));
  EXPECT_EQ(screen.ideSubtitle(), "Studio 2024.1 \u00B7 pc");
  EXPECT_EQ(screen.selectedPluginID(), "c.main");
  // Refers into the model's own catalog, so it is valid for as long as that catalog stays loaded.
  const auto& main = screen.snapshot()->plugins[0];
  // Staging a change that affects other plug-ins does not touch the draft. It waits as a pending
  // change until it is confirmed, and cancelling leaves nothing to save.
  screen.stage(main, true);
  ASSERT_TRUE(screen.pendingChange());
  EXPECT_EQ(screen.dependencyAlertTitle(), "Enable Required Plugins?");
  EXPECT_EQ(screen.dependencyConfirmationTitle(), "Enable 3 Plugins");
  EXPECT_EQ(screen.dependencyAlertMessage(),
            "Enabling \u201CMain\u201D also enables \u201CAlpha\u201D, \u201Cbeta\u201D because they are required.");
  screen.cancelPendingChange();
  EXPECT_FALSE(screen.canSave());
  screen.stage(main, true);
  screen.confirmPendingChange();
  EXPECT_EQ(screen.draftEnabledPluginIDs(), (std::set<std::string>{"c.a", "c.b", "c.main", "c.on"}));
  // A switch to the value the draft has does nothing; one whose needs are met applies at once.
  screen.stage(main, true);
  EXPECT_FALSE(screen.pendingChange());
  screen.stage(screen.snapshot()->plugins[3], false);
  EXPECT_FALSE(screen.pendingChange());
  const auto request = screen.beginSave();
  // The request holds the difference between the draft and the saved state, not the whole set:
  // three to enable, one to disable.
  EXPECT_EQ(request, (IDEPluginChangeRequest{"r7", {"c.a", "c.b", "c.main"}, {"c.on"}}));
  EXPECT_FALSE(screen.beginSave());
  screen.failSave("stale revision");
  EXPECT_EQ(screen.errorMessage(), "stale revision");
  EXPECT_TRUE(screen.canSave());  // the draft is kept
  // The direct dependents, by name ignoring case.
  EXPECT_EQ(screen.directDependentIDs("c.b"), Strings{"c.main"});
}

TEST(IDEPluginsScreen, DisablingWithEightDependentsNamesSixAndCountsTheRest) {
  std::vector<IDEPlugin> plugins{plugin("core", "Core", true)};
  // Builds a chain: "dep1" needs "core", "dep2" needs "dep1", and so on to "dep8". Just the first
  // depends on "core" directly, so the count of nine is reached by following the chain to its end.
  for (int i = 1; i <= 8; ++i)
    plugins.push_back(plugin("dep" + std::to_string(i), "Dep " + std::to_string(i), true,
                             {i == 1 ? std::string("core") : "dep" + std::to_string(i - 1)}));
  IDEPluginsScreenModel screen("pc");
  screen.finishLoad(catalog(plugins));
  screen.stage(screen.snapshot()->plugins[0], false);
  ASSERT_TRUE(screen.pendingChange());
  EXPECT_EQ(screen.dependencyAlertTitle(), "Disable Dependent Plugins?");
  EXPECT_EQ(screen.dependencyConfirmationTitle(), "Disable 9 Plugins");
  // Eight dependents are affected; six are named and the other two are counted.
  EXPECT_EQ(screen.dependencyAlertMessage(),
            "Disabling \u201CCore\u201D also disables \u201CDep 1\u201D, \u201CDep 2\u201D, \u201CDep 3\u201D, "
            "\u201CDep 4\u201D, \u201CDep 5\u201D, \u201CDep 6\u201D, and 2 more because they depend on it.");
  screen.confirmPendingChange();
  EXPECT_TRUE(screen.draftEnabledPluginIDs().empty());
  // Flipping them all back: the draft equals the saved set again.
  screen.stage(screen.snapshot()->plugins[8], true);
  screen.confirmPendingChange();
  // Whether there is something to save follows from comparing the sets and not from having touched
  // a switch.
  EXPECT_FALSE(screen.canSave());
}

TEST(IDEPluginsScreen, FilterAndSearch) {
  auto on = plugin("org.git", "Git", true);
  on.vendor = "JetBrains";
  auto off = plugin("org.yaml", "YAML", false);
  off.description = "Structured DATA";
  // The version contains the word searched for below, so the plug-in would be listed if versions
  // were searched.
  off.version = "jetbrains-1";
  IDEPluginsScreenModel screen("pc");
  screen.finishLoad(catalog({on, off}));
  const auto ids = [&] { return screen.visiblePluginIDs(); };
  screen.setSearchText("JETBRAINS");
  EXPECT_EQ(ids(), Strings{"org.git"});  // the vendor, never the version
  screen.setSearchText("data");
  EXPECT_EQ(ids(), Strings{"org.yaml"});
  EXPECT_EQ(screen.selectedPluginID(), "org.yaml");  // the selection follows the visible list
  screen.setSearchText("   ");
  EXPECT_EQ(ids(), (Strings{"org.git", "org.yaml"}));
  // The filter reads the saved state: a plug-in switched off in the draft stays listed.
  screen.setListFilter(IDEPluginListFilter::enabled);
  screen.stage(screen.snapshot()->plugins[0], false);
  EXPECT_EQ(ids(), Strings{"org.git"});
  screen.setListFilter(IDEPluginListFilter::disabled);
  // The first plug-in is off in the draft but saved as enabled, so the disabled filter does not
  // list it and the search finds nothing.
  screen.setSearchText("  git ");
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(screen.selectedPlugin(), nullptr);
  // The title depends on the search text: with one, no plug-in matches; without one, the filter
  // itself is empty, as checked at the end.
  EXPECT_EQ(screen.emptyListTexts().first, "No matching plugins");
  screen.setSearchText("");
  screen.setListFilter(IDEPluginListFilter::enabled);
  screen.finishLoad(catalog({}));
  EXPECT_EQ(screen.countText(), "0 available");
  EXPECT_EQ(screen.emptyListTexts().first, "No plugins in this filter");
}

TEST(IDEPluginRows, InitialsMetadataAndRelationshipLines) {
  // Takes the first letter of the first two words and falls back to "P" for a blank name. Capitals
  // follow the full Unicode rules, so "ß" becomes "SS" and "ß x" gives three letters. A combining
  // accent stays with its letter, and the wide space U+3000 separates words.
  const std::vector<std::pair<std::string, std::string>> initials = {
      {"Git", "G"},           {"docker compose support", "DC"}, {"  ", "P"},           {"", "P"},
      {"straße über", "SÜ"}, {"ß x", "SSX"}, {"e\u0301cole  x", "E\u0301X"},  {"a\u3000b c", "AB"},
  };
  for (const auto& [name, expected] : initials) EXPECT_EQ(pluginInitials(name), expected) << name;
  EXPECT_EQ(pluginFallbackColors(IDEPluginSource::user)[0], (PluginTileColor{0.84, 0.39, 0.16}));
  EXPECT_EQ(pluginFallbackColors(IDEPluginSource::bundled)[1], (PluginTileColor{0.04, 0.25, 0.46}));

  auto p = plugin("x", "X", true);
  EXPECT_EQ(pluginMetadataLine(p), std::nullopt);
  EXPECT_EQ(pluginRowDetailParts(p), Strings{"Bundled"});
  p.version = "";
  EXPECT_EQ(pluginMetadataLine(p), "Version");
  EXPECT_EQ(pluginRowDetailParts(p), Strings{"Bundled"});
  p.version = "1.2";
  // A blank vendor is left out together with its separator.
  p.vendor = "  ";
  EXPECT_EQ(pluginMetadataLine(p), "Version 1.2");
  p.vendor = "Acme";
  EXPECT_EQ(pluginMetadataLine(p), "Version 1.2 \u00B7 Acme");

  // The map points at the local plug-in, which is marked as enabled. The result still follows the
  // set passed as the last argument: not in the set reads "Disabled", in it gives no note. An id
  // missing from the map is shown as it is.
  const std::map<std::string, const IDEPlugin*> byID{{"x", &p}};
  EXPECT_EQ(pluginRelationshipLine("ide.core", byID, {}), (std::pair<std::string, std::optional<std::string>>{
                                                              "ide.core", "Provided by IDE"}));
  EXPECT_EQ(pluginRelationshipLine("x", byID, {}).second, "Disabled");
  EXPECT_EQ(pluginRelationshipLine("x", byID, {"x"}).second, std::nullopt);
  EXPECT_EQ(pluginWarningsTitle(2), "Some plugin metadata could not be read (2)");

  EngineCallError failed = EngineCommandError{EngineCommandError::NonZeroExit{2, "  revision changed\n"}};
  EXPECT_EQ(pluginErrorMessage(failed), "revision changed");
  // When the engine leaves just whitespace, the message falls back to its exit status, so the user
  // never sees an empty error.
  failed = EngineCommandError{EngineCommandError::NonZeroExit{2, " \n"}};
  EXPECT_EQ(pluginErrorMessage(failed), "The engine exited with status 2.");
}

ApplicationAgentsGuidanceItem item(std::string id, std::string category, bool canToggle = true,
                                   ApplicationAgentsGuidanceItemState state = ApplicationAgentsGuidanceItemState::enabled,
                                   bool enabled = true) {
  ApplicationAgentsGuidanceItem i;
  // Copied and not moved, because the title and the content below are built from the same id.
  i.id = id;
  i.title = "Title " + id;
  i.category = std::move(category);
  i.content = "Rule " + id;
  i.canToggle = canToggle;
  i.state = state;
  i.enabled = enabled;
  return i;
}

TEST(ProjectAIGuidancePresentation, GroupsSelectionAndSelectableApplication) {
  // Categories are trimmed and compared with case, and groups follow their first appearance. "a"
  // and "c" share "B", while "f" has its own "b". A blank category goes to "General", which joins
  // "d", "e" and "g".
  const auto groups = ProjectAIGuidancePresentation::groups(
      {item("a", "B"), item("b", " A "), item("c", "B"), item("d", ""), item("e", "General"), item("f", "b"),
       item("g", " \t")});
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].category, "B");
  EXPECT_EQ(groups[0].items.size(), 2u);
  EXPECT_EQ(groups[1].category, "A");
  EXPECT_EQ(groups[2].category, "General");
  EXPECT_EQ(groups[2].items.size(), 3u);
  EXPECT_EQ(groups[3].category, "b");
  EXPECT_TRUE(ProjectAIGuidancePresentation::groups({}).empty());

  const std::vector<ApplicationAgentsGuidanceItem> items{item("a", ""), item("b", "")};
  EXPECT_EQ(ProjectAIGuidancePresentation::resolvedSelection("b", items), "b");
  // A selection that is gone, or was never made, falls back to the first item; an empty list has
  // none.
  EXPECT_EQ(ProjectAIGuidancePresentation::resolvedSelection("gone", items), "a");
  EXPECT_EQ(ProjectAIGuidancePresentation::resolvedSelection(std::nullopt, items), "a");
  EXPECT_EQ(ProjectAIGuidancePresentation::resolvedSelection("a", {}), std::nullopt);

  // The entry also lists an empty name, so a blank choice must be refused on its own account and
  // not matched with it after trimming.
  const auto entry = testing::ide("pc", "/p", "Server", {"Server", ""});
  EXPECT_TRUE(ProjectAIGuidancePresentation::hasSelectableApplication("  Server\n", entry));
  EXPECT_FALSE(ProjectAIGuidancePresentation::hasSelectableApplication("server", entry));
  EXPECT_FALSE(ProjectAIGuidancePresentation::hasSelectableApplication("  ", entry));
  const auto& owned = ProjectAIGuidancePresentation::runtimeOwnedItemIDs();
  EXPECT_TRUE(owned.contains("build-accelerator"));
  // These ids are compared exactly, without trimming or ignoring case.
  EXPECT_FALSE(owned.contains("Build-Accelerator"));
  EXPECT_FALSE(owned.contains(" build-accelerator"));
}

TEST(ProjectAIGuidanceItems, SwitchTextsDetailAndFileActions) {
  using S = ApplicationAgentsGuidanceItemState;
  namespace T = ProjectAIGuidanceItemTexts;
  // The item says it can be toggled, yet its id is owned by another screen. That rule wins, and
  // the hint says where to change it.
  const auto accelerator = item("build-accelerator", "Build", true);
  EXPECT_TRUE(T::isToggleDisabled(accelerator, false));
  EXPECT_EQ(T::toggleAccessibilityHint(accelerator, false, false), "Build Accelerator is managed in Performance.");
  const auto readOnly = item("ro", "", false);
  EXPECT_TRUE(T::isToggleDisabled(readOnly, false));
  EXPECT_EQ(T::toggleAccessibilityHint(readOnly, false, false), "This guidance is read-only.");
  const auto open = item("x", "");
  EXPECT_FALSE(T::isToggleDisabled(open, false));
  EXPECT_TRUE(T::isToggleDisabled(open, true));
  EXPECT_EQ(T::toggleAccessibilityHint(open, false, false), "Disable this guidance");
  // The first flag says that some update is running, the second that it is this item's own, which
  // gets the more specific hint.
  EXPECT_EQ(T::toggleAccessibilityHint(open, true, false), "Another guidance update is in progress");
  EXPECT_EQ(T::toggleAccessibilityHint(open, true, true), "Update in progress");
  EXPECT_EQ(T::toggleAccessibilityValue(open, true), "Enabled, updating");
  // For an item missing from the file, the enabled value is the default that applies, and the
  // texts say so. An item that is in the file as disabled gets no such note.
  EXPECT_EQ(T::toggleAccessibilityValue(item("m", "", true, S::missing, true), false), "Enabled by default");
  EXPECT_EQ(T::toggleAccessibilityValue(item("m", "", true, S::missing, false), false), "Disabled by default");
  EXPECT_TRUE(T::defaultStateNote(item("m", "", true, S::missing, true))->starts_with("Enabled by default."));
  EXPECT_FALSE(T::defaultStateNote(item("d", "", true, S::disabled, false)));

  auto blank = item("b", "");
  blank.summary = " \n";
  blank.content = "  ";
  EXPECT_EQ(T::selectionAccessibilityLabel(blank), "Title b");
  EXPECT_EQ(T::contentText(blank), "No guidance text available.");
  blank.summary = " Short ";
  EXPECT_EQ(T::selectionAccessibilityLabel(blank), "Title b, Short");

  ProjectAIGuidanceCopyFeedback feedback;
  // Each copy returns a token, and the later reset works just for the latest one. Otherwise the
  // timer of the first copy would end the feedback of the second too early.
  const int first = feedback.copied();
  const int second = feedback.copied();
  feedback.resetElapsed(first);  // overtaken by the second copy
  EXPECT_TRUE(feedback.isCopied());
  feedback.resetElapsed(second);
  EXPECT_FALSE(feedback.isCopied());

  ApplicationAgentsGuidanceCatalogReport report;
  report.agentsPath = "/p/AGENTS.md";
  // Revealing needs the file to exist, while copying the path just needs a usable path.
  EXPECT_EQ(ProjectAIGuidanceFileActionsState::resolve(report),
            (ProjectAIGuidanceFileActionsState{false, true, "AGENTS.md will be available after guidance is applied"}));
  report.fileExists = true;
  EXPECT_TRUE(ProjectAIGuidanceFileActionsState::resolve(report).revealEnabled);
  // A relative, blank or empty path turns both actions off, although the report still says that
  // the file exists.
  for (const char* path : {"AGENTS.md", "  ", ""}) {
    report.agentsPath = path;
    const auto state = ProjectAIGuidanceFileActionsState::resolve(report);
    EXPECT_FALSE(state.revealEnabled || state.copyEnabled) << path;
  }
  // The list takes 36 percent of the width: 900 gives 324 and 1000 gives 360. For 500 that would
  // be 180, so the minimum of 260 applies.
  EXPECT_EQ(projectAIGuidanceListWidth(500), 260);
  EXPECT_EQ(projectAIGuidanceListWidth(900), 324);
  EXPECT_EQ(projectAIGuidanceListWidth(1000), 360);
}

TEST(ProjectAIGuidancePage, LoadAndOneChangeAtATime) {
  const auto entry = testing::ide("pc", "/p", "Server", {"Server"});
  ProjectAIGuidancePageModel page(entry, " Server ");
  // Combines the entry, the trimmed application and whether it can be selected, so a change in one
  // of them gives a new identity.
  EXPECT_EQ(page.requestIdentity(), "pc|Server|true");
  EXPECT_EQ(ProjectAIGuidancePageModel(entry, "Tests").requestIdentity(), "pc|Tests|false");

  ApplicationAgentsGuidanceCatalogReport catalog;
  catalog.items = {item("a", ""), item("b", ""), item("build-accelerator", "")};
  page.apply(catalog);
  EXPECT_EQ(page.selectedItemID(), "a");
  EXPECT_TRUE(page.showsFileActions());
  page.select("b");

  // Runtime-owned, read-only, and a second change while one runs: refused.
  EXPECT_FALSE(page.requestToggle(catalog.items[2]));
  EXPECT_FALSE(page.requestToggle(item("ro", "", false)));
  // An accepted request closes the gate for all items until endToggle is called with the same id.
  ASSERT_TRUE(page.requestToggle(catalog.items[1]));
  EXPECT_FALSE(page.requestToggle(catalog.items[0]));
  auto changed = catalog;
  changed.changed = true;
  changed.items.erase(changed.items.begin() + 1);  // the selected item went away
  // Stores the new catalog and the notice but leaves the gate closed. The selected item is gone
  // from this catalog, so the selection moves to the first one.
  page.finishToggle(catalog.items[1], false, changed);
  EXPECT_EQ(page.mutationNoticeMessage(), "Title b was disabled in AGENTS.md.");
  EXPECT_EQ(page.selectedItemID(), "a");
  page.endToggle("other");  // another change's end never frees this gate
  EXPECT_TRUE(page.isMutationPending());
  page.endToggle("b");
  EXPECT_FALSE(page.isMutationPending());

  ASSERT_TRUE(page.requestToggle(catalog.items[0]));
  // A new request clears the notice of the one before.
  EXPECT_FALSE(page.mutationNoticeMessage());
  page.finishToggle(catalog.items[0], true, catalog);
  // This report is not marked as changed, so the notice says that the file already matched and
  // claims no write.
  EXPECT_EQ(page.mutationNoticeMessage(), "AGENTS.md already matched this setting.");
  page.endToggle("a");

  // A dry run whose re-read fails keeps the previous catalog and still says nothing was written.
  ASSERT_TRUE(page.requestToggle(catalog.items[0]));
  page.finishDryRun(std::nullopt);
  EXPECT_EQ(page.mutationNoticeMessage(), "Dry Run is on. No changes were written to AGENTS.md.");
  EXPECT_EQ(page.loadedCatalog()->items.size(), 3u);
  page.endToggle("a");
  ASSERT_TRUE(page.requestToggle(catalog.items[0]));
  page.failToggle("denied");
  // A failure does not open the gate either, so endToggle has to follow each outcome. The error
  // outlives it, and the next load clears it.
  page.endToggle("a");
  EXPECT_EQ(page.mutationErrorMessage(), "denied");
  page.beginLoad();  // a load clears both banners
  EXPECT_FALSE(page.mutationErrorMessage());
  // While a load runs, no item is offered, although one was selected before.
  EXPECT_EQ(page.selectedItem(), nullptr);
  page.apply({});
  EXPECT_EQ(page.selectedItemID(), std::nullopt);
}

}  // namespace
}  // namespace velmora::mac
