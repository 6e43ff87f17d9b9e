#pragma once
// Whole-file reads into memory, for callers that read a file by path the way a plain
// "read the file" call does (a final symbolic link is followed).
//
// A failed open or read is an Io error with the system's errno. Blocks in kernel calls only.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::platform {

// The file's bytes. With a limit, reading stops after limit + 1 bytes, so a caller tells an
// over-long file by the result's size without holding all of it.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::optional<std::size_t> limit = std::nullopt);

// The rest of an open file's bytes, under the same limit rule.
Result<std::string> read_descriptor_bytes(int fd, std::optional<std::size_t> limit = std::nullopt);

// The file's bytes, which must be UTF-8: otherwise an Io error of kind invalid_data,
// "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The Io error read_utf8_file gives for text that is not UTF-8.
IoError invalid_utf8_error();

}  // namespace velmora::platform
