#pragma once
// The inline editors of a project's configuration area, without a toolkit: the Application port
// field, the company name menu with its "Other" field, and the Minimal UI Theme switch. Each holds
// only the user's draft; a commit answers the value to hand to the store, or nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "ide_config/scoped_value_draft.hpp"
#include "remote_control/telegram_insurance_company_catalog.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

// The port field. `scope` is the project id and the Application joined by NUL.
class IDEApplicationPortEditorModel {
 public:
  IDEApplicationPortEditorModel(std::string scope, std::uint16_t confirmedPort)
      : scope_(std::move(scope)), confirmedPort_(confirmedPort) {}

  std::string confirmedText() const { return std::to_string(confirmedPort_); }
  // What the field shows.
  std::string draftPort() const { return draft_.value(scope_, confirmedText()); }
  const std::optional<std::string>& validationMessage() const { return validationMessage_; }
  std::uint16_t confirmedPort() const { return confirmedPort_; }
  bool isEnabled() const { return isEnabled_; }
  bool isSaving() const { return isSaving_; }
  bool isFieldEnabled() const { return isEnabled_ && !isSaving_; }

  // Typing: the draft begins from the confirmed text; a shown warning goes once the text is valid.
  void setPortText(const std::string& text);
  // Return, focus loss, or the editor going away while focused: the port to send, if any.
  std::optional<std::uint16_t> commitDraft();
  void restoreConfirmedPort();
  // The page's inputs; `focused` is whether the field has focus now.
  void setInputs(std::uint16_t confirmedPort, bool isEnabled, bool isSaving, bool focused);

 private:
  std::string scope_;
  std::uint16_t confirmedPort_;
  bool isEnabled_ = true;
  bool isSaving_ = false;
  ScopedValueDraft<std::string, std::string> draft_;
  std::optional<std::string> validationMessage_;
};

// The company menu and its "Other" field, for one project.
class IDEProjectCompanyNameEditorModel {
 public:
  enum class MenuIcon { none, pencil, sticker };

  IDEProjectCompanyNameEditorModel(std::string projectID, const std::optional<std::string>& companyName) {
    setEntry(std::move(projectID), companyName);
  }
  // A refreshed entry; a draft begun against another name is no longer shown.
  void setEntry(std::string projectID, const std::optional<std::string>& companyName);

  const std::string& currentName() const { return currentName_; }
  TelegramInsuranceCompanySelection selection() const {
    return TelegramInsuranceCompanyCatalog::selection(currentName_);
  }
  bool isEditingOther() const { return draft_.isEditing(scope_, currentName_); }
  bool showsOtherField() const;
  std::string companyText() const { return draft_.value(scope_, currentName_); }
  void setCompanyText(const std::string& text) { draft_.update(text, scope_, currentName_); }
  std::string menuTitle() const;
  MenuIcon menuIcon() const;
  // The sticker's resource name, for `MenuIcon::sticker`.
  std::string menuStickerName() const;

  // "Other": shows the field (empty unless the name is already a custom one).
  void selectOther();
  // A preset: the name to send; nothing for an unknown id.
  std::optional<std::string> selectPreset(const std::string& presetID);
  // Return, focus loss or the editor going away: the trimmed name to send, if it changed.
  std::optional<std::string> commitOtherCompany();

 private:
  std::string scope_;
  std::string currentName_;
  ScopedValueDraft<std::string, std::string> draft_;
};

// The Minimal UI Theme switch's face for its inputs.
struct MinimalUIThemeSwitchPresentation {
  bool showsIndicator = false;
  bool isSwitchEnabled = false;
  bool isAvailable = false;
  std::string accessibilityValue;
  std::string helpText;
  bool operator==(const MinimalUIThemeSwitchPresentation&) const = default;

  static MinimalUIThemeSwitchPresentation resolve(const std::string& displayName, bool isEnabled,
                                                  const std::optional<MinimalUIThemeState>& state, bool isUpdating,
                                                  const std::optional<std::string>& message, bool isInteractive);
  // Whether flipping the switch to `value` is passed on (shown `isEnabled` given).
  bool acceptsWrite(bool value, bool isEnabled) const { return isSwitchEnabled && value != isEnabled; }
};

}  // namespace velmora::mac
