#pragma once
// The configuration area's facts of one project, read from the store.

#include "project_config/configuration_facts.hpp"
#include "shell/projects_page_model.hpp"

namespace velmora::mac {

// `m` is the project's detail model as read so far (its header and database facts).
ProjectConfigurationFacts readProjectConfigurationFacts(const AppStore& store, const ProjectsDetailModel& m);

}  // namespace velmora::mac
