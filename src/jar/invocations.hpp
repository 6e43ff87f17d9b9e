#pragma once
// Counting the calls of one member in a class's methods, and the proof that a managed rewrite
// changed nothing but its three-byte call instructions. Pure functions over class bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error/result.hpp"
#include "jar/class_reader.hpp"

namespace velmora::jar {

inline constexpr std::uint8_t kInvokeVirtual = 182;
inline constexpr std::uint8_t kInvokeSpecial = 183;
inline constexpr std::uint8_t kInvokeStatic = 184;
inline constexpr std::uint8_t kInvokeInterface = 185;
inline constexpr std::uint8_t kInvokeDynamic = 186;

struct CallTriple {
  std::string_view owner;
  std::string_view name;
  std::string_view descriptor;
};

struct MethodKey {
  std::string_view name;
  std::string_view descriptor;
};

// Invoke instructions 182 to 185 (only `opcode` when given) calling (owner, name, descriptor);
// 0 for a method without code, or whose code stops decoding anywhere.
std::uint64_t method_invocation_count_with_opcode(const ParsedClass& parsed, const ParsedMethod& method,
                                                  std::string_view class_bytes, std::string_view owner,
                                                  std::string_view name, std::string_view descriptor,
                                                  std::optional<std::uint8_t> opcode);
// invokeinterface calls of the member.
std::uint64_t method_member_reference_count(const ParsedClass& parsed, const ParsedMethod& method,
                                            std::string_view class_bytes, std::string_view owner,
                                            std::string_view name, std::string_view descriptor);
// Instructions 182 to 186; -1 when the code does not decode.
std::int64_t method_total_invocation_count(const ParsedMethod& method, std::string_view class_bytes);

// Succeeds when the managed class has the same methods with the same code presence and lengths,
// every method outside `targets` (one or two) is byte-identical, and each target differs only in
// its one invokevirtual of `unmanaged`, now an invokestatic of `managed` at the same offset.
Status verify_managed_class_code_delta(std::string_view unmanaged_bytes, std::string_view managed_bytes,
                                       std::span<const MethodKey> targets, const CallTriple& unmanaged,
                                       const CallTriple& managed);

// The fixed refusal where a generic bytecode mutation would otherwise be asked for.
VelmoraError mutation_hook_not_implemented();

}  // namespace velmora::jar
