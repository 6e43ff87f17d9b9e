/*
 * Checks the way from a process listing to the IDE processes of one project. The parser is first
 * tested on fixed text; the other tests start real children and look them up by pid in the
 * discovered list, because other processes on the machine may be listed too.
 */
#include "ide/process_discovery.hpp"

#include <gtest/gtest.h>

#include "process/bounded_output.hpp"
#include "support/fake_studio.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"
#include "text/text.hpp"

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
  // Rows keep their input order, so 42 stays last. Leading spaces, the carriage return and the
  // plus sign go, but the double space inside the quotes stays. A row without a command is
  // dropped, as is a pid that is negative or doesn't fit 32 bits, such as 999999999999.
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {1, "/sbin/init splash"},
      {812, "/Applications/Zedorizid Studio.app/Contents/MacOS/idea /work/p"},
      {42, "/bin/sh -c 'x  y'"},
  };
  EXPECT_EQ(rows, expected);
}

TEST(ProcessDiscovery, FindsTheProjectsRunningStudioWithItsNativeProof) {
  const testing::FakeStudio studio;
  // Resolves links in the temporary path, so the project's spelling agrees with the root that the
  // proof reports.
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

// A process whose arguments are not UTF-8 is listed with the line `ps` prints for it in a UTF-8
// locale, in pid order.
TEST(ProcessDiscovery, AProcessOnlyPsCanShowKeepsPsLine) {
  const testing::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  // After the script, "sh" becomes $0 and the rest are positional parameters the script doesn't
  // use. They are there only to put the root and an invalid byte on the command line.
  const testing::ScopedChild child({"sh", "-c", "sleep 30", "sh", root.string(), "not \xff utf-8"});
  // A child shows its parent's command line until its own exec, so discovery must wait until the
  // root appears there.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file("/proc/" + std::to_string(child.pid()) + "/cmdline").find(root.string()) !=
           std::string::npos;
  }));
  // The empty titles in pid= and args= suppress the header, leaving one row for the one pid. The
  // run is limited to 10 seconds and 1 MiB for each output stream.
  const auto ps = process::run_bounded_process_output(
      process::CommandSpec("/bin/ps")
          .append_args({"-p", std::to_string(child.pid()), "-o", "pid=,args="})
          .set_env("LC_ALL", "C.UTF-8"),
      std::chrono::seconds(10), 1 << 20, 1 << 20);
  ASSERT_TRUE(ps && ps->success());
  // Goes through the same parser as the listing, so the comparison is about the text that ps
  // prints and not about spacing around the pid.
  const auto expected = parse_process_listing(text::lossy_utf8(ps->stdout_bytes));
  ASSERT_EQ(expected.size(), 1u);

  const auto found = discover_processes(IdeProcessQuery{root, true});
  ASSERT_TRUE(found) << found.error().text();
  const auto row = std::find_if(found->begin(), found->end(), [&](const IdeProcessSnapshot& snapshot) {
    return snapshot.pid == static_cast<std::uint32_t>(child.pid());
  });
  ASSERT_NE(row, found->end());
  EXPECT_EQ(row->command_line, expected.front().second);
  // The command line names the root and nothing of an IDE, so the project path is its only marker.
  EXPECT_EQ(row->markers, std::set<IdeProcessMarker>{IdeProcessMarker::project_path});
  // Checks the order of the whole result, including processes this test did not start.
  EXPECT_TRUE(std::is_sorted(found->begin(), found->end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

}  // namespace
}  // namespace velmora::ide
