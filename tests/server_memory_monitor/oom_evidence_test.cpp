/*
 * Checks that an out-of-memory error is attributed to a server launch only through that launch's
 * own output file. Binding starts from the process's command line and instance id, and gives no
 * log when they don't identify the launch, or an error when the file is shared or of the wrong
 * kind. Once bound, the log is searched for error lines near its end. A shell child stands in for
 * the server, since the command line is what matters here.
 */
#include "server_memory_monitor/oom_evidence.hpp"

#include <gtest/gtest.h>

#include "logs/app_owned_log.hpp"
#include "process_scan/instance_id.hpp"
#include "support/outcome_text.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server_memory_monitor {
namespace {

namespace fs = std::filesystem;
using testing::outcome_text;

// Thirty-two lower-case hex digits, the form a launch id must have, so tests that change one thing
// start from a valid id.
const std::string kLaunchId = "0123456789abcdef0123456789abcdef";

// A live process whose command line carries the launch properties (its text as the scan sees it).
class LaunchOutput : public ::testing::Test {
 protected:
  // The text is 9 bytes long, which is the length the first test expects to be recorded at
  // binding.
  void SetUp() override {
    fs::create_directories(log_.parent_path());
    testing::write_file(log_, "starting\n", 0600);
  }
  // The trailing `:` keeps the shell from replacing itself with sleep as its last command, which
  // would lose these arguments. What follows the script becomes $0 and positional parameters, so
  // it shows on the command line without being run.
  std::vector<std::string> server_argv(const std::string& id, const fs::path& output) const {
    return {"sh",
            "-c",
            "sleep 30; :",
            "server",
            "-Dvelmora.launch.id=" + id,
            "-Dvelmora.launch.output.file=" + output.string()};
  }
  static std::string text_of(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
  }
  // If the child has already died there is no instance id, and `gone` stands in as one that
  // matches no process.
  Result<std::optional<ExactLaunchOomLog>> bind(const testing::ScopedChild& child, const std::string& command_line) {
    const auto pid = static_cast<std::uint32_t>(child.pid());
    return ExactLaunchOomLog::bind(root_.path(), "Server", pid,
                                   process_scan::current_process_instance_id(child.pid()).value_or("gone"),
                                   command_line);
  }

  testing::TempDir root_;
  fs::path log_ = logs::app_owned_server_log_file_for_launch(root_.path(), "Server", kLaunchId);
};

TEST_F(LaunchOutput, BindsOnlyTheExactOutputOfThisLaunch) {
  const auto argv = server_argv(kLaunchId, log_);
  testing::ScopedChild child(argv);
  auto bound = bind(child, text_of(argv));
  ASSERT_TRUE(bound && *bound) << outcome_text(bound);
  EXPECT_EQ((*bound)->bound_length(), 9U);

  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // An upper-case id, a path other than the launch's own log and a command line without the
  // properties all give an empty result, not an error, so such servers can still run without this
  // evidence.
  for (const std::string& command_line :
       {text_of(server_argv(upper, log_)), text_of(server_argv(kLaunchId, log_.string() + ".other")),
        std::string("sh server")}) {
    auto none = bind(child, command_line);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none) << command_line;
  }
  // The command line is right but the instance id isn't, so the PID can't be tied to this launch
  // and nothing is bound.
  EXPECT_FALSE(
      ExactLaunchOomLog::bind(root_.path(), "Server", static_cast<std::uint32_t>(child.pid()), "another", text_of(argv))
          .value());
}

TEST_F(LaunchOutput, RefusesAClaimedLinkedOrOddFile) {
  const auto argv = server_argv(kLaunchId, log_);
  testing::ScopedChild child(argv);
  {
    // A second process with the same arguments claims the same file, so an error in it couldn't be
    // assigned to either. The inner scope ends that process before the next checks.
    testing::ScopedChild other(argv);
    EXPECT_EQ(outcome_text(bind(child, text_of(argv))), "server-memory OOM source is claimed by another live process");
  }
  // The link leads to a perfectly regular file and is still refused, because following it would
  // allow reading something other than the launch's own output.
  fs::rename(log_, log_.string() + ".real");
  fs::create_symlink(log_.string() + ".real", log_);
  EXPECT_EQ(outcome_text(bind(child, text_of(argv))), "io error: Too many levels of symbolic links (os error 40)");
  fs::remove(log_);
  fs::create_directory(log_);
  EXPECT_EQ(outcome_text(bind(child, text_of(argv))), "server-memory OOM source is not a regular file");
}

TEST_F(LaunchOutput, EvidenceIsAnOutOfMemoryLineInTheRecentTail) {
  const auto argv = server_argv(kLaunchId, log_);
  testing::ScopedChild child(argv);
  // The file is emptied before binding, so the recorded length is 0 and no content written
  // afterwards is shorter than it.
  const auto evidence_for = [&](const std::string& content) {
    testing::write_file(log_, "", 0600);
    auto bound = bind(child, text_of(argv)).value();
    testing::write_file(log_, content, 0600);
    return bound->has_out_of_memory_evidence();
  };
  EXPECT_TRUE(evidence_for("Exception in thread \"main\" java.lang.OutOfMemoryError: Java heap space\n"));
  EXPECT_TRUE(evidence_for("ok\nGC overhead limit exceeded"));
  EXPECT_TRUE(evidence_for("Caused by: OutOfMemoryError: Metaspace\n"));
  // The name in the middle of a sentence is no evidence; the accepted lines above have the form in
  // which the JVM reports the error.
  EXPECT_FALSE(evidence_for("an OutOfMemoryError was avoided\n"));
  // After the error come 1048576 bytes, a full 1 MiB, which push it out of the part that is
  // searched.
  EXPECT_FALSE(evidence_for("java.lang.OutOfMemoryError: Java heap space\n" + std::string(1'048'576, 'x')));
  std::string lines = "java.lang.OutOfMemoryError: Java heap space\n";
  // These lines add just 5120 bytes, far below the 1 MiB above, so here the number of lines
  // decides.
  for (int i = 0; i < 1024; ++i) lines += "line\n";
  EXPECT_FALSE(evidence_for(lines));  // the last 1024 lines are 1023 "line"s and the empty last one
  // Removing 10 characters drops two lines. The error, the 1022 remaining lines and the empty last
  // one make exactly 1024, so the error is back in range.
  lines.erase(lines.size() - 10);
  EXPECT_TRUE(evidence_for(lines));

  testing::write_file(log_, "java.lang.OutOfMemoryError: Java heap space\n", 0600);
  auto bound = bind(child, text_of(argv)).value();
  // The error was already in the file when it was bound and still counts.
  ASSERT_TRUE(bound->has_out_of_memory_evidence());
  ASSERT_EQ(::truncate(log_.c_str(), 10), 0);
  // The file was 44 bytes long when bound and is now 10. What is left is `java.lang.`, so the
  // earlier positive answer must not be remembered.
  EXPECT_FALSE(bound->has_out_of_memory_evidence());
}

}  // namespace
}  // namespace velmora::server_memory_monitor
