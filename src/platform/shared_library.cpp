#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <string>

#include <fmt/format.h>

namespace velmora::platform {

namespace {

std::string last_loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(std::string_view soname) {
  const std::string name(soname);
  // Never closed: the functions resolved from it are kept for the life of the process.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    return VelmoraError::message(fmt::format("could not load {}: {}", soname, last_loader_error()));
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(std::string_view name) const {
  const std::string symbol_name(name);
  ::dlerror();  // a null symbol is only an error when dlerror says so
  void* address = ::dlsym(handle_, symbol_name.c_str());
  if (const char* failure = ::dlerror(); failure != nullptr || address == nullptr) {
    return VelmoraError::message(
        fmt::format("{} has no {}: {}", soname_, name, failure != nullptr ? failure : "null address"));
  }
  return address;
}

}  // namespace velmora::platform
