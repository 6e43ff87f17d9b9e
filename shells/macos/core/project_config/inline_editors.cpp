/*
 * Turns typed text and menu choices into values for the caller to send, and derives what the theme
 * switch shows. The port and company editors hand their scope and confirmed value to the draft on
 * each use, and a commit leaves the confirmed value alone. That value changes only through
 * setInputs or setEntry, which the caller must use to report the outcome.
 */
#include "project_config/inline_editors.hpp"

#include "ide_config/scope_keys.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
std::string trimmedCopy(std::string_view text) { return std::string(text::trim(text)); }
}  // namespace

void IDEApplicationPortEditorModel::setPortText(const std::string& text) {
  draft_.update(text, scope_, confirmedText());
  // Typing can only remove a warning; commitDraft is what raises one.
  if (validationMessage_ && IDEApplicationPort::parse(draftPort())) validationMessage_.reset();
}

std::optional<std::uint16_t> IDEApplicationPortEditorModel::commitDraft() {
  if (!isEnabled_) {
    // A disabled field drops its draft, unless it is disabled during a save, when the draft is
    // left alone.
    if (!isSaving_) restoreConfirmedPort();
    return std::nullopt;
  }
  if (isSaving_) return std::nullopt;
  const auto parsed = IDEApplicationPort::parse(draftPort());
  // Invalid text returns before takeCommit, so the draft stays in the field to be corrected.
  if (!parsed) {
    validationMessage_ = "Enter a port from 1 to 65535.";
    return std::nullopt;
  }
  validationMessage_.reset();
  const auto committed = draft_.takeCommit(scope_, confirmedText(), [](const std::string& v) { return v; });
  // The numbers are compared as well, so text that differs from the confirmed text but parses to
  // the same port sends nothing.
  if (committed && *parsed != confirmedPort_) return parsed;
  return std::nullopt;
}

void IDEApplicationPortEditorModel::restoreConfirmedPort() {
  draft_.cancel();
  validationMessage_.reset();
}

// Both changes are worked out before the fields are overwritten. The end of a save counts even if
// the port is unchanged: with 8080 still confirmed, an unfocused field goes back to 8080. A
// focused field keeps what is being typed.
void IDEApplicationPortEditorModel::setInputs(std::uint16_t confirmedPort, bool isEnabled, bool isSaving,
                                              bool focused) {
  const bool portChanged = confirmedPort != confirmedPort_;
  const bool savingEnded = isSaving_ && !isSaving;
  confirmedPort_ = confirmedPort;
  isEnabled_ = isEnabled;
  isSaving_ = isSaving;
  if ((portChanged || savingEnded) && !focused) restoreConfirmedPort();
}

void IDEProjectCompanyNameEditorModel::setEntry(std::string projectID, const std::optional<std::string>& companyName) {
  scope_ = std::move(projectID);
  // A missing and a blank name both become empty, and trimming here matches the trimming in
  // commitOtherCompany.
  currentName_ = companyName ? trimmedCopy(*companyName) : std::string();
}

bool IDEProjectCompanyNameEditorModel::showsOtherField() const {
  return isEditingOther() || selection().kind == TelegramInsuranceCompanySelection::Kind::other;
}

std::string IDEProjectCompanyNameEditorModel::menuTitle() const {
  using K = TelegramInsuranceCompanySelection::Kind;
  // Tested before the selection, because the current name may still be a preset while the "Other"
  // field is open.
  if (isEditingOther()) return "Other";
  const auto s = selection();
  switch (s.kind) {
    case K::unselected:
      return "Select company";
    case K::other:
      return "Other";
    case K::preset:
      if (auto p = TelegramInsuranceCompanyCatalog::preset(s.presetID)) return p->displayName;
      return "Select company";
  }
  return "Select company";
}

IDEProjectCompanyNameEditorModel::MenuIcon IDEProjectCompanyNameEditorModel::menuIcon() const {
  using K = TelegramInsuranceCompanySelection::Kind;
  const auto s = selection();
  if (isEditingOther() || s.kind == K::other) return MenuIcon::pencil;
  if (s.kind == K::preset && TelegramInsuranceCompanyCatalog::preset(s.presetID)) return MenuIcon::sticker;
  return MenuIcon::none;
}

std::string IDEProjectCompanyNameEditorModel::menuStickerName() const {
  const auto s = selection();
  if (auto p = TelegramInsuranceCompanyCatalog::preset(s.presetID)) return p->stickerAssetName;
  return {};
}

void IDEProjectCompanyNameEditorModel::selectOther() {
  const bool custom = selection().kind == TelegramInsuranceCompanySelection::Kind::other;
  // A preset's name isn't copied into the field; only a custom name is offered for editing.
  draft_.begin(scope_, currentName_, custom ? currentName_ : std::string());
}

// An unknown id leaves an open draft untouched. For a known one the draft is cancelled, but the
// current name waits for setEntry.
std::optional<std::string> IDEProjectCompanyNameEditorModel::selectPreset(const std::string& presetID) {
  const auto p = TelegramInsuranceCompanyCatalog::preset(presetID);
  if (!p) return std::nullopt;
  draft_.cancel();
  return p->displayName;
}

std::optional<std::string> IDEProjectCompanyNameEditorModel::commitOtherCompany() {
  return draft_.takeCommit(scope_, currentName_, [](const std::string& v) { return trimmedCopy(v); });
}

// Availability is settled first since the later fields depend on it; a missing state counts as
// unavailable. Updating outranks availability in the accessibility value, and "Unavailable" hides
// the on or off setting. In the help text a non-blank message comes before everything else, even
// during an update.
MinimalUIThemeSwitchPresentation MinimalUIThemeSwitchPresentation::resolve(
    const std::string& displayName, bool isEnabled, const std::optional<MinimalUIThemeState>& state, bool isUpdating,
    const std::optional<std::string>& message, bool isInteractive) {
  MinimalUIThemeSwitchPresentation p;
  p.isAvailable = state && state->supportsConfiguration && state->inspectionAvailable;
  p.showsIndicator = isUpdating;
  p.isSwitchEnabled = !isUpdating && isInteractive && p.isAvailable;
  p.accessibilityValue = isUpdating ? "Updating" : p.isAvailable ? (isEnabled ? "On" : "Off") : "Unavailable";
  const auto trimmedMessage = message ? trimmedCopy(*message) : std::string();
  if (!trimmedMessage.empty())
    p.helpText = trimmedMessage;
  else if (isUpdating)
    p.helpText = "Updating Minimal UI Theme and Web Resources for " + displayName + "\u2026";
  else if (!p.isAvailable)
    p.helpText = "Minimal UI Theme is unavailable for this PolicyCenter project.";
  else
    p.helpText = "Use the compact local PolicyCenter interface for " + displayName + ".";
  return p;
}

}  // namespace velmora::mac
