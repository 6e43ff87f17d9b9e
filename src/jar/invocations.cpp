#include "jar/invocations.hpp"

#include <fmt/format.h>

#include <string>

namespace velmora::jar {

std::uint64_t method_invocation_count_with_opcode(const ParsedClass& parsed, const ParsedMethod& method,
                                                  std::string_view class_bytes, std::string_view owner,
                                                  std::string_view name, std::string_view descriptor,
                                                  std::optional<std::uint8_t> opcode) {
  const std::string_view code = method_code(method, class_bytes);
  std::uint64_t count = 0;
  std::uint64_t position = 0;
  while (position < code.size()) {
    const auto op = static_cast<std::uint8_t>(code[position]);
    const auto length = instruction_length(code, position);
    if (!length) return 0;
    if (op >= kInvokeVirtual && op <= kInvokeInterface && (!opcode || *opcode == op) && position + 2 < code.size()) {
      const auto index = static_cast<std::uint16_t>((static_cast<std::uint8_t>(code[position + 1]) << 8) |
                                                    static_cast<std::uint8_t>(code[position + 2]));
      const auto ref = parsed.member_ref(index);
      if (ref && ref->owner == owner && ref->name == name && ref->descriptor == descriptor) ++count;
    }
    position += *length;
  }
  return count;
}

std::uint64_t method_member_reference_count(const ParsedClass& parsed, const ParsedMethod& method,
                                            std::string_view class_bytes, std::string_view owner,
                                            std::string_view name, std::string_view descriptor) {
  return method_member_offsets(parsed, method, class_bytes, kInvokeInterface, owner, name, descriptor).size();
}

std::int64_t method_total_invocation_count(const ParsedMethod& method, std::string_view class_bytes) {
  if (!method.code) return 0;
  const std::string_view code = method_code(method, class_bytes);
  const auto offsets = decode_instruction_offsets(code);
  if (!offsets) return -1;
  std::int64_t count = 0;
  for (const auto offset : *offsets) {
    const auto op = static_cast<std::uint8_t>(code[offset]);
    if (op >= kInvokeVirtual && op <= kInvokeDynamic) ++count;
  }
  return count;
}

namespace {

Result<std::string_view> method_text(const ParsedClass& parsed, std::uint16_t index, std::string_view kind) {
  const auto text = TRY(parsed.utf8(index));
  if (!text) return VelmoraError::message(fmt::format("invalid method {} constant", kind));
  return *text;
}

}  // namespace

Status verify_managed_class_code_delta(std::string_view unmanaged_bytes, std::string_view managed_bytes,
                                       std::span<const MethodKey> targets, const CallTriple& unmanaged,
                                       const CallTriple& managed) {
  const ParsedClass before = TRY(ParsedClass::parse(unmanaged_bytes));
  const ParsedClass after = TRY(ParsedClass::parse(managed_bytes));
  if (before.methods.size() != after.methods.size()) {
    return VelmoraError::message("managed Fast Server Mode unexpectedly changed the method table");
  }
  for (const auto& method : before.methods) {
    const std::string_view name = TRY(method_text(before, method.name_index, "name"));
    const std::string_view descriptor = TRY(method_text(before, method.descriptor_index, "descriptor"));
    const std::string label = fmt::format("{}{}", name, descriptor);
    const ParsedMethod* other = find_parsed_method(after, name, descriptor);
    if (!other) return VelmoraError::message(fmt::format("managed Fast Server Mode lost `{}`", label));
    if (method.code.has_value() != other->code.has_value()) {
      return VelmoraError::message(fmt::format("managed Fast Server Mode changed Code presence for `{}`", label));
    }
    if (!method.code) continue;
    if (method.code->length != other->code->length) {
      return VelmoraError::message(fmt::format("managed Fast Server Mode changed bytecode length for `{}`", label));
    }
    const std::string_view old_code = method_code(method, unmanaged_bytes);
    const std::string_view new_code = method_code(*other, managed_bytes);
    bool is_target = false;
    for (const auto& target : targets.first(std::min<std::size_t>(targets.size(), 2))) {
      is_target = is_target || (target.name == name && target.descriptor == descriptor);
    }
    if (!is_target) {
      if (old_code != new_code) {
        return VelmoraError::message(fmt::format("managed Fast Server Mode changed unrelated method `{}`", label));
      }
      continue;
    }
    const auto old_calls = method_member_offsets(before, method, unmanaged_bytes, kInvokeVirtual, unmanaged.owner,
                                                 unmanaged.name, unmanaged.descriptor);
    const auto new_calls = method_member_offsets(after, *other, managed_bytes, kInvokeStatic, managed.owner,
                                                 managed.name, managed.descriptor);
    if (old_calls.size() != 1 || new_calls.size() != 1 || old_calls.front() != new_calls.front()) {
      return VelmoraError::message(fmt::format(
          "managed Fast Server Mode invocation bridge in `{}` did not retain its bytecode offset", label));
    }
    std::string bridged(old_code);
    bridged.replace(new_calls.front(), 3, new_code.substr(new_calls.front(), 3));
    if (bridged != new_code) {
      return VelmoraError::message(
          fmt::format("managed Fast Server Mode changed more than the three-byte invocation in `{}`", label));
    }
  }
  return ok();
}

VelmoraError mutation_hook_not_implemented() {
  return VelmoraError::message(
      "bytecode mutation is intentionally not implemented; use inspection, backup, and reporting APIs first");
}

}  // namespace velmora::jar
