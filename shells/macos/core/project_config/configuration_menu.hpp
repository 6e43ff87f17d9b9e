#pragma once
// The Application and environment pickers of a project's configuration area: the description of
// the pop-up control, the coordinator that brings a native pop-up button to it (rebuilding the
// menu only when its content changes, so an open menu survives refreshes that change nothing),
// the user's choice, and the width the control asks for. The button is a plain value here; the
// view applies it to the toolkit's control.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::mac {

// Width of a text in the control's font, in points (not rounded).
using ConfigurationMenuTextMeasure = std::function<double(const std::string&)>;

struct IDEConfigurationMenu {
  std::string title;  // shown when the selected value is not an option; the accessibility value
  std::vector<std::string> options;
  std::string selectedValue;
  bool isEnabled = false;
  std::string accessibilityLabel;
  std::function<void(const std::string&)> selectValue;

  // The larger of the widest text (title and options, each rounded up) plus 38, and 88.
  static double preferredControlWidth(const std::vector<std::string>& options, const std::string& title,
                                      const ConfigurationMenuTextMeasure& measure);
};

struct ConfigurationMenuItem {
  std::string title;
  std::optional<std::string> representedObject;  // the option; none for the placeholder
  bool isEnabled = false;
  bool operator==(const ConfigurationMenuItem&) const = default;
};

// What the native pop-up button shows.
struct ConfigurationMenuButton {
  std::vector<ConfigurationMenuItem> items;
  std::optional<std::size_t> selectedIndex;
  bool isEnabled = false;
  std::string toolTip;
  std::string accessibilityLabel;
  std::string accessibilityHelp;
  std::string accessibilityValue;
  double preferredControlWidth = 88;
};

// What one update did, for the view to mirror.
struct ConfigurationMenuUpdate {
  bool rebuiltMenu = false;      // cancel tracking, then replace the items
  bool widthChanged = false;     // invalidate the intrinsic size
  bool valueChanged = false;     // post the accessibility value-changed notification
};

class IDEConfigurationMenuCoordinator {
 public:
  explicit IDEConfigurationMenuCoordinator(std::function<void(const std::string&)> selectValue)
      : selectValue_(std::move(selectValue)) {}

  ConfigurationMenuUpdate update(const IDEConfigurationMenu& description, ConfigurationMenuButton& button,
                                 const ConfigurationMenuTextMeasure& measure);
  // The user chose the item at `index` (the button already shows it). True when the choice was
  // forwarded to `selectValue`.
  bool selectMenuItem(ConfigurationMenuButton& button, std::optional<std::size_t> index);

  const std::string& selectedValue() const { return selectedValue_; }
  bool isSynchronizing() const { return isSynchronizing_; }

 private:
  std::function<void(const std::string&)> selectValue_;
  std::vector<std::string> renderedOptions_;
  std::optional<std::string> renderedPresentationTitle_;
  std::optional<std::string> renderedAccessibilityValue_;
  std::set<std::string> availableValues_;
  std::string selectedValue_;
  bool isSynchronizing_ = false;
  bool isHandlingSelection_ = false;
};

// The two pickers' descriptions; none when there is no option (the view shows the "No …" text).
struct IDEConfigurationPickerTexts {
  std::string placeholder;         // "Select Application" / "Select env"
  std::string accessibilityLabel;  // "Application" / "Environment"
  std::string emptyText;           // "No Applications" / "No env"
  std::string emptyHelp;           // "No Applications discovered" / "No environments discovered"
  int emptyWidth = 0;              // 130 / 72
};
IDEConfigurationPickerTexts applicationPickerTexts();
IDEConfigurationPickerTexts environmentPickerTexts();
std::optional<IDEConfigurationMenu> configurationPickerMenu(const IDEConfigurationPickerTexts& texts,
                                                            const std::vector<std::string>& options,
                                                            const std::string& selected, bool isEnabled,
                                                            std::function<void(const std::string&)> select);

}  // namespace velmora::mac
