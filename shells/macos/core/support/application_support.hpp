#pragma once
// The user's Application Support folder as the app's private state uses it: HOME +
// "/Library/Application Support" (the account database's home when HOME is unset or empty).

#include <string>

namespace velmora::mac {

std::string userApplicationSupportDirectory();

}  // namespace velmora::mac
