#pragma once
// The Java launcher's own argument grammar: which options take a separate value, where the
// main class stands, and whether an argument may still be an @argfile reference.
// Pure functions; nothing here reads files or fails.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::process_scan {

// True exactly for the launcher options whose value is the next argument ("-cp",
// "--module-path", ...). "-jar", "-m" and "--module" are not among them: what follows
// them is the main position.
bool java_launcher_option_requires_value(std::string_view argument) noexcept;

// The launcher's running state over already expanded arguments.
struct JavaLauncherArgumentState {
  bool expects_value = false;    // the previous argument takes a separate value
  bool main_reached = false;     // past the main class, module or JAR: application arguments
  bool argfiles_enabled = true;  // cleared by "--disable-@files"

  // Advances over one argument (never an argfile reference itself).
  void observe(std::string_view argument) noexcept;
};

// Where the main class stands in an unexpanded argument vector (element 0 is the program).
struct JavaMainClassIndex {
  enum class Kind { found, absent, ambiguous };
  Kind kind = Kind::absent;
  std::size_t index = 0;  // meaningful for found and ambiguous

  friend bool operator==(const JavaMainClassIndex&, const JavaMainClassIndex&) = default;
};

// Found at the main class; absent for a JAR or module launch or no main class at all;
// ambiguous at an @argfile, "--", or a value option missing its value.
JavaMainClassIndex java_main_class_index(const std::vector<std::string>& arguments);

}  // namespace velmora::process_scan
