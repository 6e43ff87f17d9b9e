#pragma once
// The VM arguments text of a run configuration (one line) as one logical argument per line, for
// display and editing, without breaking quoted values or "${name}" placeholders. Quotes are kept
// and a backslash means nothing; a text that cannot be split safely is shown unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac::IDEApplicationVMArgumentsPresentation {

// None for an unclosed quote or placeholder; an empty list for an empty or blank text.
std::optional<std::vector<std::string>> logicalArguments(std::string_view text);
std::string oneArgumentPerLine(std::string_view text);
// The text a save of the editor's draft sends, one argument per line. A line is one argument: when
// the splitting would cut it at a blank into a piece that is no option of its own (it does not start
// with "-", as in `-Dnote=hello world`), the line is quoted whole (a -D property's value, otherwise
// the line), as the run configuration's form keeps such an argument together; a line of options
// (`-Xms2g -Xmx8g`) stays those options. Lines holding quotes of their own keep them as typed. When
// the arguments equal those of `saved` (the file's text), that text comes back unchanged, its
// separators kept. A draft that cannot be split (an open quote or placeholder) is sent as typed.
std::string textToSave(std::string_view draft, std::string_view saved);

}  // namespace velmora::mac::IDEApplicationVMArgumentsPresentation
