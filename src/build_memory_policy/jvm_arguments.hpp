#pragma once
// JVM argument strings as the build-memory policy reads them: the split into arguments, the
// one -Xmx of a list, and the two kinds of argument the policy refuses (options loaded from
// elsewhere, memory-sizing options it does not model). Pure; messages name the setting
// through the caller's label.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_memory_policy/jvm_memory_size.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_policy {

// Splits at JVM argument whitespace (Java's white space set: U+0009-U+000D, U+001C-U+001F,
// U+0020, U+1680, U+2000-U+2006, U+2008-U+200A, U+2028, U+2029, U+205F, U+3000; the no-break
// spaces are not among them). A double or single quote groups text, quote characters are
// dropped, and there is no escape character. An open quote at the end fails with
// "{label} has an unterminated {quote} quote".
Result<std::vector<std::string>> split_jvm_arguments(std::string_view text, std::string_view label);

// The size of the one argument that begins with `-Xmx`; nothing when none does. A second
// `-Xmx` argument fails with "{label} defines -Xmx more than once", after the first one's own
// size failure.
Result<std::optional<JvmMemorySize>> parse_jvm_max_heap_size_from_arguments(std::span<const std::string> arguments,
                                                                            std::string_view label);

// Splits the text, then the -Xmx mebibytes (rounded up), or nothing.
Result<std::optional<std::uint64_t>> parse_jvm_max_heap_mebibytes(std::string_view text, std::string_view label);

// True for an argument that loads JVM options from another source: "@file",
// "-XX:VMOptionsFile…", "-XX:Flags…".
bool is_jvm_option_indirection_argument(std::string_view argument) noexcept;

// True for -Xss and for the -XX: memory-sizing options the policy does not model (such as
// MaxHeapSize, MaxRAMPercentage, MaxMetaspaceSize); -Xmx, -Xms, -Xmn and the boolean forms
// are not flagged.
bool is_unmodeled_jvm_memory_sizing_argument(std::string_view argument) noexcept;

}  // namespace velmora::build_memory_policy
