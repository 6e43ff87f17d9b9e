/*
 * Checks how the server log's path is worked out from a log4j2 configuration. Tests write XML into
 * a temporary project and run it through two resolvers: a lenient one that yields one path and a
 * wildcard pattern, and a strict one that yields existing files or refuses. Value expansion and
 * the capped candidate set are also called directly. The host name comes from the environment,
 * which the fixture fixes so that the expected names hold on any machine.
 */
#include "logs/log4j2.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Writes a whole file, creating its directories.
void write_file(const fs::path& path, std::string_view bytes) {
  // The qualified call below reaches the shared helper; an unqualified one would call this
  // function again without end.
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

std::string rolling(std::string_view name, std::string_view file_name) {
  return fmt::format(R"(<RollingFile name="{}" fileName="{}" filePattern="x"/>)", name, file_name);
}

class Log4j2Test : public ::testing::Test {
 protected:
  // Members are built in this order: root needs the temporary directory and project needs root.
  // Only the parent is made canonical, because the project directory does not exist until a test
  // writes into it.
  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  project::ZedorizidProject project{root};
  ScopedEnv host{"COMPUTERNAME", "MYHOST"};

  void configuration(const std::string& properties, const std::string& appenders) {
    write_file(project.log4j2_xml(), "<Configuration><Properties>" + properties + "</Properties><Appenders>" +
                                         appenders + "</Appenders></Configuration>");
  }
};

TEST_F(Log4j2Test, NoConfiguration) {
  // A missing configuration is a success holding an empty optional, not an error, so the tests
  // check the result and its content separately.
  auto resolved = resolve_log4j2(project);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(*resolved);
  fs::create_directories(project.log4j2_xml());  // a directory in its place
  resolved = resolve_log4j2(project);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(*resolved);
  auto strict = resolve_log4j2_daily_file_candidates(project);
  ASSERT_TRUE(strict);
  EXPECT_TRUE(strict->empty());
}

TEST_F(Log4j2Test, ValuesAndServerIdPattern) {
  // The appender named Other comes first, so the resolver has to choose by name and not by
  // position. MYHOST turns into myhost in the file name and into * in the pattern.
  configuration(R"(<Property name="logdir">/var/log/pc</Property>)",
                rolling("Other", "other.log") + rolling("DailyFileLog", "${logdir}/server-${gw:serverId}.log"));
  auto resolved = resolve_log4j2(project);
  ASSERT_TRUE(resolved && *resolved) << (resolved ? "" : resolved.error().text());
  EXPECT_EQ((*resolved)->config_path, project.log4j2_xml());
  EXPECT_EQ((*resolved)->file_name, "/var/log/pc/server-myhost.log");
  EXPECT_EQ((*resolved)->file_name_pattern, "/var/log/pc/server-*.log");

  // A property that refers to itself must not expand forever. Each round turns ${p} into x${p},
  // and expansion stops after eight, leaving eight x's and the unresolved reference.
  const std::map<std::string, std::string> self{{"p", "x${p}"}};
  EXPECT_EQ(resolve_log4j_value("${p}", "/", self), "/xxxxxxxx${p}");
  // An unknown lookup stays in the text, which then counts as a relative path and is joined to the
  // root.
  EXPECT_EQ(resolve_log4j_value("${sys:catalina.base}/logs/x.log", "/r", {}), "/r/${sys:catalina.base}/logs/x.log");
  EXPECT_EQ(resolve_log4j_value("logs\\pc.log", "/r", {}), "/r/logs/pc.log");
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(resolve_log4j_value("~/logs/pc.log", "/r", {}), "/home/u/logs/pc.log");
}

TEST_F(Log4j2Test, HostNameFromTheProgramWhenTheEnvironmentIsBlank) {
  // Hides the fixture's value for this test. A value of spaces counts as no host name at all.
  ScopedEnv blank("COMPUTERNAME", "  ");
  auto output = resolve_log4j_value("/l/${gw.pc.serverid}.log", "/r", {});
  EXPECT_EQ(output.find("${"), std::string::npos) << output;  // `hostname` answered
}

TEST_F(Log4j2Test, StrictResolutionRefusesAmbiguity) {
  // Two appenders share the name: the lenient resolver takes one, while the strict one will not
  // choose.
  configuration("", rolling("DailyFileLog", "a.log") + rolling("DailyFileLog", "b.log"));
  EXPECT_EQ((*resolve_log4j2(project))->file_name, (root / "a.log").string());  // the first wins
  auto twice = resolve_log4j2_daily_file_candidates(project);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "log4j2 must define exactly one RollingFile named DailyFileLog for live attachment");

  // Having no appender of that name is an error too, unlike having no configuration file.
  configuration("", rolling("Other", "a.log"));
  EXPECT_FALSE(resolve_log4j2_daily_file_candidates(project));

  // The values are compared as text, so logs and ./logs conflict although they lead to the same
  // directory.
  configuration(R"(<Property name="zedorizid.logDirectory">logs</Property>)"
                R"(<Property name="zedorizid.logDirectory">./logs</Property>)",
                rolling("DailyFileLog", "a.log"));
  auto conflict = resolve_log4j2_daily_file_candidates(project);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(),
            "log4j2 defines conflicting zedorizid.logDirectory properties; refusing ambiguous live attachment");

  // Surrounding spaces are trimmed before the comparison, so these two agree and resolution goes
  // on to the file name.
  configuration(R"(<Property name="zedorizid.logDirectory">logs</Property>)"
                R"(<Property name="zedorizid.logDirectory"> logs </Property>)",
                rolling("DailyFileLog", "${sys:x}/a.log"));
  auto same = resolve_log4j2_daily_file_candidates(project);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(same->empty());  // an unresolved lookup admits nothing
}

TEST_F(Log4j2Test, StrictResolutionScansOneDirectory) {
  const fs::path logs = root / "logs";
  configuration(R"(<Property name="dir">logs</Property>)", rolling("DailyFileLog", "${dir}/server-${gw:serverId}.log"));
  write_file(logs / "server-myhost.log", "");
  write_file(logs / "server-other.log", "");
  write_file(logs / "unrelated.log", "");
  // The directory and the symbolic link both fit server-*.log, yet neither is admitted: a
  // candidate has to be a regular file itself.
  fs::create_directories(logs / "server-dir.log");
  fs::create_symlink(logs / "server-other.log", logs / "server-link.log");
  auto candidates = resolve_log4j2_daily_file_candidates(project);
  ASSERT_TRUE(candidates) << candidates.error().text();
  // The comparison includes order, and the result is not sorted here, so candidates must come back
  // sorted by path.
  EXPECT_EQ(*candidates, (std::vector<fs::path>{logs / "server-myhost.log", logs / "server-other.log"}));

  // Through a linked parent directory nothing is admitted.
  fs::create_directory_symlink(logs, root / "linked");
  // The same files would match by name; only the link in the directory part changes the outcome.
  configuration(R"(<Property name="dir">linked</Property>)",
                rolling("DailyFileLog", "${dir}/server-${gw:serverId}.log"));
  candidates = resolve_log4j2_daily_file_candidates(project);
  ASSERT_TRUE(candidates);
  EXPECT_TRUE(candidates->empty());
}

TEST_F(Log4j2Test, CandidateAndEntryBounds) {
  TempDir files;
  const fs::path base = fs::canonical(files.path());
  Log4j2CandidateSet set;
  // Fills the set to exactly its limit, so the next two inserts test the boundary: a known path
  // still succeeds and a 257th distinct one fails.
  for (int i = 0; i < 256; ++i) {
    write_file(base / fmt::format("f{}.log", i), "");
    ASSERT_TRUE(insert_log4j2_daily_file_candidate(set, base / fmt::format("f{}.log", i)));
  }
  ASSERT_TRUE(insert_log4j2_daily_file_candidate(set, base / "f0.log"));  // a repeat never counts
  write_file(base / "f256.log", "");
  auto over = insert_log4j2_daily_file_candidate(set, base / "f256.log");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "log4j2 DailyFileLog resolved to more than 256 existing regular-file candidates; refusing an unbounded "
            "ambiguous source set");

  const fs::path crowded = root / "crowded";
  fs::create_directories(crowded);
  // One entry more than the limit. None of these names fits the pattern, which shows that the scan
  // counts the entries it passes and not just its matches.
  for (int i = 0; i < 65537; ++i) write_file(crowded / std::to_string(i), "");
  configuration("", rolling("DailyFileLog", "crowded/server-${gw:serverId}.log"));
  auto scan = resolve_log4j2_daily_file_candidates(project);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text(),
            "log4j2 DailyFileLog candidate directory contains more than 65536 entries; refusing an unbounded source "
            "scan");
}

TEST_F(Log4j2Test, MalformedConfigurationIsAnXmlError) {
  // The elements are never closed, so the text decodes but does not parse.
  write_file(project.log4j2_xml(), "<Configuration><Appenders>");
  auto resolved = resolve_log4j2(project);
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().is<VelmoraError::Xml>());
  // The byte 0xff cannot occur in UTF-8. The error kind shows that unreadable text is reported as
  // a read failure and not as bad XML.
  write_file(project.log4j2_xml(), "<Configuration>\xff</Configuration>");
  resolved = resolve_log4j2(project);
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().is<VelmoraError::Io>());
}

}  // namespace
}  // namespace velmora::logs
