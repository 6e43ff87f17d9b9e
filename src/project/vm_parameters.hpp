#pragma once
// The grammar of an Application's VM_PARAMETERS text: splitting into arguments, reading and
// editing `-D` properties, the validators, and the integer expressions of port templates.
//
// Pure functions: no state, no file or process work. Texts are UTF-8 and are processed as
// Unicode characters; "white space" is Unicode White_Space unless a function says ASCII
// white space (space, TAB, LF, FF, CR). A byte that is not part of valid UTF-8 counts as one
// ordinary character.
//
// Reads never fail (an unusable text, key or value gives none). Edits and validators fail
// with a VelmoraError::Message and never change their input; every function taking a key
// works with the key trimmed of white space.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::project {

// Cuts the text into arguments at white space outside quotes and `${...}` braces. Quotes and
// braces stay inside the arguments; nothing is unescaped; an unterminated quote or brace
// extends the last argument to the end. Empty or all-white-space text gives no arguments.
std::vector<std::string> split_vm_arguments(std::string_view text);

// Fails with "cannot safely update malformed VM_PARAMETERS with an unmatched quote" when a
// single or double quote is left open.
Status validate_balanced_vm_parameter_quotes(std::string_view text);

// A plain -D property name: non-empty after trimming, no white space, none of NUL " & ' < = >.
Status validate_vm_property_key(std::string_view key);
// A plain value: non-empty, untrimmable, no white space, none of NUL " & ' < >.
Status validate_vm_property_value(std::string_view value);
// A console capture path: non-empty, untrimmable, no control character (C0, DEL, C1),
// none of " $ '. Spaces are allowed.
Status validate_vm_property_path_value(std::string_view path);

// Strict read: every value of `-D<key>` in order, quotes removed (forms `-Dk=v`, `-Dk = v`,
// `-Dk =v`). None when the key is invalid, a quote is unmatched, or any occurrence is
// malformed; an empty list when the key does not occur.
std::optional<std::vector<std::string>> extract_vm_property_values(std::string_view text, std::string_view key);

// Tolerant scan of raw text (also process command lines): the value of the last `-D<key>`
// that starts the text or follows white space, ASCII white space allowed around `=`; a quoted
// value runs to its closing quote (an unclosed one makes the result none), a plain value to
// the next ASCII white space, trimmed.
std::optional<std::string> extract_vm_property(std::string_view text, std::string_view key);

// The tolerant scan for `gw.port`, except that a value starting with `${` runs through the
// next `}` (none when there is no `}`).
std::optional<std::string> extract_vm_property_with_braced_expression(std::string_view text);

// Sets `-D<key>=<value>` once, at the end; every other argument keeps its order and the
// arguments are joined with single spaces. Refuses malformed occurrences of the key.
Result<std::string> set_vm_property_value(std::string_view text, std::string_view key, std::string_view value);
// As set_vm_property_value for a path (double-quoted when it holds white space); an empty
// assignment of the key is dropped rather than refused.
Result<std::string> set_vm_path_property_value(std::string_view text, std::string_view key, std::string_view path);
// Drops every assignment of the key; the remaining arguments are joined with single spaces.
Result<std::string> remove_vm_property(std::string_view text, std::string_view key);

// The text trimmed, with parentheses that enclose all of it removed, repeatedly:
// `((8080))` gives `8080`, `(1)+(2)` stays, `()` gives the empty text. A view into `text`.
std::string_view strip_outer_parentheses(std::string_view text);

// Evaluates sums and differences of decimal integers and variable names (`name as Integer`
// allowed), left to right, with parentheses. None for anything else, an unknown name, or a
// result outside the signed 64-bit range.
std::optional<std::int64_t> eval_integer_expression(std::string_view expression,
                                                    const std::map<std::string, std::int64_t, std::less<>>& variables);

// The value of attribute `name` in the raw text of one tag (first `name="..."` or
// `name='...'` match, left to right); character references are not decoded.
std::optional<std::string> xmlish_attribute_value(std::string_view attributes, std::string_view name);

// Escapes & " < > TAB LF CR for a double-quoted XML attribute; everything else is copied. The
// whitespace goes as character references because a reader turns it into spaces otherwise.
std::string escape_xml_attribute(std::string_view text);

}  // namespace velmora::project
