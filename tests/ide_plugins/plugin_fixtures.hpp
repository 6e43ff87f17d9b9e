#pragma once
// Plug-in fixtures: descriptors, plug-in JARs and directory plug-ins written at test time, and an
// IDE bundle with its product-info.json, Contents/plugins and a fake lib/app.jar.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::testing::plugins {

inline std::string descriptor(std::string_view body) { return fmt::format("<idea-plugin>{}</idea-plugin>", body); }

// A plug-in descriptor with an id, a name and any further elements.
inline std::string plugin_xml(std::string_view id, std::string_view name, std::string_view extra = "") {
  return descriptor(fmt::format("<id>{}</id><name>{}</name>{}", id, name, extra));
}

// A JAR (deflated entries) with the given entries, its directories created.
inline void put_jar(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
                    bool deflate = true) {
  ZipSpec spec;
  for (const auto& [name, data] : entries) {
    ZipEntrySpec entry;
    entry.name = name;
    entry.data = data;
    entry.deflate = deflate;
    spec.entries.push_back(std::move(entry));
  }
  write_file_creating_parents(path, build_zip(spec));
}

inline void put(const std::filesystem::path& path, std::string_view bytes) { write_file_creating_parents(path, bytes); }

// An IDE bundle: Contents/Resources/product-info.json with the given JSON, and an empty
// Contents/plugins.
inline std::filesystem::path put_bundle(const std::filesystem::path& app, std::string_view product_info) {
  put(app / "Contents/Resources/product-info.json", product_info);
  std::filesystem::create_directories(app / "Contents/plugins");
  return app;
}

inline std::string product_info(std::string_view selector = "Studio2024.1", std::string_view extra = "") {
  return fmt::format(R"({{"name":"Zedorizid Studio","version":"2024.1","dataDirectoryName":"{}"{}}})", selector, extra);
}

}  // namespace velmora::testing::plugins
