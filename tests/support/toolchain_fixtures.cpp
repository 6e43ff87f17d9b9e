#include "support/toolchain_fixtures.hpp"

#include "support/temp_dir.hpp"

namespace velmora::testing {

std::filesystem::path make_ide_bundle(const std::filesystem::path& dir, const std::string& name,
                                      const IdeBundleSpec& spec) {
  const std::filesystem::path app = dir / name;
  std::filesystem::create_directories(app / "Contents" / "MacOS");
  std::filesystem::create_directories(app / "Contents" / "Resources");
  write_file(app / "Contents" / "MacOS" / spec.launcher, "#!/bin/sh\n", 0755);
  if (spec.product_info) write_file(app / "Contents" / "Resources" / "product-info.json", *spec.product_info);
  if (spec.build_txt) write_file(app / "Contents" / "Resources" / "build.txt", *spec.build_txt);
  if (spec.info_plist) write_file(app / "Contents" / "Info.plist", *spec.info_plist);
  if (spec.jbr_version) make_java_home(app / "Contents" / "jbr" / "Contents" / "Home", spec.jbr_version);
  return app;
}

void make_java_home(const std::filesystem::path& home, const std::optional<std::string>& version) {
  std::filesystem::create_directories(home / "bin");
  write_file(home / "bin" / "java", "#!/bin/sh\n", 0755);
  if (version) write_file(home / "release", "IMPLEMENTOR=\"Test\"\nJAVA_VERSION=\"" + *version + "\"\n");
}

}  // namespace velmora::testing
