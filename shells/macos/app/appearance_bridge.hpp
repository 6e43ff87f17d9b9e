#pragma once
// The user's appearance choice for the whole application. Qt 6.4 cannot ask the platform for a
// light or dark scheme, so the application's palette stands in for the named appearance: the
// system's own palette for `system`, a light or a dark palette otherwise. Setting the palette the
// application already has changes nothing.

#include <QPalette>
#include <optional>

#include "preferences/appearance_preferences.hpp"

namespace velmora::mac {

enum class ColorScheme { light, dark };

class ApplicationAppearanceBridge {
 public:
  // Call once the application exists: remembers the system's palette for `system`.
  static void apply(ApplicationAppearanceMode mode, std::optional<ColorScheme> proofColorScheme = std::nullopt);
  // The appearance the application has now; none while it follows the system.
  static std::optional<ColorScheme> current();
  static QPalette palette(ColorScheme scheme);
};

}  // namespace velmora::mac
