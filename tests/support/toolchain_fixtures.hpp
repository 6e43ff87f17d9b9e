#pragma once
// Fixture IDE application bundles and Java homes, laid out as the runtime inventory expects
// them, built in a test's temporary directory.

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::testing {

struct IdeBundleLayout {
  std::string launcher = "idea";            // Contents/MacOS/<launcher>, executable
  std::optional<std::string> product_info;  // Contents/Resources/product-info.json
  std::optional<std::string> build_txt;     // Contents/Resources/build.txt
  std::optional<std::string> info_plist;    // Contents/Info.plist
  std::optional<std::string> jbr_version;   // Contents/jbr/Contents/Home with this JAVA_VERSION

  // Chained setters, so a test names only what it needs.
  IdeBundleLayout& with_launcher(std::string v) {
    launcher = std::move(v);
    return *this;
  }
  IdeBundleLayout& with_product_info(std::string v) {
    product_info = std::move(v);
    return *this;
  }
  IdeBundleLayout& with_build_txt(std::string v) {
    build_txt = std::move(v);
    return *this;
  }
  IdeBundleLayout& with_info_plist(std::string v) {
    info_plist = std::move(v);
    return *this;
  }
  IdeBundleLayout& with_jbr(std::string v) {
    jbr_version = std::move(v);
    return *this;
  }
};

// Creates dir/<name> (for example "IntelliJ IDEA.app") and returns its path.
std::filesystem::path make_ide_bundle(const std::filesystem::path& dir, const std::string& name,
                                      const IdeBundleLayout& bundle = {});

// A Java home: home/bin/java (executable) and, when given, a release file with
// JAVA_VERSION="<version>".
void make_java_home(const std::filesystem::path& home, const std::optional<std::string>& version);

}  // namespace velmora::testing
