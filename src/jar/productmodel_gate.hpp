#pragma once
// The ProductModel verification gate `shouldVerifyProductModel()Z` of ProductModelImpl: finding
// it, classifying its bytecode (unchanged, disabled by the legacy patch, property-gated) and the
// legacy patch that makes it return false.
//
// The legacy patch is applied only to a gate of exactly two bytes (iconst_1, ireturn, or a gate
// the heuristic accepts that is two bytes long): over a longer gate the padded form leaves bytes
// after the ireturn without a stack map frame, and HotSpot refuses the class when the server
// starts. Every form is still recognised, so a JAR patched elsewhere is restored all the same.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jar/class_reader.hpp"

namespace velmora::jar {

inline constexpr std::string_view kProductModelImplEntry =
    "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class";

struct ProductModelGate {
  const ParsedMethod* method = nullptr;
  ParsedCode code;
};

struct ProductModelGateInspection {
  bool verification_disabled = false;
  bool exact_legacy_patch = false;
  bool uses_skip_property = false;
  bool operator==(const ProductModelGateInspection&) const = default;
};

Result<ProductModelGate> productmodel_verification_gate(const ParsedClass& parsed);
Result<ProductModelGateInspection> inspect_productmodel_impl_class(std::string_view class_bytes);
bool method_uses_productmodel_skip_property(const ParsedClass& parsed, const ParsedMethod& method);
// Plain byte searches over the method's code, not aligned to instructions.
bool method_looks_like_productmodel_verification_gate(const ParsedClass& parsed, const ParsedMethod& method,
                                                      std::string_view class_bytes);
// True when the gate was already disabled (the buffer untouched); false when the buffer now holds
// the patched class.
Result<bool> patch_productmodel_impl_class(std::string& class_bytes);

}  // namespace velmora::jar
