#pragma once
// Fixtures for the Studio profile, Java selection and IDE selection tests: files with their
// parent directories, ZIP archives, Java homes (bin/java + release) and IDE application
// bundles (Info.plist, product-info.json, a launcher) built in a temporary directory.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmora::testing::profile {

inline void put(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes, mode);
}

// A ZIP archive with the given entries (name, content), in order.
inline void put_zip(const std::filesystem::path& path,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::filesystem::create_directories(path.parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write zip");
  for (const auto& [name, content] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(a, entry);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A Java home: an executable bin/java and, when a version is given, a release file.
inline std::filesystem::path put_java_home(const std::filesystem::path& home, std::optional<std::string> version) {
  put(home / "bin" / "java", "#!/bin/sh\nexit 0\n", 0755);
  if (version) put(home / "release", fmt::format("IMPLEMENTOR=\"Test\"\nJAVA_VERSION=\"{}\"\n", *version));
  return home;
}

// An IDE application bundle with a launcher and product metadata.
inline std::filesystem::path put_ide_app(const std::filesystem::path& app, std::string_view build_number,
                                         std::string_view product_code = "IC") {
  put(app / "Contents" / "Info.plist", "<plist><string>JetBrains</string></plist>\n");
  put(app / "Contents" / "MacOS" / "idea", "#!/bin/sh\n", 0755);
  put(app / "Contents" / "Resources" / "product-info.json",
      fmt::format(R"({{"version":"2024.1","productCode":"{}","buildNumber":"{}"}})", product_code, build_number));
  return app;
}

}  // namespace velmora::testing::profile
