#include "jar/productmodel_gate.hpp"

#include <fmt/format.h>

#include "jar/rewrite.hpp"

namespace velmora::jar {

namespace {

constexpr std::string_view kGateLabel = "shouldVerifyProductModel()Z";
const std::string kDisabled("\x03\xAC", 2);

bool legacy_exact(std::string_view code) {
  if (!code.starts_with(kDisabled)) return false;
  if (code.size() == 2) return true;
  if (code.size() < 4 || !code.ends_with(kDisabled)) return false;
  for (std::size_t i = 2; i + 2 < code.size(); ++i) {
    if (code[i] != 0) return false;
  }
  return true;
}

struct CheckedGate {
  ParsedClass parsed;
  ProductModelGate gate;
  std::string_view code;
};

Result<CheckedGate> checked_gate(std::string_view class_bytes) {
  CheckedGate checked{TRY(ParsedClass::parse(class_bytes)), {}, {}};
  checked.gate = TRY(productmodel_verification_gate(checked.parsed));
  if (checked.gate.code.max_stack == 0) {
    return VelmoraError::message(
        fmt::format("`{}` has max_stack=0 and cannot return a boolean patch value", kGateLabel));
  }
  if (checked.gate.code.exception_table_length != 0) {
    return VelmoraError::message(fmt::format(
        "`{}` has an exception table and is not a supported ProductModel verification gate shape", kGateLabel));
  }
  if (checked.gate.code.length < 2) {
    return VelmoraError::message(fmt::format("`{}` bytecode is too short to patch", kGateLabel));
  }
  checked.code = class_bytes.substr(checked.gate.code.offset, checked.gate.code.length);
  return checked;
}

VelmoraError unsupported_shape() {
  return VelmoraError::message(
      fmt::format("`{}` did not match a supported ProductModel verification gate shape", kGateLabel));
}

}  // namespace

Result<ProductModelGate> productmodel_verification_gate(const ParsedClass& parsed) {
  for (const auto& method : parsed.methods) {
    if (method.name_index >= parsed.constant_pool.size() || method.descriptor_index >= parsed.constant_pool.size()) {
      continue;
    }
    if (parsed.text_at(method.name_index) != "shouldVerifyProductModel" ||
        parsed.text_at(method.descriptor_index) != "()Z") {
      continue;
    }
    if (!method.code) return VelmoraError::message(fmt::format("`{}` has no bytecode to patch", kGateLabel));
    return ProductModelGate{&method, *method.code};
  }
  return VelmoraError::message(fmt::format("Zedorizid jar class `{}` does not contain `{}`", kProductModelImplEntry,
                                           kGateLabel));
}

bool method_uses_productmodel_skip_property(const ParsedClass& parsed, const ParsedMethod& method) {
  for (const auto index : method.referenced_utf8) {
    if (parsed.text_at(index) == "gw.pm.skipvalidation") return true;
  }
  return false;
}

bool method_looks_like_productmodel_verification_gate(const ParsedClass& parsed, const ParsedMethod& method,
                                                      std::string_view class_bytes) {
  if (method_uses_productmodel_skip_property(parsed, method)) return true;
  bool mentions = false;
  for (const auto index : method.referenced_utf8) {
    const auto text = parsed.text_at(index);
    if (!text) continue;
    for (const std::string_view word : {"ProductModel", "productmodel", "verify", "Verify"}) {
      mentions = mentions || text->find(word) != std::string_view::npos;
    }
  }
  const std::string_view code = method_code(method, class_bytes);
  const bool returns = code.find('\xAC') != std::string_view::npos;
  const bool reads = code.find(std::string_view("\x2A\xB6", 2)) != std::string_view::npos ||
                     code.find(std::string_view("\x2A\xB4", 2)) != std::string_view::npos ||
                     code.find('\x99') != std::string_view::npos || code.find('\x9A') != std::string_view::npos;
  return mentions && returns && reads;
}

Result<ProductModelGateInspection> inspect_productmodel_impl_class(std::string_view class_bytes) {
  const CheckedGate checked = TRY(checked_gate(class_bytes));
  if (checked.code.starts_with(kDisabled)) return ProductModelGateInspection{true, legacy_exact(checked.code), false};
  if (forced_boolean_patch_shape(checked.code)) return ProductModelGateInspection{};
  if (!method_looks_like_productmodel_verification_gate(checked.parsed, *checked.gate.method, class_bytes)) {
    return unsupported_shape();
  }
  return ProductModelGateInspection{false, false,
                                    method_uses_productmodel_skip_property(checked.parsed, *checked.gate.method)};
}

Result<bool> patch_productmodel_impl_class(std::string& class_bytes) {
  const CheckedGate checked = TRY(checked_gate(class_bytes));
  if (checked.code.starts_with(kDisabled)) return true;
  if (!forced_boolean_patch_shape(checked.code) &&
      !method_looks_like_productmodel_verification_gate(checked.parsed, *checked.gate.method, class_bytes)) {
    return unsupported_shape();
  }
  if (checked.code.size() != 2) {
    return VelmoraError::message(fmt::format(
        "`{}` is {} bytes long; the legacy ProductModel verification patch is applied only to a 2-byte gate, because "
        "the bytes it would leave after the return fail class verification at server start",
        kGateLabel, checked.code.size()));
  }
  class_bytes.replace(checked.gate.code.offset, 2, kDisabled);
  return false;
}

}  // namespace velmora::jar
