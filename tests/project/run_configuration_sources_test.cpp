/*
 * Follows run-configuration input from path to record: what counts as an Application, which paths
 * belong to a source group, how a group's files are listed, and how they are decoded. Listing
 * yields paths in a fixed order and decoding keeps it, so the place of a file decides the place of
 * its records. The rule and membership tests work on plain values; the listing and decoding tests
 * build small trees in a temporary directory. Bounds are tested at the last accepted count and one
 * past it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "project_run_configuration_inputs/application_type.hpp"
#include "project_run_configuration_inputs/decode.hpp"
#include "project_run_configuration_inputs/source_group.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project::run_configuration_inputs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Opt = std::optional<std::string_view>;

// Type and factory are each compared with Application regardless of case, and either one is
// enough. The fallback decides only when both are absent: a JUnit type with fallback true is still
// refused. Stored values are not trimmed, so ` Application` fails.
TEST(RunConfigurationApplicationRule, TypeThenFactoryThenFallback) {
  struct Case {
    Opt type, factory;
    bool fallback, expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, true},    {std::nullopt, std::nullopt, false, false},
      {"APPLICATION", std::nullopt, false, true},  {"JUnit", "Application", false, true},
      {"JUnit", std::nullopt, true, false},        {std::nullopt, "application", false, true},
      {" Application", std::nullopt, true, false}, {"JUnit", "Application ", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_application_type(c.type, c.factory, c.fallback), c.expected)
        << c.type.value_or("-") << "/" << c.factory.value_or("-") << "/" << c.fallback;
  }
}

// The wanted type is trimmed, unlike the stored ones, and a blank one matches nothing. It may
// equal the type or the factory in any case. A main class stands in for a missing type and
// factory, but only when Application is wanted; with JUnit as the stored type it has no effect.
TEST(RunConfigurationApplicationRule, MatchesWantedType) {
  struct Case {
    Opt type, factory;
    bool main_class;
    std::string_view wanted;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"application", std::nullopt, false, " Application ", true},
      {"Application", std::nullopt, false, "", false},
      {"Application", std::nullopt, false, "  ", false},
      {"JUnit", std::nullopt, false, "junit", true},
      {"Other", "JUnit", false, "JUNIT", true},
      {"JUnit", std::nullopt, true, "Application", false},
      {std::nullopt, std::nullopt, true, "application", true},
      {std::nullopt, std::nullopt, false, "application", false},
      {std::nullopt, std::nullopt, true, "JUnit", false},
      {"Remote", "Application", false, "Application", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_type(c.type, c.factory, c.main_class, c.wanted), c.expected)
        << c.type.value_or("-") << "/" << c.factory.value_or("-") << "/" << c.wanted;
  }
}

// The paths under /p/root need not exist, because the answer comes from the text of the path
// alone. Doubled slashes and `.` segments are ignored, and `dir.xml/` passes although it looks
// like a folder. Only direct children of runConfigurations qualify, with a lower-case extension;
// `.xml` is a bare file name without an extension, so it is refused.
TEST(RunConfigurationSourceGroup, MembershipByNameOnly) {
  const fs::path root = "/p/root";
  struct Case {
    SourceGroup group;
    std::string path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {SourceGroup::Idea, "/p/root/.idea/workspace.xml", true},
      {SourceGroup::Idea, "/p/root//.idea/./workspace.xml", true},
      {SourceGroup::Idea, "/p/root/.idea/runConfigurations/Server.xml", true},
      {SourceGroup::Idea, "/p/root/.idea/runConfigurations/dir.xml/", true},
      {SourceGroup::Idea, "/p/root/.idea/runConfigurations/Server.XML", false},
      {SourceGroup::Idea, "/p/root/.idea/runConfigurations/.xml", false},
      {SourceGroup::Idea, "/p/root/.idea/runConfigurations/sub/Server.xml", false},
      {SourceGroup::Idea, "/p/root/.idea/other.xml", false},
      {SourceGroup::Idea, "/p/root/modules/configuration/etc/workspace.xml", false},
      {SourceGroup::ConfigurationEtc, "/p/root/modules/configuration/etc/workspace.xml", true},
      {SourceGroup::ConfigurationEtc, "/p/root/modules/configuration/etc/runConfigurations/a.b.xml", true},
      {SourceGroup::ConfigurationEtc, "/p/root/.idea/runConfigurations/Server.xml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_source(c.group, root, c.path), c.expected) << c.path;
}

// A RunManager component holding the given configuration elements.
std::string run_manager(std::string_view configurations) {
  return "<project version=\"4\"><component name=\"RunManager\">" + std::string(configurations) +
         "</component></project>";
}

// The path helpers only name the folders. Nothing is created in advance, so a test that needs a
// folder must make it, and one that does not sees an empty project.
class RunConfigurationListing : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path idea_runs() const { return run_configurations_dir(SourceGroup::Idea, root()); }
  fs::path etc_runs() const { return run_configurations_dir(SourceGroup::ConfigurationEtc, root()); }
};

// Neither a missing runConfigurations folder nor a missing workspace.xml is an error, in either
// group.
TEST_F(RunConfigurationListing, MissingFoldersListNothing) {
  for (const auto group : {SourceGroup::Idea, SourceGroup::ConfigurationEtc}) {
    const auto files = sources_under(root(), group);
    ASSERT_TRUE(files.has_value()) << files.error().text();
    EXPECT_TRUE(files->empty());
  }
}

TEST_F(RunConfigurationListing, SortsByBytesAndKeepsOnlyXmlExtension) {
  fs::create_directories(idea_runs());
  // Created out of order, so the result shows sorting and not directory order. Bytes decide: `A`
  // is 0x41 and precedes `a` at 0x61. The upper-case extension, `.xml` and `xml` are all dropped,
  // as the last two have no extension at all.
  for (const char* name : {"b.xml", "A.xml", "a.xml", "c.XML", "notes.txt", ".xml", "xml"}) {
    write_file(idea_runs() / name, "<x/>");
  }
  const auto files = LiveInputs{}.xml_files(idea_runs());
  ASSERT_TRUE(files.has_value()) << files.error().text();
  EXPECT_EQ(*files, (std::vector<fs::path>{idea_runs() / "A.xml", idea_runs() / "a.xml", idea_runs() / "b.xml"}));
}

TEST_F(RunConfigurationListing, NonRegularXmlEntriesFail) {
  fs::create_directories(idea_runs());
  write_file(idea_runs() / "a.xml", "<x/>");
  // One unsuitable entry with the .xml extension fails the whole listing; the good a.xml beside it
  // is not returned on its own.
  fs::create_directory(idea_runs() / "d.xml");
  auto files = LiveInputs{}.xml_files(idea_runs());
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().text(), "project XML source must be a regular non-reparse file");

  // The folder has to go first, or it would cause the next failure and hide what the link does.
  // The link is refused although its target is a regular file, so the entry itself is judged and
  // not what it points to.
  fs::remove(idea_runs() / "d.xml");
  fs::create_symlink(idea_runs() / "a.xml", idea_runs() / "link.xml");
  files = LiveInputs{}.xml_files(idea_runs());
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().text(), "project XML source must be a regular non-reparse file");

  // A link under another name is not a source and is skipped.
  fs::remove(idea_runs() / "link.xml");
  fs::create_symlink(idea_runs() / "a.xml", idea_runs() / "link.txt");
  files = LiveInputs{}.xml_files(idea_runs());
  ASSERT_TRUE(files.has_value()) << files.error().text();
  EXPECT_EQ(files->size(), 1u);
}

TEST_F(RunConfigurationListing, EveryEntryCountsTowardTheBound) {
  fs::create_directories(idea_runs());
  // Odd numbers get .xml and even ones .txt, so 2,048 of the 4,096 entries are sources. All 4,096
  // count, which is exactly the bound.
  for (int i = 0; i < 4096; ++i) write_file(idea_runs() / ("f" + std::to_string(i) + (i % 2 ? ".xml" : ".txt")), "");
  auto files = LiveInputs{}.xml_files(idea_runs());
  ASSERT_TRUE(files.has_value()) << files.error().text();
  EXPECT_EQ(files->size(), 2048u);

  // Entry 4,097 would never be listed as a source, yet it still breaks the bound.
  write_file(idea_runs() / "extra.txt", "");
  files = LiveInputs{}.xml_files(idea_runs());
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().text(), "project XML directory entry limit exceeded");
}

// A regular file stands where the folder should be. Something exists there but cannot be listed,
// which must be reported and not be mistaken for the missing folder that lists nothing.
TEST_F(RunConfigurationListing, UnlistableFolderIsAnIoError) {
  fs::create_directories(idea_runs().parent_path());
  write_file(idea_runs(), "not a folder");
  const auto files = sources_under(root(), SourceGroup::Idea);
  ASSERT_FALSE(files.has_value());
  EXPECT_TRUE(files.error().is<VelmoraError::Io>()) << files.error().diagnostic();
}

// The position of workspace.xml depends on the group: ahead of the single files in .idea, behind
// them in etc. Swapping it would change the order of the decoded records and which file is asked
// first for a reference.
TEST_F(RunConfigurationListing, WorkspaceLeadsInIdeaAndTrailsInEtc) {
  fs::create_directories(idea_runs());
  fs::create_directories(etc_runs());
  for (const auto& folder : {idea_runs(), etc_runs()}) {
    write_file(folder / "Server.xml", "<x/>");
    write_file(folder.parent_path() / "workspace.xml", "<x/>");
  }
  const auto idea = sources_under(root(), SourceGroup::Idea);
  ASSERT_TRUE(idea.has_value()) << idea.error().text();
  EXPECT_EQ(*idea, (std::vector<fs::path>{root() / ".idea/workspace.xml", idea_runs() / "Server.xml"}));
  const auto etc = sources_under(root(), SourceGroup::ConfigurationEtc);
  ASSERT_TRUE(etc.has_value()) << etc.error().text();
  EXPECT_EQ(*etc,
            (std::vector<fs::path>{etc_runs() / "Server.xml", root() / "modules/configuration/etc/workspace.xml"}));
}

class RunConfigurationDecodeSources : public ::testing::Test {
 protected:
  TempDir dir;
  // Returns the full path, so a test can pass it to `decode_sources` and compare it with
  // `source_path` afterwards.
  fs::path file(const std::string& name, std::string_view text) {
    write_file(dir / name, text);
    return dir / name;
  }
};

TEST_F(RunConfigurationDecodeSources, SkipsNamelessAndTemplatesInSourceOrder) {
  // The first element has no name attribute and is skipped; `TRUE` marks a template in any case.
  // The third stays: its name is present though empty, and `true ` with a trailing space is not
  // read as true. With the two Servers that makes 3 records, as equal names are not merged.
  const auto first = file("w.xml", run_manager(R"(<configuration type="Application"/>
      <configuration name="tpl" default="TRUE"/><configuration name="" default="true "/>
      <configuration name="Server"/>)"));
  const auto second = file("r.xml", R"(<component name="ProjectRunConfigurationManager">
      <configuration name="Server" type="JUnit"/></component>)");
  const auto decoded = decode_sources({first, second});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[0].name, "");
  EXPECT_EQ((*decoded)[1].source_path, first);
  EXPECT_EQ((*decoded)[2].source_path, second);
  EXPECT_EQ((*decoded)[2].configuration_type, "JUnit");
}

TEST_F(RunConfigurationDecodeSources, BoundsOnSourcesAndConfigurations) {
  // One path repeated 4,097 times is enough, since entries are counted and not distinct files.
  std::vector<fs::path> too_many(4097, dir / "missing.xml");
  auto decoded = decode_sources(too_many);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "project run-configuration source limit exceeded");

  // 4,096 counted configurations pass; nameless elements and templates do not count.
  std::string body;
  for (int i = 0; i < 4095; ++i) body += "<configuration name=\"c\"/>";
  body += "<configuration/><configuration name=\"t\" default=\"true\"/>";
  // This file adds 4,095 to the count and b.xml one more, reaching 4,096. The total runs across
  // sources, so c.xml, with a single element, is the one that exceeds it.
  const auto a = file("a.xml", run_manager(body));
  const auto b = file("b.xml", run_manager("<configuration name=\"last\"/>"));
  decoded = decode_sources({a, b});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->size(), 4096u);

  const auto c = file("c.xml", run_manager("<configuration name=\"one-too-many\"/>"));
  decoded = decode_sources({a, b, c});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "project run-configuration limit exceeded");
}

// A failure in any source fails the whole call: the record already read from good.xml is not
// returned. Each bad file has one defect, so the expected message can be tied to it.
TEST_F(RunConfigurationDecodeSources, ReadAndParseFailuresPassThrough) {
  const auto good = file("good.xml", run_manager("<configuration name=\"a\"/>"));
  const auto bad = file("bad.xml", "<project><component name=\"RunManager\"></project>");
  auto decoded = decode_sources({good, bad});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(decoded.error().is<VelmoraError::Xml>()) << decoded.error().diagnostic();
  EXPECT_TRUE(decoded.error().text().starts_with("xml parse error: ")) << decoded.error().text();

  // The byte 0xff cannot occur in UTF-8. The text is well formed otherwise, so the encoding alone
  // causes the error.
  const auto invalid = file("invalid.xml", "<project a=\"\xff\"/>");
  decoded = decode_sources({good, invalid});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "project metadata file must be valid UTF-8");

  // The spaces alone fill the limit of 2,097,152 bytes, and the two tags add 19 more.
  std::string big = "<project>" + std::string(2'097'152, ' ') + "</project>";
  decoded = decode_sources({file("big.xml", big)});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "project metadata file is unsafe or exceeds its size limit");

  // The target is small and valid and was accepted above, so the refusal comes from the path being
  // a link. It shares its message with the size limit.
  fs::create_symlink(good, dir / "link.xml");
  decoded = decode_sources({dir / "link.xml"});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "project metadata file is unsafe or exceeds its size limit");
}

}  // namespace
}  // namespace velmora::project::run_configuration_inputs
