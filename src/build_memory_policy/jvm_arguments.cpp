/*
 * Breaks a JVM argument string into separate arguments and answers questions about that list: its
 * maximum heap, and whether an argument loads options from elsewhere or sizes memory in a way the
 * policy does not model. Splitting comes first, since the checks look at the start of a whole,
 * unquoted argument. The two predicates only classify, and refusing an argument is left to the
 * caller.
 */
#include "build_memory_policy/jvm_arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "text/text.hpp"

namespace velmora::build_memory_policy {

namespace {

// Takes a decoded code point, not a byte, because several of these characters take more than one
// byte in UTF-8.
bool is_jvm_argument_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x1680 || (c >= 0x2000 && c <= 0x2006) ||
         (c >= 0x2008 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x205F || c == 0x3000;
}

// Sorted, for a binary search.
constexpr std::array<std::string_view, 34> kUnmodeledOptions = {
    "ActiveProcessorCount",
    "CICompilerCount",
    "CompilerThreadStackSize",
    "CompressedClassSpaceSize",
    "ConcGCThreads",
    "FlightRecorderOptions",
    "G1ConcRefinementThreads",
    "G1SATBBufferSize",
    "G1UpdateBufferSize",
    "InitialCodeCacheSize",
    "InitialHeapSize",
    "InitialRAMFraction",
    "InitialRAMPercentage",
    "MarkStackSize",
    "MarkStackSizeMax",
    "MaxDirectMemorySize",
    "MaxHeapSize",
    "MaxMetaspaceSize",
    "MaxRAM",
    "MaxRAMFraction",
    "MaxRAMPercentage",
    "MetaspaceSize",
    "MinHeapSize",
    "MinRAMFraction",
    "MinRAMPercentage",
    "NonNMethodCodeHeapSize",
    "NonProfiledCodeHeapSize",
    "ParallelGCThreads",
    "ProfiledCodeHeapSize",
    "ReservedCodeCacheSize",
    "SoftMaxHeapSize",
    "ThreadStackSize",
    "VMThreadStackSize",
    "ZMarkStackSpaceLimit",
};
// The binary search could miss names in an unsorted table, so a new entry in the wrong place stops
// the build. So does an array size larger than the list, as the empty names filling the end would
// sort first.
static_assert(std::ranges::is_sorted(kUnmodeledOptions));

}  // namespace

Result<std::vector<std::string>> split_jvm_arguments(std::string_view text, std::string_view label) {
  std::vector<std::string> arguments;
  std::string current;
  // Tells an empty quoted argument from no argument at all: `''` alone yields one empty string,
  // while blanks yield nothing.
  bool started = false;
  char quote = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    char32_t c = 0;
    std::size_t length = text::decode_one(rest, &c);
    if (length == 0) {
      // A byte that starts no valid sequence is ordinary argument text.
      length = 1;
      c = 0xFFFD;
    }
    const std::string_view bytes = rest.substr(0, length);
    rest.remove_prefix(length);
    if (quote != 0) {
      // Only the same quote character closes the group; the other kind is kept as text. Quotes may
      // also open in the middle of an argument, so `-Da="x y"` becomes the single argument `-Da=x
      // y`.
      if (c == static_cast<unsigned char>(quote)) {
        quote = 0;
      } else {
        // The original bytes are copied, not the decoded character, so an invalid byte passes
        // through unchanged.
        current += bytes;
      }
    } else if (is_jvm_argument_whitespace(c)) {
      if (started) arguments.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next argument is
      // gathered.
      current.clear();
      started = false;
    } else if (c == '"' || c == '\'') {
      quote = static_cast<char>(c);
      started = true;
    } else {
      current += bytes;
      started = true;
    }
  }
  if (quote != 0) return VelmoraError::message(fmt::format("{} has an unterminated {} quote", label, quote));
  if (started) arguments.push_back(std::move(current));
  return arguments;
}

Result<std::optional<JvmMemorySize>> parse_jvm_max_heap_size_from_arguments(std::span<const std::string> arguments,
                                                                            std::string_view label) {
  const auto is_xmx = [](const std::string& argument) { return argument.starts_with("-Xmx"); };
  const auto first = std::ranges::find_if(arguments, is_xmx);
  if (first == arguments.end()) return std::optional<JvmMemorySize>{};
  // The first size is parsed before a second is looked for, so a malformed first -Xmx is reported
  // even when another follows. Repeats are refused even if both sizes agree.
  const JvmMemorySize size = TRY(parse_jvm_memory_size(std::string_view(*first).substr(4), label, "-Xmx"));
  if (std::find_if(first + 1, arguments.end(), is_xmx) != arguments.end()) {
    return VelmoraError::message(fmt::format("{} defines -Xmx more than once", label));
  }
  return std::optional<JvmMemorySize>{size};
}

Result<std::optional<std::uint64_t>> parse_jvm_max_heap_mebibytes(std::string_view text, std::string_view label) {
  const std::vector<std::string> arguments = TRY(split_jvm_arguments(text, label));
  const std::optional<JvmMemorySize> size = TRY(parse_jvm_max_heap_size_from_arguments(arguments, label));
  if (!size) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{size->mebibytes};
}

bool is_jvm_option_indirection_argument(std::string_view argument) noexcept {
  // These are prefix tests, so a form such as `-XX:Flags=file` is caught whatever follows the
  // name.
  return argument.starts_with('@') || argument.starts_with("-XX:VMOptionsFile") || argument.starts_with("-XX:Flags");
}

bool is_unmodeled_jvm_memory_sizing_argument(std::string_view argument) noexcept {
  if (argument.starts_with("-Xss")) return true;
  if (!argument.starts_with("-XX:")) return false;
  std::string_view name = argument.substr(4);
  // Cuts the value off, so `-XX:MaxMetaspaceSize=384m` is looked up as `MaxMetaspaceSize`; without
  // '=' the whole rest is the name. The match is exact, and boolean options keep their leading '+'
  // or '-', which no table entry has.
  name = name.substr(0, name.find('='));
  return std::ranges::binary_search(kUnmodeledOptions, name);
}

}  // namespace velmora::build_memory_policy
