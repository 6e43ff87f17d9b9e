#include "ide/process_discovery.hpp"

#include <gtest/gtest.h>

#include "support/fake_studio.hpp"

namespace velmora::ide {
namespace {

TEST(ProcessListing, KeepsWellFormedRowsWithTheirWholeCommandLine) {
  const auto rows = parse_process_listing(
      "    1 /sbin/init splash\n"
      "  812 /Applications/Zedorizid Studio.app/Contents/MacOS/idea /work/p\r\n"
      "\n"
      "abc not a pid\n"
      "  -4 negative\n"
      "  999999999999 too large\n"
      "  77\n"
      "+42 /bin/sh -c 'x  y'\n");
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {1, "/sbin/init splash"},
      {812, "/Applications/Zedorizid Studio.app/Contents/MacOS/idea /work/p"},
      {42, "/bin/sh -c 'x  y'"},
  };
  EXPECT_EQ(rows, expected);
}

TEST(ProcessDiscovery, FindsTheProjectsRunningStudioWithItsNativeProof) {
  const testing::FakeStudio studio;
  const auto root = std::filesystem::canonical(studio.project("p"));
  const auto running = studio.launch_native(root);
  const auto found = discover_processes(IdeProcessQuery{root}, studio.probe());
  ASSERT_TRUE(found) << found.error().text();
  const auto studio_row = std::find_if(found->begin(), found->end(), [&](const IdeProcessSnapshot& snapshot) {
    return snapshot.pid == static_cast<std::uint32_t>(running->pid());
  });
  ASSERT_NE(studio_row, found->end());
  ASSERT_TRUE(studio_row->native_studio);
  EXPECT_EQ(studio_row->native_studio->project_root, root);
  // Nothing else the listing shows is taken for an IDE process: the test itself is not one.
  for (const auto& snapshot : *found) EXPECT_NE(snapshot.pid, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace velmora::ide
