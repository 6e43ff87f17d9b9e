#pragma once
// Directories and paths as the build-memory learning names them: a canonical directory that
// is not itself a symbolic link, and a path's exact UTF-8 text. Failures are plain messages
// naming the caller's label; "{error}" is the operating system's error text.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::build_memory_tuning {

// The canonical path of a directory that is not itself a symbolic link (links in earlier
// components are resolved). "cannot inspect {label} `{path}`: {error}", "{label} `{path}` must
// be a real directory", "cannot canonicalize {label} `{path}`: {error}".
Result<std::filesystem::path> canonical_directory(const std::filesystem::path& path, std::string_view label);

// The operating system's own text of an I/O failure (without the "io error: " of the engine's
// display), or the display text of any other error.
std::string system_error_text(const VelmoraError& error);

// The path's text when it is valid UTF-8, else "build-memory project root `{}` is not UTF-8".
Result<std::string> path_text(const std::filesystem::path& path);

}  // namespace velmora::build_memory_tuning
