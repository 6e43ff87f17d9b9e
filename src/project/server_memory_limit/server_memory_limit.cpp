/*
 * Formats, converts and edits the server heap limit held in a string of VM arguments. An edit
 * first runs the parser over the whole string, then finds the limit's argument in the original
 * text and changes only those bytes, so the spacing and quoting of other arguments stay. A limit
 * that is set is written in bytes, also where the legacy MiB property stood.
 */
#include "project/server_memory_limit/server_memory_limit.hpp"

#include <fmt/format.h>

#include "project/vm_parameters.hpp"
#include "text/text.hpp"

namespace velmora::project::server_memory_limit {
namespace {

constexpr std::uint64_t kMib = 1048576;
constexpr std::uint64_t kMibLimit = std::uint64_t{1} << 44;
constexpr std::uint64_t kSignedMax = 9223372036854775807ULL;

VelmoraError grammar_error() { return VelmoraError::message(std::string(kLimitGrammarMessage)); }

// Strips the same quotes as parse_bytes does, so both recognise the same arguments.
std::string_view strip_double_quotes(std::string_view argument) {
  while (!argument.empty() && argument.front() == '"') argument.remove_prefix(1);
  while (!argument.empty() && argument.back() == '"') argument.remove_suffix(1);
  return argument;
}

}  // namespace

// Picks the largest unit that divides evenly: 1073741824 gives `1g`, 1610612736 gives `1536m`, and
// 1500 stays `1500`.
Result<std::string> format_heap_size(std::int64_t n) {
  if (n <= 0) return grammar_error();
  if (n % (std::int64_t{1} << 30) == 0) return fmt::format("{}g", n / (std::int64_t{1} << 30));
  if (n % static_cast<std::int64_t>(kMib) == 0) return fmt::format("{}m", n / static_cast<std::int64_t>(kMib));
  return fmt::format("{}", n);
}

Result<std::int64_t> bytes(std::uint64_t mib) {
  if (mib == 0 || mib >= kMibLimit) return grammar_error();
  std::uint64_t product = mib * kMib;
  if (product > kSignedMax) return grammar_error();
  return static_cast<std::int64_t>(product);
}

Result<std::string> replace(std::string_view text, std::optional<std::int64_t> limit) {
  // Once this passes there is at most one limit argument, so the loop can return at the first
  // match.
  TRY(parse_bytes(text));
  if (limit && *limit <= 0) return grammar_error();
  std::string replacement = limit ? fmt::format("-D{}={}", kBytesProperty, *limit) : std::string();
  std::size_t from = 0;
  for (const auto& argument : split_vm_arguments(text)) {
    std::size_t at = text.find(argument, from);
    if (at == std::string_view::npos) return grammar_error();
    // Searching on from the end of the last argument matches repeated arguments each at its own
    // place.
    from = at + argument.size();
    std::string_view bare = strip_double_quotes(argument);
    if (bare.starts_with(fmt::format("-D{}=", kBytesProperty)) ||
        bare.starts_with(fmt::format("-D{}=", kMibProperty))) {
      std::string out(text.substr(0, at));
      // With no limit the replacement is empty: the argument goes, and the white space on both
      // sides of it stays.
      out += replacement;
      out += text.substr(from);
      return out;
    }
  }
  if (!limit) return std::string(text);
  std::string out(text);
  // A space is added only when the text is not empty and does not already end in white space.
  if (!out.empty() && text::trim_end(out).size() == out.size()) out += ' ';
  out += replacement;
  return out;
}

}  // namespace velmora::project::server_memory_limit
