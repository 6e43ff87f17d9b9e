/*
 * Tests the on-disk marker that ties a ready notification to one server instance. A marker is
 * created from a project root and a binding, rendered to JSON, written to a path derived from
 * project, Application name and port, then read back and compared with a binding. The tests check
 * that this round trip keeps equality, that another instance or environment no longer matches, and
 * that unacceptable files read as no marker. Each test starts from its own ReadyDirs.
 */
#include "monitoring/server_ready_marker.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "monitoring/ready_fixture.hpp"
#include "process_scan/readiness_state.hpp"

namespace velmora::monitoring {
namespace {

using ready_test::binding;
using ready_test::ReadyDirs;
using testing::read_file;
using testing::write_file;

// Directory iteration has no specified order, so the names are sorted to compare equal to a fixed
// list. Only direct entries are listed, not the contents of subdirectories.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ServerReadyMarker, PathAndCorrelationId) {
  ReadyDirs dirs;
  auto b = binding();
  const auto path = server_ready_notification_marker_path(dirs.state_dir, dirs.project, b.application_name, b.port);
  const std::string key =
      process_scan::server_readiness_stamp_key(process_scan::readiness_project_key(dirs.project), "Server", b.port);
  // The key uses the project key, the Application name and the port only, so a restarted server on
  // the same port shares the marker file of the old one. The literal name above has to stay the
  // one that binding() uses.
  EXPECT_EQ(path, dirs.state / ("server-ready-notification-" + key + ".json"));
  // The marker path trims the Application name; the correlation id does not.
  EXPECT_EQ(server_ready_notification_marker_path(dirs.state_dir, dirs.project, "  Server\t", b.port), path);
  const std::string id = server_ready_notification_correlation_id(dirs.project, b);
  // The prefix takes 13 characters, which leaves 64 for the part that varies: 13 + 64 = 77.
  EXPECT_EQ(id.size(), 77u);
  EXPECT_TRUE(id.starts_with("server-ready-"));
  auto spaced = b;
  spaced.application_name = " Server ";
  EXPECT_NE(server_ready_notification_correlation_id(dirs.project, spaced), id);
  EXPECT_EQ(server_ready_notification_correlation_id(dirs.project, b), id);
  // The environment value is part of the id although it is not part of the path.
  auto other_env = b;
  other_env.environment_value = "dev";
  EXPECT_NE(server_ready_notification_correlation_id(dirs.project, other_env), id);
}

TEST(ServerReadyMarker, WriteReadAndMatch) {
  ReadyDirs dirs;
  const auto b = binding();
  const auto path = server_ready_notification_marker_path(dirs.state_dir, dirs.project, b.application_name, b.port);
  const auto marker = ServerReadyNotificationMarker::create(dirs.project, b);
  ASSERT_TRUE(write_server_ready_notification_marker(path, marker));
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": \"server_ready_notification.v1\",\n  \"project_root_key\""));
  EXPECT_EQ(text.back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dirs.state), std::vector<std::string>{path.filename()});  // no temporary file left

  const auto read = read_server_ready_notification_marker(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, marker);
  EXPECT_TRUE(read->matches_exact_server(dirs.project, b));
  for (auto changed : {binding(4243), binding(4242, 8181)})
    EXPECT_FALSE(read->matches_exact_server(dirs.project, changed));
  // Pid and port stay equal in this copy, so the process instance id alone has to break the match.
  // That separates a restarted server from the old one even if the pid is reused.
  auto restarted = b;
  restarted.process_instance_id = "linux:boot:other";
  EXPECT_FALSE(read->matches_exact_server(dirs.project, restarted));
  auto other_env = b;
  other_env.environment_value = "dev";
  EXPECT_FALSE(read->matches_exact_server(dirs.project, other_env));
  const auto elsewhere = dirs.tmp / "other-project";
  std::filesystem::create_directories(elsewhere);
  EXPECT_FALSE(read->matches_exact_server(elsewhere, b));

  // A new instance replaces the marker.
  const auto replacement = ServerReadyNotificationMarker::create(dirs.project, restarted);
  // The restarted binding keeps the Application name and port, so path is still its marker path
  // and the write has to succeed over an existing file.
  ASSERT_TRUE(write_server_ready_notification_marker(path, replacement));
  EXPECT_EQ(read_server_ready_notification_marker(path), replacement);
}

TEST(ServerReadyMarker, ReadsUnknownMembersButNotMissingOrRepeatedOnes) {
  ReadyDirs dirs;
  const auto b = binding();
  std::filesystem::create_directories(dirs.state);
  const auto path = dirs.state / "m.json";
  const std::string base =
      *render_server_ready_notification_marker(ServerReadyNotificationMarker::create(dirs.project, b));

  // The rendered text ends in its closing brace, so dropping the last character leaves an open
  // object to which members can be added.
  write_file(path, base.substr(0, base.size() - 1) + ",\n  \"note\": [1, 2]\n}", 0600);
  const auto extra = read_server_ready_notification_marker(path);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->matches_exact_server(dirs.project, b));

  // Several members are absent here; the error names the one that is rendered right after
  // schema_version.
  const auto missing = parse_server_ready_notification_marker(R"({"schema_version":"server_ready_notification.v1"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("json error: missing field `project_root_key`"));
  // The rendered text already holds a pid, so the added one must be refused rather than override
  // the first.
  const auto repeated = parse_server_ready_notification_marker(base.substr(0, base.size() - 1) + ",\"pid\": 1}");
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().text().starts_with("json error: duplicate field `pid`"));
  std::string wide_port = base;
  // The search text is exactly 12 characters long and relies on the fixture port 8180. 70000 is
  // above 65535, the largest port number, so parsing has to fail instead of wrapping to 4464.
  wide_port.replace(wide_port.find("\"port\": 8180"), 12, "\"port\": 70000");
  EXPECT_FALSE(parse_server_ready_notification_marker(wide_port));
  for (const char* broken : {"", "[]", "{", "{\"pid\": 1}"}) {
    write_file(path, broken, 0600);
    EXPECT_FALSE(read_server_ready_notification_marker(path)) << broken;
  }
}

TEST(ServerReadyMarker, UnsafeFilesReadAsNoMarker) {
  ReadyDirs dirs;
  const auto b = binding();
  std::filesystem::create_directories(dirs.state);
  const std::string text =
      *render_server_ready_notification_marker(ServerReadyNotificationMarker::create(dirs.project, b));
  // The same text is first read from a plain file, so the refusals of the link and the large file
  // below do not come from malformed content.
  const auto real = dirs.state / "real.json";
  write_file(real, text, 0600);
  ASSERT_TRUE(read_server_ready_notification_marker(real));

  const auto link = dirs.state / "link.json";
  std::filesystem::create_symlink(real, link);
  EXPECT_FALSE(read_server_ready_notification_marker(link));

  const auto big = dirs.state / "big.json";
  // An unknown member is accepted in a small file, so it is the size, over 70000 bytes, that
  // causes the refusal.
  write_file(big, text.substr(0, text.size() - 1) + ",\"pad\":\"" + std::string(70'000, 'x') + "\"}", 0600);
  EXPECT_FALSE(read_server_ready_notification_marker(big));

  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did a
  // plain open would hang this test rather than fail it.
  const auto fifo = dirs.state / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_server_ready_notification_marker(fifo));  // returns without a writer
  EXPECT_FALSE(read_server_ready_notification_marker(dirs.state));
  EXPECT_FALSE(read_server_ready_notification_marker(dirs.state / "absent.json"));
}

TEST(ServerReadyMarker, WriteFailures) {
  ReadyDirs dirs;
  const auto marker = ServerReadyNotificationMarker::create(dirs.project, binding());
  // In std::filesystem the parent of the root path is the root itself, not an empty path, so this
  // error needs more than a check for an empty parent.
  const auto root = write_server_ready_notification_marker("/", marker);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(), "ready notification marker has no parent directory");

  // A directory where the marker belongs: the old marker cannot be removed; nothing is left over.
  const auto occupied = dirs.state / "occupied.json";
  // The inner directory keeps occupied.json from being empty, so a plain remove fails on it just
  // as a rename of a file over it does.
  std::filesystem::create_directories(occupied / "inner");
  const auto written = write_server_ready_notification_marker(occupied, marker);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<VelmoraError::Io>());
  EXPECT_EQ(names_in(dirs.state), std::vector<std::string>{"occupied.json"});

  // Missing directories are made.
  const auto nested = dirs.tmp / "a" / "b" / "marker.json";
  ASSERT_TRUE(write_server_ready_notification_marker(nested, marker));
  EXPECT_EQ(read_server_ready_notification_marker(nested), marker);
}

}  // namespace
}  // namespace velmora::monitoring
