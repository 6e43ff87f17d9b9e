#include "server_log_stream/log_source_binding.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logs/log_writer_proofs.hpp"
#include "server_log_stream/fake_server.hpp"
#include "support/outcome_text.hpp"
#include "support/scoped_child.hpp"

namespace velmora::server_log_stream {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::FakeServer;

class LogSourceBindingTest : public ::testing::Test {
 protected:
  testing::ServerProject project;

  // The parent pid is this test's own parent, because the code under test runs inside the test
  // process. The reference must be to a live server, as its pid and instance id are read here.
  ServerLogStreamRequest request(const FakeServer& server) const {
    return ServerLogStreamRequest{project.root(), "Server", server.instance_id(), server.pid(),
                                  static_cast<std::uint32_t>(::getppid())};
  }
  // Success becomes the plain text "bound", so a case that expects a refusal fails as a readable
  // text mismatch and error() is not called on a successful result.
  std::string bind_error(const ServerLogStreamRequest& r) const {
    auto bound = bind_server_log(r);
    return bound ? std::string("bound") : error_text(bound.error());
  }
};

// A mention counts when the switch name ends at "=", at a quote, at white space or at the end of
// the text, whatever its value: the quoted true and false give 2. The ideographic space U+3000
// separates arguments as well. A longer name ("directly", "direct.x") or a prefix ("x-D") makes it
// a different argument and gives 0.
TEST(VmPropertyMentionCount, CountsOnlyWholeSwitches) {
  const struct {
    std::string_view command_line;
    std::size_t count;
  } cases[] = {
      {"java -Dvelmora.launch.direct=true Main", 1},
      {"-Dvelmora.launch.direct", 1},
      {"java '-Dvelmora.launch.direct=true' \"-Dvelmora.launch.direct=false\"", 2},
      {"java\u3000-Dvelmora.launch.direct=true", 1},
      {"java -Dvelmora.launch.directly=true -Dvelmora.launch.direct.x=1 x-Dvelmora.launch.direct=true", 0},
      {"java -Dother=1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vm_property_mention_count(c.command_line), c.count) << c.command_line;
}

TEST_F(LogSourceBindingTest, BindsTheAppOwnedLogOfTheExactDirectServer) {
  const auto log = project.reserve();
  FakeServer server(project.server_argv(log), log.path);
  auto bound = bind_server_log(request(server));
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->project_root, project.root().string());
  EXPECT_EQ(bound->log_path, log.path);
  EXPECT_EQ(bound->server_pid, server.pid());
  EXPECT_EQ(bound->source.label(), "Current app-owned server launch");
  const auto& owned = std::get<logs::BoundServerLogSource::AppOwned>(bound->source.value);
  EXPECT_EQ(owned.launch_id, log.launch_id);
  EXPECT_EQ(owned.output_path, log.path.string());
  // In a direct launch the writer is the server process itself, identified by its instance id,
  // which is why the expected writer pid below equals the server's pid.
  EXPECT_EQ(owned.writer.value, (logs::AppOwnedWriter{logs::AppOwnedWriter::Direct{server.instance_id()}}.value));
  EXPECT_EQ(logs::expected_writer_pid(*bound), server.pid());
  // The identity is optional, so it is checked before it is dereferenced. Device and inode pin the
  // file itself and not its name, which is what lets a later file under the same path be
  // recognised as another one.
  ASSERT_TRUE(log.identity);
  EXPECT_EQ(bound->device, log.identity->device);
  EXPECT_EQ(bound->inode, log.identity->inode);

  // Two layers: the outer result says whether the check could be made, the inner bool is its
  // answer.
  auto matches = runtime_still_matches(*bound);
  ASSERT_TRUE(matches) << matches.error().text();
  EXPECT_TRUE(*matches);
  server.write("one line\n");
  // Eight characters and a line feed make 9 bytes. The size is polled first because the
  // validations below take 9 as the offset already consumed, and a smaller file would count as
  // truncated.
  ASSERT_TRUE(testing::eventually([&] { return fs::file_size(log.path) == 9; }));
  auto valid = validate_batch_before_emission(*bound, 9, {});
  ASSERT_TRUE(valid) << valid.error().text();
  EXPECT_EQ(*valid, std::nullopt);

  // Another live process comes to name the same file.
  {
    // This process has the path in a command line switch, and that alone makes the log shared. It
    // lives in its own block so that it is gone before the next checks, which expect other errors
    // from the same binding.
    testing::ScopedChild other(
        testing::java_argv(project.jdk(), {"-Dvelmora.launch.output.file=" + log.path.string(), "com.example.Other"}));
    const std::string shared = fmt::format("shared_log_source: server log became shared with live pid {}", other.pid());
    EXPECT_EQ(error_text(validate_bound_source(*bound, 9).error()), shared);
    EXPECT_EQ(error_text(validate_batch_before_emission(*bound, 9, {}).error()), shared);
  }

  // Shrinking below what the stream consumed, a second hard link, a replaced file.
  EXPECT_EQ(error_text(validate_bound_source(*bound, 10).error()),
            "log_source_truncated: bound server log was truncated");
  // A hard link leaves path, device and inode as they were, and offset 0 rules out truncation, so
  // the link count is what is refused here.
  ASSERT_EQ(::link(log.path.c_str(), (log.path.string() + ".link").c_str()), 0);
  EXPECT_EQ(error_text(validate_bound_source(*bound, 0).error()),
            "unbound_log_source: bound log has additional hard links");
  // Brings the link count back to one; otherwise the next check could report the extra link
  // instead of the replacement.
  fs::remove(log.path.string() + ".link");
  // Rotated away: the server keeps writing the old file, a new one takes the name.
  fs::rename(log.path, log.path.string() + ".old");
  // The new file gets the same 9 bytes and a private mode, so that it differs from the bound one
  // in identity and not in size or permissions.
  testing::write_file(log.path, "one line\n");
  fs::permissions(log.path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(error_text(validate_bound_source(*bound, 0).error()), "log_source_replaced: bound server log was replaced");

  // The server gone: its runtime no longer matches.
  server.end();
  // The path still names the replacement file at this point. That the next error speaks of process
  // ownership shows that the process is checked before the file.
  EXPECT_FALSE(current_process_instance_matches(*bound));
  EXPECT_EQ(error_text(validate_bound_source(*bound, 0).error()),
            "target_replaced: bound log process ownership changed");
  // Before a batch, the runtime is reported first, whatever else has changed.
  EXPECT_EQ(error_text(validate_batch_before_emission(*bound, 0, {}).error()),
            "target_replaced: server runtime changed before log emission");
}

// The log and server are valid throughout, and a case alters a single field of a good request, so
// the error can be traced to that field.
TEST_F(LogSourceBindingTest, RefusesProjectsApplicationsAndIdentitiesThatAreNotExact) {
  const auto log = project.reserve();
  FakeServer server(project.server_argv(log), log.path);
  const fs::path link = project.root().parent_path() / "link";
  // The link leads to the valid project, yet it is refused: the root itself must be a directory
  // and is not resolved for the caller.
  fs::create_directory_symlink(project.root(), link);
  const fs::path bare = project.root().parent_path() / "bare";
  // Creates product.properties as a directory, so the path exists but is no regular file, which
  // has an error of its own apart from a missing one.
  fs::create_directories(bare / "modules/configuration/product.properties");
  // A live Java process with a different main class: its pid exists, so the refusal comes from
  // what the process is and not from a dead pid.
  testing::ScopedChild other(testing::java_argv(project.jdk(), {"-Dgw.port=18480", "com.example.Other"}));

  const struct {
    std::function<void(ServerLogStreamRequest&)> change;
    std::string error;
  } cases[] = {
      {[&](auto& r) { r.project_root = project.root() / "missing"; },
       "invalid_project: project root cannot be inspected"},
      {[&](auto& r) { r.project_root = link; }, "invalid_project: project root must be a real directory"},
      {[&](auto& r) { r.project_root = bare.parent_path(); },
       "invalid_project: modules/configuration/product.properties is missing"},
      {[&](auto& r) { r.project_root = bare; }, "invalid_project: product.properties must be a regular file"},
      {[](auto& r) { r.application_name = " Server"; },
       "invalid_application: Application name must be non-empty and exact"},
      {[](auto& r) { r.application_name = "\u00a0"; },
       "invalid_application: Application name must be non-empty and exact"},
      {[&](auto& r) { r.server_pid = static_cast<std::uint32_t>(other.pid()); },
       "target_not_running: PID is not the exact high-confidence server for this project and Application"},
      {[](auto& r) { r.process_instance_id = std::string(64, 'a'); },
       "target_replaced: process instance id does not match the live server"},
  };
  // The request is rebuilt for each case, so changes do not add up.
  for (const auto& c : cases) {
    auto r = request(server);
    c.change(r);
    EXPECT_EQ(bind_error(r), c.error);
  }
}

TEST_F(LogSourceBindingTest, AppOwnedLaunchPropertiesMustNameTheOneReservedFile) {
  const auto log = project.reserve();
  const std::string id = "-Dvelmora.launch.id=" + log.launch_id;
  const std::string file = "-Dvelmora.launch.output.file=" + log.path.string();
  std::string upper = log.launch_id;
  // The cast matters because toupper is undefined for a negative char. The upper-cased id shows
  // that a launch id is matched by its exact spelling.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::vector<std::string> launch;
    std::string error;
  } cases[] = {
      {{"-Dvelmora.launch.id=" + upper, file, "-Dvelmora.launch.direct=true"},
       "unbound_log_source: server has an invalid app-owned launch identity"},
      {{id, "-Dvelmora.launch.output.file=" + log.path.string() + ".other", "-Dvelmora.launch.direct=true"},
       "unbound_log_source: velmora.launch.output.file is not the unique file reserved by this app launch"},
      {{id, file, "-Dvelmora.launch.direct=false"},
       "unbound_log_source: direct-launch output marker is malformed or duplicated"},
      {{id, file, "-Dvelmora.launch.direct=true", "-Dvelmora.launch.direct=true"},
       "unbound_log_source: direct-launch output marker is malformed or duplicated"},
  };
  // The server lives for one pass. Were two alive at once, both would name the same log and the
  // sharing error could hide the expected one. The marker must occur once with the value true:
  // "false" is refused, and so is "true" given twice.
  for (const auto& c : cases) {
    FakeServer server(project.server_argv(log, c.launch), log.path);
    EXPECT_EQ(bind_error(request(server)), c.error);
  }

  // A second live process naming the same file.
  FakeServer server(project.server_argv(log), log.path);
  // Sharing found while binding is worded "is also referenced by"; sharing that arises after
  // binding is worded "became shared with".
  testing::ScopedChild other(testing::java_argv(project.jdk(), {file, "com.example.Other"}));
  EXPECT_EQ(bind_error(request(server)),
            fmt::format("shared_log_source: server log is also referenced by live pid {}", other.pid()));
}

TEST_F(LogSourceBindingTest, AServerWithoutAnyCurrentLaunchLogIsUnbound) {
  const auto log = project.reserve();
  // The launch switches are replaced by an unrelated one. The server is still given the log to
  // write, but without the switches that name it no binding is made.
  FakeServer server(project.server_argv(log, {"-Dx=1"}), log.path);
  EXPECT_EQ(bind_error(request(server)), "unbound_log_source: no current-launch log could be bound to this server");
}

TEST_F(LogSourceBindingTest, ASecondWriterMakesTheLogShared) {
  const auto log = project.reserve();
  FakeServer server(project.server_argv(log), log.path);
  // The intruder's arguments do not mention the log; it is merely given the file to write. The
  // sharing is therefore found through the writers of the file, and the message differs from the
  // one for a path named in arguments.
  FakeServer intruder(testing::java_argv(project.jdk(), {"com.example.Other"}), log.path);
  EXPECT_EQ(bind_error(request(server)), "shared_log_source: bound log writer ownership is not exclusive");
}

}  // namespace
}  // namespace velmora::server_log_stream
