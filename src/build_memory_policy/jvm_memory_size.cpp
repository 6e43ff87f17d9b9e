/*
 * Holds heap settings to the policy range of 256 to 131072 MiB. An option's size and a plain
 * number are parsed separately, but both take their bounds from validate_heap_range.
 */
#include "build_memory_policy/jvm_memory_size.hpp"

#include <fmt/format.h>

#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::build_memory_policy {

Result<JvmMemorySize> parse_jvm_memory_size(std::string_view value, std::string_view label, std::string_view option) {
  const JvmMemorySize size = TRY(translate_jvm_memory_size(value, label, option));
  if (option == "-Xmx") {
    // Compares exact bytes, so 268435455 bytes, one short of 256 MiB, is refused here however
    // size.mebibytes was rounded. Other options, such as `-Xms`, skip both heap checks and return
    // the translated size as it is.
    if (size.bytes < kMinHeapMebibytes * 1024 * 1024) {
      return VelmoraError::message(fmt::format("{} in {} must be at least {} MiB", option, label, kMinHeapMebibytes));
    }
    TRY(validate_heap_range(size.mebibytes, fmt::format("{} in {}", option, label)));
  }
  return size;
}

Result<std::uint64_t> validate_heap_range(std::uint64_t mebibytes, std::string_view label) {
  if (mebibytes < kMinHeapMebibytes || mebibytes > kMaxHeapMebibytes) {
    return VelmoraError::message(
        fmt::format("{} must be between {} and {} MiB", label, kMinHeapMebibytes, kMaxHeapMebibytes));
  }
  return mebibytes;
}

Result<std::uint64_t> parse_heap_mebibytes(std::string_view text, std::string_view label) {
  const auto value = text::parse_decimal<std::uint64_t>(text::trim(text), text::PlusSign::accepted);
  if (!value) return VelmoraError::message(fmt::format("{} must be a positive integral MiB value", label));
  return validate_heap_range(*value, label);
}

}  // namespace velmora::build_memory_policy
