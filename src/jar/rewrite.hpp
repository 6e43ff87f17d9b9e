#pragma once
// Byte-level call-site rewriting: appending a static method reference to a class's constant pool,
// turning one exact invokevirtual into an invokestatic in place, and the call shapes that a
// rewrite expects before it and produces after it. Pure functions over caller-owned bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "jar/class_reader.hpp"

namespace velmora::jar {

// The class with six entries appended at the pool's end (Utf8 owner, Class, Utf8 name, Utf8
// descriptor, NameAndType, Methodref) and the index of the Methodref. Needs major version 52 or
// later and a declared pool count below 65530.
Result<std::pair<std::string, std::uint16_t>> append_static_method_ref(std::string_view class_bytes,
                                                                       std::string_view owner, std::string_view name,
                                                                       std::string_view descriptor);

// Rewrites the one invokevirtual of (owner, member, member_descriptor) in the method into an
// invokestatic of `new_index`, in place. On an error after the write the caller discards the bytes.
Status rewrite_exact_invocation(std::string& class_bytes, std::string_view method_name,
                                std::string_view method_descriptor, std::string_view owner, std::string_view member,
                                std::string_view member_descriptor, std::uint16_t new_index);

// Exactly one call of owner.shouldVerifyProductModel{descriptor} with `opcode` in each of the two
// verification callers and two in the whole class.
bool skip_invocation_shape(const ParsedClass& parsed, std::string_view class_bytes, std::string_view owner,
                           std::string_view descriptor, std::uint8_t opcode);
// Exactly one call in init()…ProductModelLoader; and one in the whole class.
bool boost_invocation_shape(const ParsedClass& parsed, std::string_view class_bytes, std::string_view owner,
                            std::string_view name, std::string_view descriptor, std::uint8_t opcode);
// Calls of the member across all methods; only invokestatic with the flag.
std::uint64_t class_invocation_count(const ParsedClass& parsed, std::string_view class_bytes, std::string_view owner,
                                     std::string_view name, std::string_view descriptor, bool invokestatic_only);
// `iconst_1; ireturn`, or that pair at both ends of a run of nops.
bool forced_boolean_patch_shape(std::string_view code);

}  // namespace velmora::jar
