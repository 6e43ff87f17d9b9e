/*
 * Composes the path as text only: nothing on disk is checked or created, and with neither home
 * source usable the result starts at "/Library".
 */
#include "support/application_support.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::mac {

std::string userApplicationSupportDirectory() {
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
    home = value;
  } else if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  return home + "/Library/Application Support";
}

}  // namespace velmora::mac
