#include "project/server_memory_limit/server_memory_limit.hpp"

#include <fmt/format.h>

#include "project/vm_parameters.hpp"
#include "text/text.hpp"

namespace velmora::project::server_memory_limit {
namespace {

constexpr std::uint64_t kMib = 1048576;
constexpr std::uint64_t kMibLimit = std::uint64_t{1} << 44;
constexpr std::uint64_t kSignedMax = 9223372036854775807ULL;

VelmoraError grammar_error() {
  return VelmoraError::message(
      "Server memory limit must be one positive integer byte or legacy MiB value (no duplicates or indirection).");
}

std::string_view strip_double_quotes(std::string_view argument) {
  while (!argument.empty() && argument.front() == '"') argument.remove_prefix(1);
  while (!argument.empty() && argument.back() == '"') argument.remove_suffix(1);
  return argument;
}

// The name an argument concerns: `-D<name>` alone or followed by `=`.
std::optional<std::string_view> concerned_name(std::string_view argument) {
  for (std::string_view name : {kMibProperty, kBytesProperty}) {
    std::string flag = fmt::format("-D{}", name);
    if (argument == flag || argument.starts_with(flag + "=")) return name;
  }
  return std::nullopt;
}

Result<std::int64_t> parse_value(std::string_view argument, std::string_view name) {
  std::size_t eq = argument.find('=');
  if (eq == std::string_view::npos) return grammar_error();
  std::string_view value = argument.substr(eq + 1);
  if (value.empty()) return grammar_error();
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return grammar_error();
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return grammar_error();
    n = n * 10 + digit;
  }
  if (name == kMibProperty) return bytes(n);
  if (n == 0 || n > kSignedMax) return grammar_error();
  return static_cast<std::int64_t>(n);
}

}  // namespace

Result<std::optional<std::int64_t>> parse_bytes(std::string_view vm_arguments) {
  if (!validate_balanced_vm_parameter_quotes(vm_arguments)) return grammar_error();
  std::optional<std::int64_t> limit;
  for (const auto& raw : split_vm_arguments(vm_arguments)) {
    std::string_view argument = strip_double_quotes(raw);
    auto name = concerned_name(argument);
    if (!name) continue;
    if (limit) return grammar_error();
    limit = TRY(parse_value(argument, *name));
  }
  return limit;
}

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
  TRY(parse_bytes(text));
  if (limit && *limit <= 0) return grammar_error();
  std::string replacement = limit ? fmt::format("-D{}={}", kBytesProperty, *limit) : std::string();
  std::size_t from = 0;
  for (const auto& argument : split_vm_arguments(text)) {
    std::size_t at = text.find(argument, from);
    if (at == std::string_view::npos) return grammar_error();
    from = at + argument.size();
    std::string_view bare = strip_double_quotes(argument);
    if (bare.starts_with(fmt::format("-D{}=", kBytesProperty)) || bare.starts_with(fmt::format("-D{}=", kMibProperty))) {
      std::string out(text.substr(0, at));
      out += replacement;
      out += text.substr(from);
      return out;
    }
  }
  if (!limit) return std::string(text);
  std::string out(text);
  if (!out.empty() && text::trim_end(out).size() == out.size()) out += ' ';
  out += replacement;
  return out;
}

}  // namespace velmora::project::server_memory_limit
