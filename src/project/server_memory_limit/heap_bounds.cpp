// Heap bounds and the server heap limit of an Application's VM arguments.

#include "project/server_memory_limit/heap_bounds.hpp"

#include <string>

#include "jvm_memory_size/jvm_memory_size.hpp"
#include "project/server_memory_limit/parse.hpp"
#include "project/vm_parameters.hpp"

namespace velmora::project::server_memory_limit {

namespace {

constexpr std::string_view kLabel = "Application VM_PARAMETERS";

// The argument as the JVM receives it: the launcher drops the quote characters.
std::string without_quotes(std::string_view argument) {
  // Quotes are dropped wherever they stand, so `-Xmx"2g"` is read as `-Xmx2g`.
  std::string out;
  for (const char c : argument) {
    if (c != '"' && c != '\'') out += c;
  }
  return out;
}

// These forms make the JVM read further arguments or flags from a file, so the settings in that
// file do not show in the argument text.
bool is_indirection(std::string_view argument) {
  return argument.starts_with('@') || argument.starts_with("-XX:VMOptionsFile") || argument.starts_with("-XX:Flags");
}

}  // namespace

// Each occurrence is translated as it is met, so a malformed size fails the call even if a later
// argument would override it. With `-Xmx1g -Xmx2g` the bound is 2 GiB.
Result<ApplicationHeapBounds> validated_translated_application_heap_bounds(std::string_view vm_arguments) {
  ApplicationHeapBounds bounds;
  for (const std::string& raw : project::split_vm_arguments(vm_arguments)) {
    const std::string argument = without_quotes(raw);
    const std::string_view view = argument;
    if (view.starts_with("-Xms")) {
      bounds.initial_heap_bytes = TRY(jvm_memory_size::translate_jvm_memory_size(view.substr(4), kLabel, "-Xms")).bytes;
    } else if (view.starts_with("-Xmx")) {
      bounds.max_heap_bytes = TRY(jvm_memory_size::translate_jvm_memory_size(view.substr(4), kLabel, "-Xmx")).bytes;
    }
  }
  // Compared only after the loop, so just the final values count: `-Xms2g -Xmx1g -Xmx4g` passes,
  // as do equal bounds.
  if (bounds.initial_heap_bytes && bounds.max_heap_bytes && *bounds.initial_heap_bytes > *bounds.max_heap_bytes) {
    return VelmoraError::message(std::string{kLabel} + " has -Xms greater than -Xmx");
  }
  return bounds;
}

Result<std::optional<std::uint64_t>> validate_server_memory_limit(std::string_view vm_arguments) {
  const std::optional<std::uint64_t> limit = TRY(project::server_memory_limit::parse_bytes(vm_arguments));
  // Without a limit the heap bounds are not looked at, so a malformed -Xmx or an indirect option
  // raises no error here.
  if (!limit) return limit;
  const ApplicationHeapBounds bounds = TRY(validated_translated_application_heap_bounds(vm_arguments));
  for (const std::string& argument : project::split_vm_arguments(vm_arguments)) {
    if (is_indirection(without_quotes(argument))) {
      return VelmoraError::message("Server memory limit cannot be combined with indirect JVM options.");
    }
  }
  // A missing -Xms counts as 0, which no limit falls below. A limit equal to -Xms is accepted.
  if (*limit < bounds.initial_heap_bytes.value_or(0)) {
    return VelmoraError::message(
        "Server memory limit is below the Application's Xms. Increase the limit or edit Xms in VM args.");
  }
  return limit;
}

}  // namespace velmora::project::server_memory_limit
