// The build's own paths, compiled into this unit alone: definitions every test unit saw would put the
// checkout's path into each object and keep the compiler cache from serving another checkout.
#include "support/temp_dir.hpp"

namespace velmora::testing {

std::filesystem::path helper_path(const std::string& name) {
  return std::filesystem::path(VELMORA_TEST_HELPER_DIR) / name;
}

std::filesystem::path engine_path() { return VELMORA_ENGINE_BINARY; }

std::filesystem::path fixture_dir() { return VELMORA_TEST_FIXTURE_DIR; }

std::filesystem::path fake_ide_dir() { return VELMORA_FAKE_IDE_DIR; }

std::filesystem::path resource_dir() { return VELMORA_RESOURCE_DIR; }

}  // namespace velmora::testing
