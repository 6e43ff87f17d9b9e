#pragma once
// A private copy of the fake IntelliJ IDEA installation built from tests/fixtures/fake_ide, with
// the Studio plugins of a project and its IDE config folder, so a test may change any of them.

#include <filesystem>

#include "support/temp_dir.hpp"

namespace velmora::testing {

struct FakeIdeCopy {
  TempDir dir;
  std::filesystem::path ide = dir / "FakeIdea.app/Contents";
  std::filesystem::path plugins = dir / "studio/plugins";
  std::filesystem::path config = dir / ".idea/settings/config";

  FakeIdeCopy() {
    namespace fs = std::filesystem;
    fs::create_directories(ide.parent_path());
    fs::copy(fs::path(VELMORA_FAKE_IDE_DIR) / "FakeIdea.app/Contents", ide, fs::copy_options::recursive);
    fs::create_directories(plugins);
    fs::copy(fs::path(VELMORA_FAKE_IDE_DIR) / "studio-plugins", plugins, fs::copy_options::recursive);
    fs::create_directories(config);
  }
};

}  // namespace velmora::testing
