// The Studio settings documents a project's Studio configuration holds: other.xml and
// log-categories.xml rendered with and without Power Save Mode and a requested category, and the
// category entry texts they carry. A render that succeeds gives a document that parses again.

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "ide_runtime/studio_debug_categories.hpp"
#include "ide_runtime/studio_settings_documents.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace ide_runtime = velmora::ide_runtime;

namespace {

void check_rendered(const velmora::Result<std::string>& rendered, std::string_view input) {
  if (!rendered || *rendered == input) return;
  VELMORA_FUZZ_CHECK(velmora::xml_metadata::parse(*rendered).has_value());
}

}  // namespace

VELMORA_FUZZ_TARGET(studio_settings) {
  const std::filesystem::path path = "/project/.idea/settings/config/options/other.xml";
  const std::vector<std::string> none;
  const std::vector<std::string> requested{"#com.example.Fuzz:trace"};
  for (const std::optional<bool> power_save : {std::optional<bool>(), std::optional<bool>(true)}) {
    check_rendered(ide_runtime::render_studio_legacy_debug_log_settings_other_xml(input, power_save, none, path),
                   input);
  }
  check_rendered(ide_runtime::render_studio_legacy_debug_log_settings_other_xml(input, false, requested, path), input);
  check_rendered(ide_runtime::render_studio_debug_log_categories_xml(input, requested, path), input);
  check_rendered(ide_runtime::render_studio_debug_log_categories_xml(input, none, path), input);
  ide_runtime::StudioDebugCategories categories;
  ide_runtime::merge_studio_debug_category_text(categories, input, "TRACE");
  for (const auto& [name, level] : categories) {
    VELMORA_FUZZ_CHECK(!name.empty());
    VELMORA_FUZZ_CHECK(ide_runtime::normalize_debug_log_level(level) == level);
  }
}
