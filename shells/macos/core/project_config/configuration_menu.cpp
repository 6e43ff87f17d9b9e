/*
 * Brings a plain button value in line with a menu description and passes the user's choice on.
 * Each update stores the callback, the selected value and the permitted values, and selectMenuItem
 * checks a choice against them, so nothing is forwarded before the first update. Two flags keep
 * selections out while an update or another selection is in progress.
 */
#include "project_config/configuration_menu.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora::mac {

double IDEConfigurationMenu::preferredControlWidth(const std::vector<std::string>& options, const std::string& title,
                                                   const ConfigurationMenuTextMeasure& measure) {
  double widest = std::ceil(measure(title));
  for (const auto& option : options) widest = std::max(widest, std::ceil(measure(option)));
  // A widest text of 60.2 points rounds up to 61 and gives 99; one of 40 gives 78, which is raised
  // to 88.
  return std::max(widest + 38, 88.0);
}

ConfigurationMenuUpdate IDEConfigurationMenuCoordinator::update(const IDEConfigurationMenu& d,
                                                                ConfigurationMenuButton& button,
                                                                const ConfigurationMenuTextMeasure& measure) {
  ConfigurationMenuUpdate effects;
  selectValue_ = d.selectValue;
  selectedValue_ = d.selectedValue;
  availableValues_ = std::set<std::string>(d.options.begin(), d.options.end());
  isSynchronizing_ = true;

  const bool listed = std::find(d.options.begin(), d.options.end(), d.selectedValue) != d.options.end();
  // A selected value that isn't among the options gets a leading placeholder item, so three
  // options then make four items.
  const std::optional<std::string> presentationTitle = listed ? std::nullopt : std::optional(d.title);
  const std::size_t expectedCount = d.options.size() + (presentationTitle ? 1 : 0);
  // The count test forces a rebuild when the button's items no longer match the remembered
  // content, as with a fresh, empty button.
  if (!(renderedOptions_ == d.options && renderedPresentationTitle_ == presentationTitle &&
        button.items.size() == expectedCount)) {
    button.items.clear();
    if (presentationTitle) button.items.push_back({*presentationTitle, std::nullopt, false});
    for (const auto& option : d.options) button.items.push_back({option, option, false});
    renderedOptions_ = d.options;
    renderedPresentationTitle_ = presentationTitle;
    effects.rebuiltMenu = true;
  }

  const bool usable = !d.options.empty() && d.isEnabled;
  // The placeholder has no represented object and stays disabled even when the menu is usable.
  for (auto& item : button.items) item.isEnabled = item.representedObject.has_value() && usable;

  std::vector<std::size_t> optionItems;
  for (std::size_t i = 0; i < button.items.size(); ++i)
    if (button.items[i].representedObject) optionItems.push_back(i);
  button.selectedIndex.reset();
  const auto found = std::find(d.options.begin(), d.options.end(), d.selectedValue);
  const auto position = static_cast<std::size_t>(found - d.options.begin());
  // With duplicate options the first match is selected. An unlisted value selects the placeholder
  // instead.
  if (found != d.options.end() && position < optionItems.size()) {
    button.selectedIndex = optionItems[position];
  } else {
    for (std::size_t i = 0; i < button.items.size(); ++i)
      if (!button.items[i].representedObject) {
        button.selectedIndex = i;
        break;
      }
  }

  button.isEnabled = usable;
  button.toolTip = d.accessibilityLabel;
  button.accessibilityLabel = d.accessibilityLabel;
  button.accessibilityHelp = d.accessibilityLabel;
  button.accessibilityValue = d.title;

  const double width = IDEConfigurationMenu::preferredControlWidth(d.options, d.title, measure);
  if (width != button.preferredControlWidth) {
    button.preferredControlWidth = width;
    effects.widthChanged = true;
  }

  const auto previous = std::exchange(renderedAccessibilityValue_, d.title);
  // The first update has no previous title and reports no change. A user's choice doesn't touch
  // the remembered title, so the next update carrying the new title reports it.
  effects.valueChanged = previous && *previous != d.title;
  isSynchronizing_ = false;
  return effects;
}

bool IDEConfigurationMenuCoordinator::selectMenuItem(ConfigurationMenuButton& button,
                                                     std::optional<std::size_t> index) {
  if (isSynchronizing_ || isHandlingSelection_ || !button.isEnabled) return false;
  if (!index || *index >= button.items.size()) return false;
  const auto& value = button.items[*index].representedObject;
  if (!value) return false;
  // Refuses a value that the latest description no longer offers, and a repeat of the current one.
  if (!availableValues_.contains(*value) || *value == selectedValue_) return false;
  isHandlingSelection_ = true;
  // Taken over before the callback runs; the next update overwrites it with the description's
  // value, whether or not the choice was accepted.
  selectedValue_ = *value;
  button.accessibilityValue = *value;
  // Copied because `value` refers into the button's items, which an update run from the callback
  // could clear.
  const auto chosen = *value;
  if (selectValue_) selectValue_(chosen);
  isHandlingSelection_ = false;
  return true;
}

IDEConfigurationPickerTexts applicationPickerTexts() {
  return {"Select Application", "Application", "No Applications", "No Applications discovered", 130};
}

IDEConfigurationPickerTexts environmentPickerTexts() {
  return {"Select env", "Environment", "No env", "No environments discovered", 72};
}

std::optional<IDEConfigurationMenu> configurationPickerMenu(const IDEConfigurationPickerTexts& texts,
                                                            const std::vector<std::string>& options,
                                                            const std::string& selected, bool isEnabled,
                                                            std::function<void(const std::string&)> select) {
  if (options.empty()) return std::nullopt;
  // An empty selection shows the placeholder text as title. A non-empty one that isn't an option
  // is still shown by its own name.
  return IDEConfigurationMenu{selected.empty() ? texts.placeholder : selected, options, selected, isEnabled,
                              texts.accessibilityLabel, std::move(select)};
}

}  // namespace velmora::mac
