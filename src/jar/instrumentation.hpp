#pragma once
// The two managed rewrites that route ProductModel verification and bulk loading through the
// Fast Server Mode helper: each turns one three-byte invokevirtual into an invokestatic of the
// helper's method, so no other byte of any method moves. The owner is a parameter (the earlier
// product's helper is re-derived to prove a legacy installation). Pure: the same input always
// gives the same bytes.

#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::jar {

inline constexpr std::string_view kProductModelImplClass = "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl";
inline constexpr std::string_view kProductModelImplLoaderClass =
    "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl$2";
inline constexpr std::string_view kProductModelLoaderClass = "com/zedorizid/pc/api/productmodel/ProductModelLoader";
inline constexpr std::string_view kVelmoraHelperClass = "com/zedorizid/pc/api/productmodel/VelmoraFastServerMode";
inline constexpr std::string_view kPellbrookHelperClass = "com/zedorizid/pc/api/productmodel/PellbrookFastServerMode";

Result<std::string> instrument_fast_server_mode_skip_class_for_owner(std::string_view class_bytes,
                                                                     std::string_view owner);
Result<std::string> instrument_fast_server_mode_boost_class_for_owner(std::string_view class_bytes,
                                                                      std::string_view owner);

}  // namespace velmora::jar
