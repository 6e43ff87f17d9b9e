#include "jar/class_reader.hpp"

#include <fmt/format.h>

#include <limits>

#include "text/text.hpp"

namespace velmora::jar {

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of ProductModel class";

VelmoraError unexpected_end() { return VelmoraError::message(std::string(kUnexpectedEnd)); }

std::uint8_t byte_at(std::string_view bytes, std::uint64_t position) {
  return static_cast<std::uint8_t>(bytes[position]);
}

std::uint16_t be16(std::string_view bytes, std::uint64_t position) {
  return static_cast<std::uint16_t>((byte_at(bytes, position) << 8) | byte_at(bytes, position + 1));
}

std::uint32_t be32(std::string_view bytes, std::uint64_t position) {
  return (static_cast<std::uint32_t>(be16(bytes, position)) << 16) | be16(bytes, position + 2);
}

// The offset of the first invalid sequence, for the decoder's description.
std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    char32_t code_point = 0;
    const std::size_t length = text::decode_one(text.substr(offset), &code_point);
    if (length == 0) return fmt::format("invalid utf-8 sequence at byte {}", offset);
    offset += length;
  }
  return std::nullopt;
}

Result<ConstantPoolEntry> read_entry(ClassReader& reader, std::uint8_t tag) {
  switch (tag) {
    case 1: {
      const std::uint16_t length = TRY(reader.u2());
      const std::string_view text = TRY(reader.bytes(length));
      if (auto error = utf8_error(text)) {
        return VelmoraError::message(fmt::format("invalid UTF-8 in ProductModel class constant pool: {}", *error));
      }
      return CpUtf8{std::string(text)};
    }
    case 7:
      return CpClass{TRY(reader.u2())};
    case 8:
      return CpString{TRY(reader.u2())};
    case 9:
    case 10:
    case 11: {
      const std::uint16_t class_index = TRY(reader.u2());
      return CpMemberRef{class_index, TRY(reader.u2())};
    }
    case 12: {
      const std::uint16_t name_index = TRY(reader.u2());
      return CpNameAndType{name_index, TRY(reader.u2())};
    }
    case 3:
    case 4:
    case 17:
    case 18:
      TRY(reader.skip(4));
      return CpOpaque{};
    case 5:
    case 6:
      TRY(reader.skip(8));
      return CpOpaque{};
    case 15:
      TRY(reader.skip(3));
      return CpOpaque{};
    case 16:
    case 19:
    case 20:
      TRY(reader.skip(2));
      return CpOpaque{};
    default:
      return VelmoraError::message(fmt::format("unsupported ProductModel class constant pool tag {}", tag));
  }
}

// The Utf8 entries a method's instructions reach through their constant-pool operands.
void collect_referenced(const ParsedClass& parsed, std::string_view code, std::set<std::uint16_t>& set) {
  std::uint64_t position = 0;
  while (position < code.size()) {
    const std::uint8_t opcode = byte_at(code, position);
    if (opcode == 18) {
      if (position + 1 < code.size()) parsed.referenced_utf8_indices(byte_at(code, position + 1), set);
      position += 2;
      continue;
    }
    const bool wide_index = opcode == 19 || opcode == 20 || (opcode >= 178 && opcode <= 187) || opcode == 189 ||
                            opcode == 192 || opcode == 193;
    if (wide_index && position + 2 < code.size()) parsed.referenced_utf8_indices(be16(code, position + 1), set);
    position += instruction_length(code, position).value_or(1);
  }
}

bool invalid_index(const ParsedClass& parsed, std::uint16_t index) { return index >= parsed.constant_pool.size(); }

}  // namespace

Result<std::uint64_t> ClassReader::advance(std::uint64_t count) {
  if (count > std::numeric_limits<std::uint64_t>::max() - position_) {
    return VelmoraError::message("ProductModel class offset overflow");
  }
  const std::uint64_t end = position_ + count;
  if (end > bytes_.size()) return unexpected_end();
  const std::uint64_t start = position_;
  position_ = end;
  return start;
}

Result<std::uint8_t> ClassReader::u1() { return byte_at(bytes_, TRY(advance(1))); }
Result<std::uint16_t> ClassReader::u2() { return be16(bytes_, TRY(advance(2))); }
Result<std::uint32_t> ClassReader::u4() { return be32(bytes_, TRY(advance(4))); }
Status ClassReader::skip(std::uint64_t count) {
  TRY(advance(count));
  return ok();
}
Result<std::string_view> ClassReader::bytes(std::uint64_t count) {
  const std::uint64_t start = TRY(advance(count));
  return bytes_.substr(start, count);
}

Status skip_attributes(ClassReader& reader) {
  const std::uint16_t count = TRY(reader.u2());
  for (std::uint16_t i = 0; i < count; ++i) {
    TRY(reader.u2());
    const std::uint32_t length = TRY(reader.u4());
    TRY(reader.skip(length));
  }
  return ok();
}

Result<std::vector<ParsedField>> read_fields(ClassReader& reader) {
  const std::uint16_t count = TRY(reader.u2());
  std::vector<ParsedField> fields;
  fields.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    ParsedField field;
    field.access_flags = TRY(reader.u2());
    field.name_index = TRY(reader.u2());
    field.descriptor_index = TRY(reader.u2());
    TRY(skip_attributes(reader));
    fields.push_back(field);
  }
  return fields;
}

Result<std::vector<ParsedMethod>> read_methods(ClassReader& reader, const ParsedClass& pool) {
  const std::uint16_t count = TRY(reader.u2());
  std::vector<ParsedMethod> methods;
  methods.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    ParsedMethod method;
    method.access_flags = TRY(reader.u2());
    method.name_index = TRY(reader.u2());
    method.descriptor_index = TRY(reader.u2());
    const std::uint16_t attributes = TRY(reader.u2());
    for (std::uint16_t a = 0; a < attributes; ++a) {
      const std::uint16_t name_index = TRY(reader.u2());
      const std::uint32_t length = TRY(reader.u4());
      const std::uint64_t info_start = reader.position();
      const std::string_view info = TRY(reader.bytes(length));
      if (pool.text_at(name_index) != std::optional<std::string_view>("Code")) continue;
      if (length < 8) return unexpected_end();
      const std::uint64_t code_length = be32(info, 4);
      if (code_length + 8 > length) return unexpected_end();
      if (info_start > std::numeric_limits<std::uint64_t>::max() - 8) {
        return VelmoraError::message("ProductModel Code attribute offset overflow");
      }
      if (code_length + 10 > length) return unexpected_end();
      const std::uint64_t exceptions = be16(info, 8 + code_length);
      if (10 + code_length + 8 * exceptions > length) return unexpected_end();
      ClassReader nested(info, 10 + code_length + 8 * exceptions);
      TRY(skip_attributes(nested));
      if (nested.position() != length) {
        return VelmoraError::message("ProductModel Code attribute length does not match its contents");
      }
      method.code = ParsedCode{info_start + 8, static_cast<std::uint32_t>(code_length), be16(info, 0),
                               static_cast<std::uint16_t>(exceptions)};
      collect_referenced(pool, info.substr(8, code_length), method.referenced_utf8);
    }
    methods.push_back(std::move(method));
  }
  return methods;
}

Result<ParsedClass> ParsedClass::parse(std::string_view bytes) {
  if (bytes.size() < 4) return unexpected_end();
  if (be32(bytes, 0) != 0xCAFEBABE) {
    return VelmoraError::message("target ProductModel class is not a JVM class file");
  }
  if (bytes.size() < 10) return unexpected_end();
  ParsedClass parsed;
  parsed.major_version = be16(bytes, 6);
  parsed.constant_pool_count = be16(bytes, 8);
  parsed.constant_pool.reserve(parsed.constant_pool_count == 0 ? 1 : parsed.constant_pool_count);
  parsed.constant_pool.emplace_back(CpUnusable{});
  ClassReader reader(bytes, 10);
  while (parsed.constant_pool.size() < parsed.constant_pool_count) {
    const std::uint8_t tag = TRY(reader.u1());
    parsed.constant_pool.push_back(TRY(read_entry(reader, tag)));
    if (tag == 5 || tag == 6) parsed.constant_pool.emplace_back(CpOpaque{});
  }
  parsed.constant_pool_end = reader.position();
  parsed.access_flags = TRY(reader.u2());
  TRY(reader.skip(4));
  const std::uint16_t interfaces = TRY(reader.u2());
  TRY(reader.skip(2 * static_cast<std::uint64_t>(interfaces)));
  parsed.fields = TRY(read_fields(reader));
  parsed.methods = TRY(read_methods(reader, parsed));
  return parsed;
}

std::optional<std::string_view> ParsedClass::text_at(std::uint16_t index) const {
  if (invalid_index(*this, index)) return std::nullopt;
  if (const auto* utf8 = std::get_if<CpUtf8>(&constant_pool[index])) return utf8->text;
  return std::nullopt;
}

Result<std::optional<std::string_view>> ParsedClass::utf8(std::uint16_t index) const {
  if (invalid_index(*this, index)) {
    return VelmoraError::message(fmt::format("invalid ProductModel class constant pool index {}", index));
  }
  return text_at(index);
}

std::optional<std::string_view> ParsedClass::class_name(std::uint16_t index) const {
  if (invalid_index(*this, index)) return std::nullopt;
  const auto* entry = std::get_if<CpClass>(&constant_pool[index]);
  return entry ? text_at(entry->name_index) : std::nullopt;
}

std::optional<MemberRefTexts> ParsedClass::member_ref(std::uint16_t index) const {
  if (invalid_index(*this, index)) return std::nullopt;
  const auto* ref = std::get_if<CpMemberRef>(&constant_pool[index]);
  if (!ref || invalid_index(*this, ref->name_and_type_index)) return std::nullopt;
  const auto owner = class_name(ref->class_index);
  const auto* nat = std::get_if<CpNameAndType>(&constant_pool[ref->name_and_type_index]);
  if (!owner || !nat) return std::nullopt;
  const auto name = text_at(nat->name_index);
  const auto descriptor = text_at(nat->descriptor_index);
  if (!name || !descriptor) return std::nullopt;
  return MemberRefTexts{std::string(*owner), std::string(*name), std::string(*descriptor)};
}

void ParsedClass::referenced_utf8_indices(std::uint16_t index, std::set<std::uint16_t>& set) const {
  if (invalid_index(*this, index)) return;
  const auto is_utf8 = [&](std::uint16_t i) { return text_at(i).has_value(); };
  const auto add_utf8 = [&](std::uint16_t i) {
    if (is_utf8(i)) set.insert(i);
  };
  const ConstantPoolEntry& entry = constant_pool[index];
  if (std::holds_alternative<CpUtf8>(entry)) {
    set.insert(index);
  } else if (const auto* c = std::get_if<CpClass>(&entry)) {
    add_utf8(c->name_index);
  } else if (const auto* s = std::get_if<CpString>(&entry)) {
    add_utf8(s->string_index);
  } else if (const auto* nat = std::get_if<CpNameAndType>(&entry)) {
    add_utf8(nat->name_index);
    add_utf8(nat->descriptor_index);
  } else if (const auto* ref = std::get_if<CpMemberRef>(&entry)) {
    if (!invalid_index(*this, ref->class_index)) {
      if (const auto* c = std::get_if<CpClass>(&constant_pool[ref->class_index])) add_utf8(c->name_index);
    }
    if (!invalid_index(*this, ref->name_and_type_index)) {
      if (const auto* nat = std::get_if<CpNameAndType>(&constant_pool[ref->name_and_type_index])) {
        add_utf8(nat->name_index);
        add_utf8(nat->descriptor_index);
      }
    }
  }
}

bool ParsedClass::method_with_flags(std::string_view name, std::string_view descriptor, std::uint16_t required,
                                    std::uint16_t forbidden) const {
  for (const auto& method : methods) {
    if (text_at(method.name_index) == name && text_at(method.descriptor_index) == descriptor &&
        (method.access_flags & required) == required && (method.access_flags & forbidden) == 0) {
      return true;
    }
  }
  return false;
}

const ParsedMethod* find_parsed_method(const ParsedClass& parsed, std::string_view name, std::string_view descriptor) {
  for (const auto& method : parsed.methods) {
    if (parsed.text_at(method.name_index) == name && parsed.text_at(method.descriptor_index) == descriptor) {
      return &method;
    }
  }
  return nullptr;
}

std::string_view method_code(const ParsedMethod& method, std::string_view class_bytes) {
  if (!method.code || method.code->offset > class_bytes.size()) return {};
  return class_bytes.substr(method.code->offset, method.code->length);
}

std::optional<std::uint64_t> instruction_length(std::string_view code, std::uint64_t position) {
  if (position >= code.size()) return std::nullopt;
  const std::uint8_t opcode = byte_at(code, position);
  const auto aligned = [&] { return (position + 4) & ~std::uint64_t{3}; };
  switch (opcode) {
    case 16:
    case 18:
    case 188:
    case 169:
      return 2;
    case 17:
    case 19:
    case 20:
    case 132:
    case 187:
    case 189:
    case 192:
    case 193:
    case 198:
    case 199:
      return 3;
    case 197:
      return 4;
    case 185:
    case 186:
    case 200:
    case 201:
      return 5;
    case 170: {
      const std::uint64_t words = aligned();
      if (words + 12 > code.size()) return std::nullopt;
      const auto low = static_cast<std::int32_t>(be32(code, words + 4));
      const auto high = static_cast<std::int32_t>(be32(code, words + 8));
      std::int32_t count = 0;
      if (__builtin_sub_overflow(high, low, &count) || __builtin_add_overflow(count, 1, &count)) return std::nullopt;
      const std::int64_t length = 4 * std::int64_t{count} + 16 - static_cast<std::int64_t>(position % 4);
      if (length < 1) return std::nullopt;
      return static_cast<std::uint64_t>(length);
    }
    case 171: {
      const std::uint64_t words = aligned();
      if (words + 8 > code.size()) return std::nullopt;
      const auto pairs = static_cast<std::int32_t>(be32(code, words + 4));
      const std::int64_t length = 8 * std::int64_t{pairs} + 12 - static_cast<std::int64_t>(position % 4);
      if (length < 1) return std::nullopt;
      return static_cast<std::uint64_t>(length);
    }
    case 196:
      if (position + 1 >= code.size()) return std::nullopt;
      return byte_at(code, position + 1) == 132 ? 6 : 4;
    default:
      break;
  }
  if ((opcode >= 21 && opcode <= 25) || (opcode >= 54 && opcode <= 58)) return 2;
  if ((opcode >= 153 && opcode <= 168) || (opcode >= 178 && opcode <= 184)) return 3;
  return 1;
}

std::optional<std::vector<std::uint64_t>> decode_instruction_offsets(std::string_view code) {
  std::vector<std::uint64_t> offsets;
  std::uint64_t position = 0;
  while (position < code.size()) {
    const auto length = instruction_length(code, position);
    if (!length || *length == 0) return std::nullopt;
    offsets.push_back(position);
    if (*length > code.size() - position) return std::nullopt;
    position += *length;
  }
  return offsets;
}

std::optional<std::uint16_t> instruction_constant_pool_index(std::string_view code, std::uint64_t position) {
  if (position >= code.size()) return std::nullopt;
  const std::uint8_t opcode = byte_at(code, position);
  if (opcode == 18) {
    if (position + 1 >= code.size()) return std::nullopt;
    return byte_at(code, position + 1);
  }
  const bool wide_index = opcode == 19 || opcode == 20 || (opcode >= 178 && opcode <= 185) || opcode == 187 ||
                          opcode == 189 || opcode == 192 || opcode == 193;
  if (!wide_index || position + 2 >= code.size()) return std::nullopt;
  return be16(code, position + 1);
}

std::optional<std::uint64_t> short_branch_target(std::string_view code, std::uint64_t position) {
  if (position >= code.size() || position + 2 >= code.size()) return std::nullopt;
  const auto offset = static_cast<std::int16_t>(be16(code, position + 1));
  const std::int64_t target = static_cast<std::int64_t>(position) + offset;
  if (target < 0) return std::nullopt;
  return static_cast<std::uint64_t>(target);
}

std::vector<std::uint64_t> method_member_offsets(const ParsedClass& parsed, const ParsedMethod& method,
                                                 std::string_view class_bytes, std::uint8_t opcode,
                                                 std::string_view owner, std::string_view name,
                                                 std::string_view descriptor) {
  std::vector<std::uint64_t> matches;
  if (!method.code) return matches;
  const std::string_view code = method_code(method, class_bytes);
  const auto offsets = decode_instruction_offsets(code);
  if (!offsets) return matches;
  for (const std::uint64_t offset : *offsets) {
    if (byte_at(code, offset) != opcode) continue;
    const auto index = instruction_constant_pool_index(code, offset);
    if (!index || invalid_index(parsed, *index)) continue;
    if (opcode == 187) {
      if (parsed.class_name(*index) == owner) matches.push_back(offset);
      continue;
    }
    const auto ref = parsed.member_ref(*index);
    if (ref && ref->owner == owner && ref->name == name && ref->descriptor == descriptor) matches.push_back(offset);
  }
  return matches;
}

bool ordered_member_references(const ParsedClass& parsed, const ParsedMethod& method, std::string_view class_bytes,
                               const std::array<ExpectedReference, 6>& expected, std::size_t count) {
  const std::size_t used = (count >= 3 && count <= 5) ? count : expected.size();
  std::optional<std::uint64_t> previous;
  for (std::size_t i = 0; i < used; ++i) {
    const auto& reference = expected[i];
    const auto offsets = method_member_offsets(parsed, method, class_bytes, reference.opcode, reference.owner,
                                               reference.name, reference.descriptor);
    if (offsets.size() != 1) return false;
    if (previous && offsets.front() <= *previous) return false;
    previous = offsets.front();
  }
  return true;
}

bool method_references_all(const ParsedClass& parsed, const ParsedMethod& method,
                           const std::array<std::string_view, 8>& texts, std::size_t count) {
  const std::size_t used = (count >= 5 && count <= 7) ? count : texts.size();
  std::set<std::string_view> referenced;
  for (const std::uint16_t index : method.referenced_utf8) {
    if (auto text = parsed.text_at(index)) referenced.insert(*text);
  }
  for (std::size_t i = 0; i < used; ++i) {
    if (!referenced.contains(texts[i])) return false;
  }
  return true;
}

}  // namespace velmora::jar
