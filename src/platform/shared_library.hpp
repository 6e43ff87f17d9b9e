#pragma once
// Loading a shared library at run time, on first use, so that a program run that never needs it
// does not pay for loading it and its dependencies at start-up.
//
// A library is opened by its versioned soname (resolved as the dynamic linker would: RTLD_NOW,
// RTLD_LOCAL) and stays loaded for the rest of the process. Failures are VelmoraError messages
// that name the library and carry the dynamic linker's own reason. Safe to call from any thread.

#include <string_view>

#include "error/result.hpp"

namespace velmora::platform {

class SharedLibrary {
 public:
  // Opens the library, or fails with "could not load {soname}: {reason}".
  static Result<SharedLibrary> open(std::string_view soname);

  // The address of the named function, or fails with "{soname} has no {name}: {reason}".
  Result<void*> symbol(std::string_view name) const;

  // Resolves `name` into a function pointer of the caller's type.
  template <class Function>
  Status resolve(Function*& slot, std::string_view name) const {
    void* address = TRY(symbol(name));
    slot = reinterpret_cast<Function*>(address);
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string_view soname) : handle_(handle), soname_(soname) {}
  void* handle_;
  std::string_view soname_;  // the caller's constant
};

}  // namespace velmora::platform
