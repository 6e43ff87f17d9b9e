#pragma once
// A project tree for build-memory tests: `.idea/compiler.xml` and an optional
// `gradle.properties` in a temporary directory. Every file and directory gets an old
// modification time, so any later change shows in a snapshot even within one clock tick.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace velmora::build_memory_policy::testing {

inline std::string compiler_xml(std::string_view heap) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<project version=\"4\">\n"
         "  <component name=\"CompilerConfiguration\">\n"
         "    <option name=\"BUILD_PROCESS_HEAP_SIZE\" value=\"" +
         std::string(heap) + "\" />\n  </component>\n</project>\n";
}

inline void age(const std::filesystem::path& path) {
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Writes a file and ages it and its directory.
inline void put(const std::filesystem::path& path, std::string_view bytes) {
  velmora::testing::write_file(path, bytes);
  age(path);
  age(path.parent_path());
}

inline std::filesystem::path make_project(const std::filesystem::path& root, std::string_view compiler_heap = "2048",
                                          std::optional<std::string_view> gradle_properties = std::nullopt) {
  std::filesystem::create_directories(root / ".idea");
  put(root / ".idea" / "compiler.xml", compiler_xml(compiler_heap));
  if (gradle_properties) put(root / "gradle.properties", *gradle_properties);
  age(root / ".idea");
  age(root);
  return root;
}

}  // namespace velmora::build_memory_policy::testing
