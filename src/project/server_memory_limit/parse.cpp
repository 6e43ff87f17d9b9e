// The heap-limit property grammar.

#include "project/server_memory_limit/parse.hpp"

#include <limits>
#include <string>

#include "project/vm_parameters.hpp"
#include "text/decimal.hpp"

namespace velmora::project::server_memory_limit {

namespace {

constexpr std::uint64_t kMib = 1024 * 1024;
// 2^44 MiB is 2^64 bytes, the first count whose product no longer fits in 64 bits.
constexpr std::uint64_t kMibLimit = std::uint64_t{1} << 44;
constexpr std::uint64_t kMaxBytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

VelmoraError grammar_error() { return VelmoraError::message(std::string{kLimitGrammarMessage}); }

// The value text when the argument is about `name` (`-D<name>` or `-D<name>=...`): the rest
// after `=`, or none when it has no `=`. Not about the name: nothing.
std::optional<std::optional<std::string_view>> assignment_of(std::string_view argument, std::string_view name) {
  if (!argument.starts_with("-D") || !argument.substr(2).starts_with(name)) return std::nullopt;
  const std::string_view rest = argument.substr(2 + name.size());
  // An argument without `=` still counts as being about the name, so limit_bytes refuses it
  // instead of the argument being ignored.
  if (rest.empty()) return std::optional<std::string_view>{};
  // Any other character means a longer property name that merely begins with this one.
  if (rest.front() != '=') return std::nullopt;
  return std::optional<std::string_view>{rest.substr(1)};
}

Result<std::uint64_t> limit_bytes(std::optional<std::string_view> value, bool mebibytes) {
  if (!value) return grammar_error();
  const auto parsed = text::parse_decimal<std::uint64_t>(*value);
  if (!parsed) return grammar_error();
  std::uint64_t number = *parsed;
  if (mebibytes) {
    // Checked before multiplying, because the product would wrap around. The later range check
    // then narrows the result: 2^43 - 1 MiB passes, while 2^43 MiB is 2^63 bytes and is refused.
    if (number >= kMibLimit) return grammar_error();
    number *= kMib;
  }
  if (number == 0 || number > kMaxBytes) return grammar_error();
  return number;
}

}  // namespace

Result<std::optional<std::uint64_t>> parse_bytes(std::string_view vm_arguments) {
  if (!validate_balanced_vm_parameter_quotes(vm_arguments)) return grammar_error();
  std::optional<std::uint64_t> limit;
  for (const std::string& argument : split_vm_arguments(vm_arguments)) {
    // Only double quotes at the ends are removed. `"-Dvelmora.server.maxHeapMiB=512"` in quotes
    // therefore gives 536870912 bytes.
    std::string_view unquoted = argument;
    while (!unquoted.empty() && unquoted.front() == '"') unquoted.remove_prefix(1);
    while (!unquoted.empty() && unquoted.back() == '"') unquoted.remove_suffix(1);
    bool mebibytes = true;
    auto value = assignment_of(unquoted, kMibProperty);
    if (!value) {
      mebibytes = false;
      value = assignment_of(unquoted, kBytesProperty);
    }
    if (!value) continue;
    // A second heap-limit argument fails even if it repeats the same value or uses the other
    // property.
    if (limit) return grammar_error();
    limit = TRY(limit_bytes(*value, mebibytes));
  }
  return limit;
}

}  // namespace velmora::project::server_memory_limit
