#pragma once
// The VM_PARAMETERS option of one run-configuration element.

#include <optional>
#include <string>

#include "xml_metadata/xml_metadata.hpp"

namespace velmora::project {

// An owned copy of the "value" of the element's first direct "option" child named
// "VM_PARAMETERS"; none when there is no such option or it has no value.
std::optional<std::string> read_option_value(xml_metadata::Node configuration);

}  // namespace velmora::project
