/*
 * Maps each build scope to its fixed text name, returned as a view of a string literal that stays
 * valid for the whole program.
 */
#include "headless_jps/build_records.hpp"

namespace velmora::headless_jps {

std::string_view scope_name(HeadlessJpsBuildScope scope) noexcept {
  switch (scope) {
    case HeadlessJpsBuildScope::Project:
      return "project";
    case HeadlessJpsBuildScope::ProjectRebuild:
      return "project_rebuild";
    case HeadlessJpsBuildScope::Application:
      return "application";
    case HeadlessJpsBuildScope::ApplicationIncludingOsgi:
      // Leaves the switch for the shared return, which also gives every path a value.
      break;
  }
  return "application_including_osgi";
}

}  // namespace velmora::headless_jps
