/*
 * Holds a constant table of inspection ids with their XML templates, hands it out as a read-only
 * view and answers membership by binary search. The search depends on the table's order, which is
 * checked when the code is compiled.
 */
#include "lightweight_ide/inspection_allowlist.hpp"

#include <algorithm>
#include <array>

namespace velmora::lightweight_ide {
namespace {

// Adjacent string literals are joined, so id must be a literal and lands in both the id field and
// the class attribute. "Eslint" gives class="Eslint".
#define VELMORA_SIMPLE_INSPECTION(id)                                                                         \
  AllowlistedInspection {                                                                                     \
    id, "<inspection_tool class=\"" id "\" enabled=\"true\" level=\"WARNING\" enabled_by_default=\"true\" />" \
  }

// Entries with options are written out, so their id and class attribute have to be kept equal by
// hand. A new entry goes in byte order and the array size must grow with it: "FinalMethod"
// precedes "Finalize" because M sorts before i.
constexpr std::array<AllowlistedInspection, 13> kAllowlist = {
    VELMORA_SIMPLE_INSPECTION("AbstractMethodOverridesAbstractMethod"),
    VELMORA_SIMPLE_INSPECTION("AbstractMethodOverridesConcreteMethod"),
    AllowlistedInspection{"ClassHasNoToStringMethod",
                          "<inspection_tool class=\"ClassHasNoToStringMethod\" enabled=\"true\" level=\"WARNING\" "
                          "enabled_by_default=\"true\">\n"
                          "  <option name=\"excludeClassNames\" value=\"\" />\n"
                          "  <option name=\"excludeException\" value=\"true\" />\n"
                          "  <option name=\"excludeDeprecated\" value=\"true\" />\n"
                          "  <option name=\"excludeEnum\" value=\"false\" />\n"
                          "  <option name=\"excludeAbstract\" value=\"false\" />\n"
                          "  <option name=\"excludeTestCode\" value=\"false\" />\n"
                          "  <option name=\"excludeInnerClasses\" value=\"false\" />\n"
                          "</inspection_tool>"},
    VELMORA_SIMPLE_INSPECTION("Eslint"),
    VELMORA_SIMPLE_INSPECTION("FinalMethod"),
    AllowlistedInspection{"Finalize",
                          "<inspection_tool class=\"Finalize\" enabled=\"true\" level=\"WARNING\" "
                          "enabled_by_default=\"true\">\n"
                          "  <option name=\"ignoreTrivialFinalizers\" value=\"true\" />\n"
                          "</inspection_tool>"},
    VELMORA_SIMPLE_INSPECTION("MethodOverridesInaccessibleMethodOfSuper"),
    VELMORA_SIMPLE_INSPECTION("MethodOverridesStaticMethod"),
    VELMORA_SIMPLE_INSPECTION("NonSynchronizedMethodOverridesSynchronizedMethod"),
    VELMORA_SIMPLE_INSPECTION("OverridableMethodCallDuringObjectConstruction"),
    VELMORA_SIMPLE_INSPECTION("OverriddenMethodCallDuringObjectConstruction"),
    VELMORA_SIMPLE_INSPECTION("ParameterTypePreventsOverriding"),
    VELMORA_SIMPLE_INSPECTION("ProblematicVarargsMethodOverride"),
};

#undef VELMORA_SIMPLE_INSPECTION

// An entry out of order stops the build here; otherwise the binary search could miss ids that are
// present.
static_assert(std::ranges::is_sorted(kAllowlist, {}, &AllowlistedInspection::id));

}  // namespace

// The view refers to static storage, so it stays valid for the whole run.
std::span<const AllowlistedInspection> lightweight_inspection_allowlist() { return kAllowlist; }

// The projection compares ids directly, and only a whole id matches: "Final" is not found.
bool lightweight_inspection_is_allowlisted(std::string_view id) {
  return std::ranges::binary_search(kAllowlist, id, {}, &AllowlistedInspection::id);
}

}  // namespace velmora::lightweight_ide
