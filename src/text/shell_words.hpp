#pragma once
// A command line split into words the way a POSIX shell quotes them, for reading the command
// lines of other processes (nothing here expands or runs anything).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// The words of `s`: runs separated by ASCII blanks (space, tab, line feed, carriage return,
// form feed, vertical tab). Inside a word, '...' is taken literally, "..." takes a backslash as
// escaping the next byte, and an unquoted backslash escapes the next byte (a final one stands
// for itself). An empty quoted pair makes an empty word. Nothing when a quote is unterminated.
std::optional<std::vector<std::string>> split_shell_words(std::string_view s);

}  // namespace velmora::text
