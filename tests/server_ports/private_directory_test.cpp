/*
 * Checks how ensure_velmora_private_directory treats the mode and contents of its folder under
 * HOME. One test takes the same folder through three states: just created, widened with the user's
 * own file in it, and widened with another user's file.
 */
#include "server_ports/private_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server_ports {
namespace {

namespace fs = std::filesystem;

// A folder the user widened is narrowed again; one into which another user got an entry while it
// was open is refused as it is.
TEST(VelmoraPrivateDirectory, IsNarrowedUnlessAnotherUserHasAnEntryInIt) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  const fs::path directory = home.path() / "Library/Application Support/Velmora/server-launch";
  ASSERT_EQ(ensure_velmora_private_directory("server-launch").value(), directory);
  EXPECT_EQ(fs::status(directory).permissions(), fs::perms::owner_all);

  ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
  // An entry owned by the current user doesn't stop the repair of the mode from 0777 back to 0700.
  testing::write_file(directory / "launch-own.args", "", 0600);
  ASSERT_TRUE(ensure_velmora_private_directory("server-launch"));
  EXPECT_EQ(fs::status(directory).permissions(), fs::perms::owner_all);

  ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
  testing::write_file(directory / "launch-planted.args", "", 0644);
  // Giving a file to user 65534 needs root on Linux; without that right the test ends here.
  ASSERT_EQ(::chown((directory / "launch-planted.args").c_str(), 65534, 65534), 0);
  const auto refused = ensure_velmora_private_directory("server-launch");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Velmora private directory `" + directory.string() + "` must be a current-user directory with mode 0700");
  // The mode is still 0777, so a refusal doesn't narrow the folder first.
  EXPECT_EQ(fs::status(directory).permissions(), fs::perms::all);
}

}  // namespace
}  // namespace velmora::server_ports
