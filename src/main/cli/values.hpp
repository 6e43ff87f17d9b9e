#pragma once
// The value rules of the option kinds: checking a raw argument and converting it to its type.
// Checking happens while parsing (a refusal is a usage error); conversion of a checked value
// cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/definition.hpp"

namespace velmora::cli {

// An IP address with a port, as written ("127.0.0.1:8787", "[::1]:8787").
struct SocketAddress {
  std::string ip;  // the address alone, without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;
  bool operator==(const SocketAddress&) const = default;
};

// "--name <VALUE_NAME>" for options that take a value, "--name" for flags.
std::string option_display(const Option& option);
std::string option_long_name(const Option& option);
std::string option_value_name(const Option& option);
std::string positional_value_name(const Positional& positional);

// The upper bound of an unsigned kind (u16, u32, u64, size, count).
std::uint64_t unsigned_max(ValueKind kind);

// Why a value is refused: the usage error's message and, for a value outside a fixed set, the
// set's words ("true, false"), shown on a line of their own.
struct ValueRefusal {
  std::string message;
  std::string possible_values;
};

// The refusal of a value, or nothing when the option accepts it.
std::optional<ValueRefusal> check_value(const Option& option, std::string_view raw);
std::optional<ValueRefusal> check_positional(const Positional& positional, std::string_view raw);

// Conversions of values that passed their check.
std::uint64_t to_unsigned(std::string_view checked);
SocketAddress to_socket_address(std::string_view checked);
std::optional<SocketAddress> parse_socket_address(std::string_view raw);

}  // namespace velmora::cli
