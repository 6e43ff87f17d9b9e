#pragma once
// Free-text commands: a fixed table of whole English and Russian phrases, a modifier that drops
// the IDE start ("without ide", "без ide", ...) and ";" chains. Anything else is refused; nothing
// is run. Pure apart from the planning of a named target.

#include <string>
#include <string_view>

#include "commands/dispatch/command_context.hpp"
#include "commands/dispatch/command_plan.hpp"
#include "error/result.hpp"

namespace velmora::commands {

// Trimmed of Unicode white space, lower-cased (Cyrillic included), inner runs of white space
// joined by single blanks.
std::string normalize_text(std::string_view text);

// The plan of a phrase, of a phrase with the no-IDE modifier, or of a ";" chain of them;
// otherwise "unsupported command text: {trimmed input}".
Result<CommandPlan> parse_command_text(std::string_view text, const CommandContext& context);

}  // namespace velmora::commands
