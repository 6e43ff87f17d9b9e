#pragma once
// The native event-capture library the broker places into every controller cache directory and
// verifies before a builder may use it: "libvelmora-event-capture.dylib", byte-identical to the
// image embedded in the engine, an owner-only 0600 file. On Linux the image is an ELF64 shared
// object for this machine, built from src/event_capture.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps::native_capture_artifact {

inline constexpr std::string_view FILE_NAME = "libvelmora-event-capture.dylib";

std::string_view embedded_image();
// SHA-256 of the embedded image, 64 lowercase hexadecimal digits.
std::string digest();
// The little-endian 32-bit word at an offset ("native capture Mach-O header is truncated").
Result<std::uint32_t> word(std::string_view image, std::size_t offset);
// The image must be a shared object (type 3 on ELF) for this machine, its program headers inside
// it, with a dynamic segment.
Status validate_signed_image(std::string_view image, unsigned file_type);
// Writes the image create-new into the cache directory.
Status publish(const std::filesystem::path& cache_directory);
// The published file, verified and rewound; the caller owns the descriptor.
Result<platform::UniqueFd> open_verified(const std::filesystem::path& cache_directory);

}  // namespace velmora::headless_jps::native_capture_artifact
