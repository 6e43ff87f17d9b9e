#include "cli/values.hpp"

#include <arpa/inet.h>

#include <limits>

#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::cli {
namespace {

std::string upper_snake(std::string_view id) { return text::ascii_upper(id); }

std::string join_choices(const std::vector<std::string_view>& choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += ", ";
    out += choices[i];
  }
  return out;
}

// Decimal digits only (no sign), within max.
bool is_decimal_within(std::string_view raw, std::uint64_t max) {
  const auto value = text::parse_decimal<std::uint64_t>(raw);
  return value && *value <= max;
}

// The standard integer parse: optional leading '+', digits, no overflow; its own error texts.
std::optional<std::string> count_error(std::string_view raw) {
  if (raw.empty()) return "cannot parse integer from empty string";
  const std::string_view digits = raw.front() == '+' ? raw.substr(1) : raw;
  if (!text::is_ascii_digits(digits)) return "invalid digit found in string";
  if (!text::parse_decimal<std::uint64_t>(digits)) return "number too large to fit in target type";
  return std::nullopt;
}

std::string quoted(std::string_view raw) { return "'" + text::lossy_utf8(raw) + "'"; }

std::optional<ValueRefusal> check_kind(ValueKind kind, const std::vector<std::string_view>& choices,
                                       const std::string& display, std::string_view raw) {
  const auto invalid = [&](std::string_view why) {
    return ValueRefusal{"invalid value " + quoted(raw) + " for '" + display + "': " + std::string(why), {}};
  };
  const auto not_in_set = [&](std::string possible) {
    return ValueRefusal{"invalid value " + quoted(raw) + " for '" + display + "'", std::move(possible)};
  };
  switch (kind) {
    case ValueKind::path:
      if (raw.empty()) return ValueRefusal{"a value is required for '" + display + "' but none was supplied", {}};
      return std::nullopt;
    case ValueKind::text:
      if (!text::is_valid_utf8(raw)) return invalid("invalid UTF-8 was detected");
      return std::nullopt;
    case ValueKind::flag:
      return std::nullopt;
    case ValueKind::boolean:
      if (raw == "true" || raw == "false") return std::nullopt;
      return not_in_set("true, false");
    case ValueKind::u16:
    case ValueKind::u32:
    case ValueKind::u64:
    case ValueKind::size: {
      const std::uint64_t max = unsigned_max(kind);
      if (is_decimal_within(raw, max)) return std::nullopt;
      return invalid("expected a decimal integer in 0..=" + std::to_string(max));
    }
    case ValueKind::count:
      if (auto why = count_error(raw)) return invalid(*why);
      return std::nullopt;
    case ValueKind::socket_address:
      if (parse_socket_address(raw)) return std::nullopt;
      return invalid("invalid socket address syntax");
    case ValueKind::enumeration:
      for (auto choice : choices) {
        if (raw == choice) return std::nullopt;
      }
      return not_in_set(join_choices(choices));
  }
  return std::nullopt;
}

}  // namespace

std::string option_long_name(const Option& option) {
  if (!option.long_name.empty()) return std::string(option.long_name);
  std::string name(option.id);
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

std::string option_value_name(const Option& option) {
  return option.value_name.empty() ? upper_snake(option.id) : std::string(option.value_name);
}

std::string positional_value_name(const Positional& positional) {
  return positional.value_name.empty() ? upper_snake(positional.id) : std::string(positional.value_name);
}

std::string option_display(const Option& option) {
  std::string out = "--" + option_long_name(option);
  if (option.kind != ValueKind::flag) out += " <" + option_value_name(option) + ">";
  return out;
}

std::uint64_t unsigned_max(ValueKind kind) {
  switch (kind) {
    case ValueKind::u16:
      return std::numeric_limits<std::uint16_t>::max();
    case ValueKind::u32:
      return std::numeric_limits<std::uint32_t>::max();
    default:
      return std::numeric_limits<std::uint64_t>::max();
  }
}

std::optional<ValueRefusal> check_value(const Option& option, std::string_view raw) {
  return check_kind(option.kind, option.choices, option_display(option), raw);
}

std::optional<ValueRefusal> check_positional(const Positional& positional, std::string_view raw) {
  return check_kind(positional.kind, positional.choices, "<" + positional_value_name(positional) + ">", raw);
}

std::uint64_t to_unsigned(std::string_view checked) {
  return text::parse_decimal<std::uint64_t>(checked, text::PlusSign::accepted).value_or(0);
}

std::optional<SocketAddress> parse_socket_address(std::string_view raw) {
  const auto colon = raw.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = raw.substr(0, colon);
  const auto port = text::parse_decimal<std::uint16_t>(raw.substr(colon + 1));
  if (!port) return std::nullopt;
  SocketAddress address;
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  address.port = *port;
  unsigned char buffer[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address.ip = std::string(host.substr(1, host.size() - 2));
    address.ipv6 = true;
    if (inet_pton(AF_INET6, address.ip.c_str(), buffer) != 1) return std::nullopt;
    return address;
  }
  address.ip = std::string(host);
  // inet_pton takes exactly the dotted quad (no short forms, no leading zeros).
  if (inet_pton(AF_INET, address.ip.c_str(), buffer) != 1) return std::nullopt;
  return address;
}

SocketAddress to_socket_address(std::string_view checked) {
  return parse_socket_address(checked).value_or(SocketAddress{});
}

}  // namespace velmora::cli
