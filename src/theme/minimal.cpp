#include "theme/minimal.hpp"

namespace velmora::theme::minimal {

Result<MinimalUiThemeState> inspect_minimal_ui_theme_state(const std::filesystem::path&) {
  return VelmoraError::message("Minimal UI Theme inspection is not available in this build");
}

}  // namespace velmora::theme::minimal
