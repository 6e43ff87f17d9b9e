#include "ide_runtime/ide_command_frames.hpp"

#include <optional>

#include "text/decimal.hpp"

namespace velmora::ide_runtime {
namespace {

constexpr std::size_t kMaxFramePayload = 65'535;
constexpr std::size_t kMaxSequenceFrames = 16;
constexpr std::size_t kMaxPacket = 16'384;
constexpr std::size_t kPacketHeader = 6;
constexpr std::size_t kMaxPacketFields = 16;
constexpr unsigned char kPacketMarker[4] = {0x00, 0xFA, 0xCA, 0xDE};

VelmoraError malformed() {
  return VelmoraError::message("IntelliJ command endpoint returned malformed Java modified UTF-8");
}

// The next scalar value of valid UTF-8 text, advancing `at`; nothing for invalid bytes.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr char32_t kLowest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLowest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  at += length;
  return value;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// One UTF-16 code unit in the modified form.
void append_modified_unit(std::string& out, char16_t unit) {
  if (unit != 0 && unit < 0x80) {
    out.push_back(static_cast<char>(unit));
  } else if (unit < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  }
}

std::uint16_t big_endian(const char* bytes) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]));
}

void put_big_endian(std::string& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<char>((value >> 8) & 0xFF);
  out[at + 1] = static_cast<char>(value & 0xFF);
}

}  // namespace

Result<std::string> encode_java_modified_utf_frame(std::string_view text) {
  const VelmoraError too_long = VelmoraError::message("IntelliJ command payload exceeds the Java modified-UTF limit");
  std::string frame(2, '\0');
  std::size_t at = 0;
  while (at < text.size()) {
    // Invalid bytes cannot come from our own texts; they are carried as U+FFFD.
    const auto scalar = next_scalar(text, at);
    if (!scalar) ++at;
    const char32_t c = scalar.value_or(0xFFFD);
    if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      append_modified_unit(frame, static_cast<char16_t>(0xD800 | (v >> 10)));
      if (frame.size() - 2 > kMaxFramePayload) return too_long;
      append_modified_unit(frame, static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
    } else {
      append_modified_unit(frame, static_cast<char16_t>(c));
    }
    if (frame.size() - 2 > kMaxFramePayload) return too_long;
  }
  put_big_endian(frame, 0, frame.size() - 2);
  return frame;
}

Result<std::string> decode_java_modified_utf(std::string_view payload) {
  std::u16string units;
  std::size_t at = 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(payload[i]); };
  const auto continuation = [&](std::size_t i) { return i < payload.size() && (byte(i) & 0xC0) == 0x80; };
  while (at < payload.size()) {
    const unsigned char lead = byte(at);
    if (lead == 0) return malformed();
    if (lead < 0x80) {
      units.push_back(lead);
      ++at;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      if (!continuation(at + 1)) return malformed();
      const char16_t unit = static_cast<char16_t>(((lead & 0x1F) << 6) | (byte(at + 1) & 0x3F));
      if (lead <= 0xC1 && unit != 0) return malformed();
      units.push_back(unit);
      at += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (!continuation(at + 1) || !continuation(at + 2)) return malformed();
      const char16_t unit =
          static_cast<char16_t>(((lead & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F));
      if (unit < 0x800) return malformed();
      units.push_back(unit);
      at += 3;
    } else {
      return malformed();
    }
  }
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return malformed();
      append_utf8(text, 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (units[i + 1] - 0xDC00)));
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return malformed();
    } else {
      append_utf8(text, unit);
    }
  }
  return text;
}

Result<std::string> read_java_modified_utf(const ExactReader& read) {
  char length[2];
  TRY(read(length));
  std::string payload(big_endian(length), '\0');
  TRY(read(payload));
  return decode_java_modified_utf(payload);
}

Result<std::vector<std::string>> read_java_modified_utf_sequence(const ExactReader& read) {
  std::vector<std::string> strings;
  for (std::size_t count = 1;; ++count) {
    std::string item = TRY(read_java_modified_utf(read));
    if (item == "---") return strings;
    strings.push_back(std::move(item));
    if (count >= kMaxSequenceFrames) {
      return VelmoraError::message("IntelliJ command endpoint returned an unterminated or oversized sequence");
    }
  }
}

Result<std::string> encode_macos_unix_ide_script_packet(const std::vector<std::string>& fields) {
  std::string packet;
  packet.reserve(kMaxPacket);
  packet.append(reinterpret_cast<const char*>(kPacketMarker), 4);
  packet.append(2, '\0');
  for (const std::string& field : fields) {
    if (field.size() >= 65'536) return VelmoraError::message("IntelliJ Unix command field exceeds the protocol limit");
    const std::size_t at = packet.size();
    packet.append(2, '\0');
    put_big_endian(packet, at, field.size());
    packet.append(field);
    if (packet.size() > kMaxPacket) {
      return VelmoraError::message("IntelliJ Unix command packet exceeds the protocol limit");
    }
  }
  put_big_endian(packet, 4, packet.size());
  return packet;
}

Result<std::vector<std::string>> read_macos_unix_ide_script_packet(const ExactReader& read) {
  char header[kPacketHeader];
  TRY(read(header));
  if (std::string_view(header, 4) != std::string_view(reinterpret_cast<const char*>(kPacketMarker), 4)) {
    return VelmoraError::message("IntelliJ Unix command endpoint returned an invalid packet marker");
  }
  const std::size_t length = big_endian(header + 4);
  if (length < kPacketHeader || length > kMaxPacket) {
    return VelmoraError::message("IntelliJ Unix command endpoint returned an invalid packet length");
  }
  std::string body(length - kPacketHeader, '\0');
  TRY(read(body));
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 2) {
      return VelmoraError::message("IntelliJ Unix command endpoint returned a truncated field length");
    }
    const std::size_t size = big_endian(body.data() + at);
    at += 2;
    if (size > body.size() - at) return VelmoraError::message("IntelliJ Unix command endpoint returned a truncated field");
    std::string field = body.substr(at, size);
    at += size;
    for (std::size_t i = 0; i < field.size();) {
      if (!next_scalar(field, i)) {
        return VelmoraError::message("IntelliJ Unix command endpoint returned non-UTF-8 data");
      }
    }
    if (fields.size() == kMaxPacketFields) {
      return VelmoraError::message("IntelliJ Unix command endpoint returned too many fields");
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

std::optional<std::int32_t> parse_ide_script_exit_code(std::string_view text) noexcept {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  return text::parse_decimal<std::int32_t>(text, text::PlusSign::accepted);
}

}  // namespace velmora::ide_runtime
