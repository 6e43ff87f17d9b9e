/*
 * Lays out stub IDE bundles and Java homes on disk: directories, metadata files and launchers
 * holding just a shebang line. A bundle with a runtime version gets its nested home from
 * make_java_home.
 */
#include "support/toolchain_fixtures.hpp"

#include "support/temp_dir.hpp"

namespace velmora::testing {

std::filesystem::path make_ide_bundle(const std::filesystem::path& dir, const std::string& name,
                                      const IdeBundleLayout& bundle) {
  const std::filesystem::path app = dir / name;
  std::filesystem::create_directories(app / "Contents" / "MacOS");
  std::filesystem::create_directories(app / "Contents" / "Resources");
  write_file(app / "Contents" / "MacOS" / bundle.launcher, "#!/bin/sh\n", 0755);
  // An unset field leaves its file out, while a set but empty string still creates an empty file.
  if (bundle.product_info) write_file(app / "Contents" / "Resources" / "product-info.json", *bundle.product_info);
  if (bundle.build_txt) write_file(app / "Contents" / "Resources" / "build.txt", *bundle.build_txt);
  if (bundle.info_plist) write_file(app / "Contents" / "Info.plist", *bundle.info_plist);
  if (bundle.jbr_version) make_java_home(app / "Contents" / "jbr" / "Contents" / "Home", bundle.jbr_version);
  return app;
}

void make_java_home(const std::filesystem::path& home, const std::optional<std::string>& version) {
  std::filesystem::create_directories(home / "bin");
  write_file(home / "bin" / "java", "#!/bin/sh\n", 0755);
  // Version 17.0.9 gives the second line JAVA_VERSION="17.0.9"; without a version the home has no
  // release file.
  if (version) write_file(home / "release", "IMPLEMENTOR=\"Test\"\nJAVA_VERSION=\"" + *version + "\"\n");
}

}  // namespace velmora::testing
