#pragma once
// The correction recipe for the Zedorizid diagnostic reader on the builder class path, embedded
// byte for byte. It is empty ("[]") until vendor values exist.

#include <string_view>

namespace velmora::headless_jps::reader_compatibility {

std::string_view reader_recipe();

}  // namespace velmora::headless_jps::reader_compatibility
