/*
 * Checks when low memory blocks a build or a server start. An explicit choice is used as given;
 * without one, the stored preference is read from a file under a temporary HOME. In the table only
 * a wrapped boolean true in a file with mode 0600 gives true, and the other documents fall back to
 * false.
 */
#include "workspace_memory_preference/workspace_memory_preference.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/user_defaults_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::workspace_memory_preference {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(WorkspaceMemoryPreference, ExplicitWinsAndTheStoredBooleanIsReadOnlyFromAPrivateFile) {
  TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  // Asked for after HOME is set, so the path lies in the temporary home and not in that of the
  // user running the test.
  const auto file = platform::user_defaults_store::preferences_file(platform::user_defaults_store::kAppDomain);
  EXPECT_FALSE(block_build_on_low_memory(std::nullopt)) << "no file";
  std::filesystem::create_directories(file.parent_path());
  EXPECT_TRUE(block_build_on_low_memory(true));

  struct Case {
    const char* document;
    unsigned mode;
    bool expected;
  };
  const Case cases[] = {
      {R"({"blockServerStartOnLowMemory.v1":{"bool":true}})", 0600, true},
      {R"({"blockServerStartOnLowMemory.v1":{"bool":false}})", 0600, false},
      {R"({"blockServerStartOnLowMemory.v1":{"int":1}})", 0600, false},
      {R"({"blockServerStartOnLowMemory.v1":true})", 0600, false},
      {R"({"blockServerStartOnLowMemory.v1":{"bool":true}})", 0620, false},  // group-writable
      {R"(not json)", 0600, false},
  };
  for (const Case& c : cases) {
    // The chmod after the write makes the mode exact: a mode given at creation is cut by the umask
    // and does not apply to a file left by the previous row.
    write_file(file, c.document, c.mode);
    ::chmod(file.c_str(), c.mode);
    EXPECT_EQ(server_start_memory_preference(std::nullopt), c.expected) << c.document << " mode " << c.mode;
    // An explicit false also wins in the row where the stored value is true.
    EXPECT_FALSE(block_build_on_low_memory(false));
  }
}

}  // namespace
}  // namespace velmora::workspace_memory_preference
