#pragma once
// A private temporary directory for one test, removed with everything in it afterwards.

#include <filesystem>
#include <string>

namespace velmora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file (creating it), with the given permission bits.
void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// The same, its missing parent directories created first.
void write_file_creating_parents(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// Reads a whole file.
std::string read_file(const std::filesystem::path& path);
// Path of a helper program built from tests/helpers/<name>.cpp.
std::filesystem::path helper_path(const std::string& name);
// Path of the built engine executable.
std::filesystem::path engine_path();
// tests/fixtures in the source tree.
std::filesystem::path fixture_dir();
// The fake Studio tree the build lays out (FakeIdea.app, studio-plugins, harness).
std::filesystem::path fake_ide_dir();
// resources/ in the source tree.
std::filesystem::path resource_dir();

}  // namespace velmora::testing
