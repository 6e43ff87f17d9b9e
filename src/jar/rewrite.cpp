#include "jar/rewrite.hpp"

#include <fmt/format.h>

#include "jar/invocations.hpp"

namespace velmora::jar {

namespace {

void put_u2(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void put_utf8(std::string& out, std::string_view text) {
  out.push_back(1);
  put_u2(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

constexpr std::string_view kVerifyIfNeeded = "verifyProductModelIfNeeded";
constexpr std::string_view kVerifyLocked = "verifyAndUpdateLockedEntitiesIfNeeded";
constexpr std::string_view kVerifyLockedDescriptor = "(ZLcom/zedorizid/pl/system/bundle/EntityBundleImpl;)V";
constexpr std::string_view kInitDescriptor = "()Lcom/zedorizid/pc/api/productmodel/ProductModelLoader;";

std::uint64_t calls_in(const ParsedClass& parsed, std::string_view bytes, std::string_view method_name,
                       std::string_view method_descriptor, const CallTriple& call, std::uint8_t opcode,
                       bool& present) {
  const ParsedMethod* method = find_parsed_method(parsed, method_name, method_descriptor);
  present = method != nullptr;
  if (!method) return 0;
  return method_invocation_count_with_opcode(parsed, *method, bytes, call.owner, call.name, call.descriptor, opcode);
}

std::uint64_t calls_everywhere(const ParsedClass& parsed, std::string_view bytes, const CallTriple& call,
                               std::optional<std::uint8_t> opcode) {
  std::uint64_t total = 0;
  for (const auto& method : parsed.methods) {
    total += method_invocation_count_with_opcode(parsed, method, bytes, call.owner, call.name, call.descriptor, opcode);
  }
  return total;
}

}  // namespace

Result<std::pair<std::string, std::uint16_t>> append_static_method_ref(std::string_view class_bytes,
                                                                       std::string_view owner, std::string_view name,
                                                                       std::string_view descriptor) {
  const ParsedClass parsed = TRY(ParsedClass::parse(class_bytes));
  if (parsed.major_version < 52) {
    return VelmoraError::message(
        fmt::format("cannot link the Java 8 Fast Server Mode helper from class major {}", parsed.major_version));
  }
  const std::uint16_t count = parsed.constant_pool_count;
  if (count >= 65530) {
    return VelmoraError::message("ProductModel class constant pool has no capacity for Fast Server Mode");
  }
  if (parsed.constant_pool_end < 10 || parsed.constant_pool_end > class_bytes.size()) {
    return VelmoraError::message("invalid ProductModel class constant-pool boundary");
  }
  std::string entries;
  put_utf8(entries, owner);
  entries.push_back(7);
  put_u2(entries, count);
  put_utf8(entries, name);
  put_utf8(entries, descriptor);
  entries.push_back(12);
  put_u2(entries, static_cast<std::uint16_t>(count + 2));
  put_u2(entries, static_cast<std::uint16_t>(count + 3));
  entries.push_back(10);
  put_u2(entries, static_cast<std::uint16_t>(count + 1));
  put_u2(entries, static_cast<std::uint16_t>(count + 4));

  std::string out;
  out.reserve(class_bytes.size() + entries.size());
  out.append(class_bytes.substr(0, 8));
  put_u2(out, static_cast<std::uint16_t>(count + 6));
  out.append(class_bytes.substr(10, parsed.constant_pool_end - 10));
  out.append(entries);
  out.append(class_bytes.substr(parsed.constant_pool_end));
  return std::pair{std::move(out), static_cast<std::uint16_t>(count + 5)};
}

Status rewrite_exact_invocation(std::string& class_bytes, std::string_view method_name,
                                std::string_view method_descriptor, std::string_view owner, std::string_view member,
                                std::string_view member_descriptor, std::uint16_t new_index) {
  const ParsedClass parsed = TRY(ParsedClass::parse(class_bytes));
  const std::string label = fmt::format("{}{}", method_name, method_descriptor);
  const ParsedMethod* method = find_parsed_method(parsed, method_name, method_descriptor);
  if (!method) return VelmoraError::message(fmt::format("managed Fast Server Mode target `{}` is missing", label));
  if (!method->code) {
    return VelmoraError::message(fmt::format("managed Fast Server Mode target `{}` has no bytecode", label));
  }
  std::string code(method_code(*method, class_bytes));
  std::vector<std::uint64_t> found;
  std::uint64_t position = 0;
  while (position < code.size()) {
    if (static_cast<std::uint8_t>(code[position]) == kInvokeVirtual && position + 2 < code.size()) {
      const auto index = static_cast<std::uint16_t>((static_cast<std::uint8_t>(code[position + 1]) << 8) |
                                                    static_cast<std::uint8_t>(code[position + 2]));
      const auto ref = parsed.member_ref(index);
      if (ref && ref->owner == owner && ref->name == member && ref->descriptor == member_descriptor) {
        found.push_back(position);
      }
    }
    const auto length = instruction_length(code, position);
    if (!length) {
      return VelmoraError::message(fmt::format("cannot decode bytecode in `{}` at offset {}", label, position));
    }
    if (*length == 0 || *length > code.size() - position) {
      return VelmoraError::message(fmt::format("invalid bytecode length in `{}` at offset {}", label, position));
    }
    position += *length;
  }
  if (found.size() != 1) {
    return VelmoraError::message(
        fmt::format("expected exactly one managed Fast Server Mode call in `{}`, found {}", label, found.size()));
  }
  const std::uint64_t at = found.front();
  const std::string instruction{static_cast<char>(kInvokeStatic), static_cast<char>(new_index >> 8),
                                static_cast<char>(new_index & 0xFF)};
  code.replace(at, 3, instruction);
  class_bytes.replace(method->code->offset + at, 3, instruction);
  if (std::string_view(class_bytes).substr(method->code->offset, method->code->length) != code) {
    return VelmoraError::message(fmt::format("managed Fast Server Mode changed unexpected bytecode in `{}`", label));
  }
  return ok();
}

bool skip_invocation_shape(const ParsedClass& parsed, std::string_view class_bytes, std::string_view owner,
                           std::string_view descriptor, std::uint8_t opcode) {
  const CallTriple call{owner, "shouldVerifyProductModel", descriptor};
  bool first = false;
  bool second = false;
  return calls_in(parsed, class_bytes, kVerifyIfNeeded, "()V", call, opcode, first) == 1 && first &&
         calls_in(parsed, class_bytes, kVerifyLocked, kVerifyLockedDescriptor, call, opcode, second) == 1 && second &&
         calls_everywhere(parsed, class_bytes, call, opcode) == 2;
}

bool boost_invocation_shape(const ParsedClass& parsed, std::string_view class_bytes, std::string_view owner,
                            std::string_view name, std::string_view descriptor, std::uint8_t opcode) {
  const CallTriple call{owner, name, descriptor};
  bool present = false;
  return calls_in(parsed, class_bytes, "init", kInitDescriptor, call, opcode, present) == 1 && present &&
         calls_everywhere(parsed, class_bytes, call, opcode) == 1;
}

std::uint64_t class_invocation_count(const ParsedClass& parsed, std::string_view class_bytes, std::string_view owner,
                                     std::string_view name, std::string_view descriptor, bool invokestatic_only) {
  return calls_everywhere(parsed, class_bytes, CallTriple{owner, name, descriptor},
                          invokestatic_only ? std::optional<std::uint8_t>(kInvokeStatic) : std::nullopt);
}

bool forced_boolean_patch_shape(std::string_view code) {
  if (code == std::string_view("\x04\xAC", 2)) return true;
  if (code.size() < 4 || !code.starts_with(std::string_view("\x04\xAC", 2)) ||
      !code.ends_with(std::string_view("\x04\xAC", 2))) {
    return false;
  }
  for (std::size_t i = 2; i + 2 < code.size(); ++i) {
    if (code[i] != 0) return false;
  }
  return true;
}

}  // namespace velmora::jar
