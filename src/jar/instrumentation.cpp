#include "jar/instrumentation.hpp"

#include <array>

#include "jar/class_reader.hpp"
#include "jar/invocations.hpp"
#include "jar/rewrite.hpp"

namespace velmora::jar {

namespace {

constexpr std::string_view kGate = "shouldVerifyProductModel";
constexpr std::string_view kHelperGateDescriptor = "(Ljava/lang/Object;)Z";
constexpr std::string_view kLoad = "loadProductModelSkeletonFromFiles";
constexpr std::string_view kHelperLoad = "loadProductModel";
constexpr std::string_view kHelperLoadDescriptor = "(Lcom/zedorizid/pc/api/productmodel/ProductModelLoader;)V";
constexpr std::string_view kInitDescriptor = "()Lcom/zedorizid/pc/api/productmodel/ProductModelLoader;";
constexpr std::array<MethodKey, 2> kSkipTargets{
    MethodKey{"verifyProductModelIfNeeded", "()V"},
    MethodKey{"verifyAndUpdateLockedEntitiesIfNeeded", "(ZLcom/zedorizid/pl/system/bundle/EntityBundleImpl;)V"}};

}  // namespace

Result<std::string> instrument_fast_server_mode_skip_class_for_owner(std::string_view class_bytes,
                                                                     std::string_view owner) {
  const ParsedClass parsed = TRY(ParsedClass::parse(class_bytes));
  if (!skip_invocation_shape(parsed, class_bytes, kProductModelImplClass, "()Z", kInvokeVirtual)) {
    return VelmoraError::message("ProductModel verification callers changed before managed instrumentation");
  }
  auto [bytes, index] = TRY(append_static_method_ref(class_bytes, owner, kGate, kHelperGateDescriptor));
  for (const auto& target : kSkipTargets) {
    TRY(rewrite_exact_invocation(bytes, target.name, target.descriptor, kProductModelImplClass, kGate, "()Z", index));
  }
  const ParsedClass rewritten = TRY(ParsedClass::parse(bytes));
  if (!skip_invocation_shape(rewritten, bytes, owner, kHelperGateDescriptor, kInvokeStatic) ||
      class_invocation_count(rewritten, bytes, kProductModelImplClass, kGate, "()Z", false) != 0) {
    return VelmoraError::message("managed ProductModel verification instrumentation did not verify");
  }
  TRY(verify_managed_class_code_delta(class_bytes, bytes, kSkipTargets, {kProductModelImplClass, kGate, "()Z"},
                                      {owner, kGate, kHelperGateDescriptor}));
  return std::move(bytes);
}

Result<std::string> instrument_fast_server_mode_boost_class_for_owner(std::string_view class_bytes,
                                                                      std::string_view owner) {
  const ParsedClass parsed = TRY(ParsedClass::parse(class_bytes));
  if (!boost_invocation_shape(parsed, class_bytes, kProductModelLoaderClass, kLoad, "()V", kInvokeVirtual)) {
    return VelmoraError::message("ProductModel loader init method changed before managed boost instrumentation");
  }
  auto [bytes, index] = TRY(append_static_method_ref(class_bytes, owner, kHelperLoad, kHelperLoadDescriptor));
  TRY(rewrite_exact_invocation(bytes, "init", kInitDescriptor, kProductModelLoaderClass, kLoad, "()V", index));
  const ParsedClass rewritten = TRY(ParsedClass::parse(bytes));
  if (!boost_invocation_shape(rewritten, bytes, owner, kHelperLoad, kHelperLoadDescriptor, kInvokeStatic) ||
      class_invocation_count(rewritten, bytes, kProductModelLoaderClass, kLoad, "()V", false) != 0) {
    return VelmoraError::message("managed ProductModel bulk-load instrumentation did not verify");
  }
  const std::array<MethodKey, 1> targets{MethodKey{"init", kInitDescriptor}};
  TRY(verify_managed_class_code_delta(class_bytes, bytes, targets, {kProductModelLoaderClass, kLoad, "()V"},
                                      {owner, kHelperLoad, kHelperLoadDescriptor}));
  return std::move(bytes);
}

}  // namespace velmora::jar
