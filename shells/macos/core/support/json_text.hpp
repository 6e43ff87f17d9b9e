#pragma once
// The app's compact JSON arguments (target lists handed to the engine) with every "/" written as
// "\/", as the app's peers write them. Only for compact JSON, where a slash occurs inside strings.

#include <string>
#include <string_view>

namespace velmora::mac {

std::string withEscapedSlashes(std::string_view compactJSON);

}  // namespace velmora::mac
