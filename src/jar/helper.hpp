#pragma once
// The Fast Server Mode helper class that the capability adds to the runtime JAR
// (com/zedorizid/pc/api/productmodel/VelmoraFastServerMode, built from
// resources/jar/VelmoraFastServerMode.java as a Java 8 class by
// scripts/regenerate-fast-server-mode-helper), embedded as Base64 and pinned by its SHA-256.

#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::jar {

inline constexpr std::string_view kFastServerModeHelperEntry =
    "com/zedorizid/pc/api/productmodel/VelmoraFastServerMode.class";

// The verified helper bytes; fails when the embedded text is not Base64, not a Java 8 class file,
// or not the pinned bytes.
Result<std::string> fast_server_mode_helper_bytes();
// The same checks over any text and pin (the embedded ones above).
Result<std::string> verified_helper_bytes(std::string_view base64, std::string_view pin);

}  // namespace velmora::jar
