/*
 * Gives a guidance item's spelling through the shared table lookup.
 */
#include "cli/enumerations.hpp"

namespace velmora::cli {

std::string_view as_str(ApplicationAgentsGuidanceItemArg item) { return to_text(item); }

}  // namespace velmora::cli
