/*
 * Checks which running processes, launch arguments and profile files count as proof of a native
 * Studio for one project. The fixture starts children from a fake bundle and probes them by pid
 * and command line; a proof of the untouched launch shows that a refusal comes from the change and
 * not from the setup. The later tests feed the parts directly: the kernel's argument area as
 * bytes, the bundle's product-info.json, and the directories that idea.properties names.
 */
#include "ide/native_studio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ide/native_studio_probe.hpp"
#include "process_scan/instance_id.hpp"
#include "support/fake_studio.hpp"
#include "support/scoped_child.hpp"

namespace velmora::ide::native_studio {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

std::uint32_t u32(pid_t pid) { return static_cast<std::uint32_t>(pid); }

// Joins with single spaces and no quoting, so {"/a/idea", "/p"} becomes "/a/idea /p". An argument
// that holds a space can't be told from two arguments afterwards.
std::string command_line_of(const Args& argv) {
  std::string out;
  for (const auto& arg : argv) out += (out.empty() ? "" : " ") + arg;
  return out;
}

// Each test gets a fresh instance, so links, spoilt files and children of one test don't reach the
// next.
class NativeStudioProbe : public ::testing::Test {
 protected:
  // The probe as the scan calls it: the command line's first token as the executable text.
  std::optional<NativeStudioProof> probe_launch(pid_t pid, const Args& argv) {
    // A launcher path with a space in it is cut at that space, so the executable text can end in
    // the middle of the path. For a line without a space, find gives npos and substr returns the
    // whole line.
    const std::string line = command_line_of(argv);
    return probe(u32(pid), line.substr(0, line.find(' ')), line);
  }
  // The project must be spelled as it was at launch, because the command line built here has to
  // match the arguments of the running process.
  std::optional<NativeStudioProof> probe_default(pid_t pid, const fs::path& project) {
    return probe_launch(pid, {studio.idea().string(), project.string()});
  }

  // Must stay the first member: root and properties are initialised from it, and members are built
  // in the order of declaration.
  testing::FakeStudio studio;
  fs::path root = studio.project("projects/pc");
  fs::path properties = root / ".idea/settings/idea.properties";
};

// Walks one launch from proof to end: the proof's fields are compared with the fixture and with
// the separate launch observation, then the process is ended and a second one started.
TEST_F(NativeStudioProbe, ProvesItsOwnLaunchAndGivesEqualProofsTwice) {
  const auto idea = studio.launch_native(root);
  const auto proof = probe_default(idea->pid(), root);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->project_root, root);
  EXPECT_EQ(proof->app_bundle, studio.bundle());
  EXPECT_EQ(proof->instance_id, process_scan::current_process_instance_id(idea->pid()));
  const auto launch = observe_native_launch(u32(idea->pid()));
  ASSERT_TRUE(launch);
  EXPECT_EQ(proof->process_start_time_ms, launch->start_time_ms);
  // The observed arguments include the launcher itself as the first one, so a plain launch has
  // exactly two.
  EXPECT_EQ(launch->arguments, (Args{studio.idea().string(), root.string()}));
  EXPECT_EQ(launch->executable_path, studio.idea());
  EXPECT_EQ(launch->uid, ::geteuid());
  EXPECT_EQ(probe_default(idea->pid(), root), proof);
  // The full path as the executable text is accepted too; another program's name is not looked at.
  EXPECT_EQ(probe(u32(idea->pid()), studio.idea().string(), command_line_of({studio.idea().string(), root.string()})),
            proof);
  EXPECT_EQ(probe(u32(idea->pid()), "java", "java -jar x.jar"), std::nullopt);

  // A later process is another instance: its proof names another instance id.
  const pid_t ended = idea->pid();
  // The pid was copied first, so the next check asks for the ended process without relying on its
  // handle.
  idea->end();
  EXPECT_EQ(probe_default(ended, root), std::nullopt);
  const auto next = studio.launch_native(root);
  const auto next_proof = probe_default(next->pid(), root);
  ASSERT_TRUE(next_proof);
  // Instance ids are compared rather than pids, because the system may hand an ended process's pid
  // to a later one.
  EXPECT_NE(next_proof->instance_id, proof->instance_id);
}

TEST_F(NativeStudioProbe, LaunchesThatAreNotExactlyTheNativeStudioGiveNoProof) {
  fs::create_directory_symlink(root, studio.base() / "pc-link");
  fs::create_directory_symlink(studio.bundle(), studio.base() / "Linked.app");
  // Names the same directory as root, since projects/pc/../pc leads back to projects/pc. The
  // refusal is therefore about the spelling, not the place.
  const fs::path dotted = root / "../pc";
  const std::string props = "IDEA_PROPERTIES=" + properties.string();
  // For both optional fields std::nullopt keeps what launch_native uses by default, while a list
  // replaces it. An empty env list is thus not the same as none: it starts the child without
  // IDEA_PROPERTIES.
  struct Case {
    const char* name;
    std::optional<Args> arguments;  // after the launcher
    std::optional<Args> env;
  };
  // Each row replaces either the arguments or the environment, never both, so a failing row points
  // to one rule.
  const Case cases[] = {
      {"a third argument", Args{root.string(), "Main.java"}, std::nullopt},
      {"no IDEA_PROPERTIES", std::nullopt, Args{}},
      {"an empty IDEA_PROPERTIES", std::nullopt, Args{"IDEA_PROPERTIES="}},
      {"IDEA_PROPERTIES twice", std::nullopt, Args{props, props}},
      {"IDEA_PROPERTIES of another file", std::nullopt, Args{"IDEA_PROPERTIES=" + (root / "idea.properties").string()}},
      {"a project through a link", Args{(studio.base() / "pc-link").string()}, std::nullopt},
      {"a project with ..", Args{dotted.string()}, std::nullopt},
      {"a relative project", Args{"projects/pc"}, std::nullopt},
      {"a tab in the project", Args{root.string() + "\t"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto idea = studio.launch_native(root, c.arguments, c.env);
    // Rebuilds the command line the child was really started with. A line that differs from the
    // launch is refused for that alone, as the end of this test shows, and the row would then say
    // nothing about its own rule.
    Args argv{studio.idea().string()};
    if (c.arguments) {
      argv.insert(argv.end(), c.arguments->begin(), c.arguments->end());
    } else {
      argv.push_back(root.string());
    }
    EXPECT_EQ(probe_launch(idea->pid(), argv), std::nullopt);
  }

  // A launcher started through a link to the bundle: the kernel's executable is the real file.
  const fs::path linked_idea = studio.base() / "Linked.app/Contents/MacOS/idea";
  testing::ReportingChild through_link({linked_idea.string(), root.string()},
                                       {"IDEA_PROPERTIES=" + properties.string()});
  EXPECT_EQ(probe_launch(through_link.pid(), {linked_idea.string(), root.string()}), std::nullopt);
  // The real launch, for contrast, with the endpoint still published for the last case's port.
  const auto real = studio.launch_native(root);
  // Needed before the last check: once this launch is proved, only the extra "x" in the command
  // line can explain the refusal that follows.
  EXPECT_TRUE(probe_default(real->pid(), root));
  // Asked with a command line the launch does not have.
  EXPECT_EQ(probe_launch(real->pid(), {studio.idea().string(), root.string(), "x"}), std::nullopt);
}

// One child lives through the whole table and only the files around it change, so each refusal
// comes from the profile as read at the time of the probe, not from the launch.
TEST_F(NativeStudioProbe, ProfileFilesThatAreNotPrivateAndOwnedGiveNoProof) {
  const auto idea = studio.launch_native(root);
  ASSERT_TRUE(probe_default(idea->pid(), root));
  const std::string good = testing::read_file(properties);
  // Makes a new file instead of rewriting the old one, which also undoes a changed owner, mode or
  // link. Were a symbolic link left at this path, the write would go through it to the link's
  // target. The endpoint is published again with the child's own port, since some rows remove or
  // change it.
  const auto restore = [&] {
    fs::remove(properties);
    testing::write_file(properties, good);
    ::chmod(properties.c_str(), 0644);
    testing::FakeStudio::publish_endpoint(root, std::to_string(idea->port()));
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // The size row adds 262,144 characters to the good text, so it passes 256 KiB as long as that
  // text is not empty. The two rows that write both directory settings spoil one of them and leave
  // the other pointing inside the project. The link row keeps the contents readable under the same
  // path, so only the link itself can be the reason.
  const Case cases[] = {
      {"group-writable properties", [&] { ::chmod(properties.c_str(), 0664); }},
      {"a second hard link", [&] { fs::create_hard_link(properties, root / "second-link"); }},
      {"empty properties", [&] { testing::write_file(properties, ""); }},
      {"properties above 256 KiB", [&] { testing::write_file(properties, good + std::string(256 * 1024, '#')); }},
      {"another owner", [&] { ASSERT_EQ(::chown(properties.c_str(), 65534, 65534), 0); }},
      {"a configuration directory outside the project",
       [&] {
         testing::write_file(
             properties, "idea.config.path=" + studio.base().string() + "\nidea.system.path=.idea/settings/system\n");
       }},
      {"a missing system directory",
       [&] {
         testing::write_file(properties,
                             "idea.config.path=.idea/settings/config\nidea.system.path=.idea/settings/gone\n");
       }},
      {"the configuration directory given twice",
       [&] { testing::write_file(properties, good + "idea.config.path=.idea/settings/config\n"); }},
      {"properties as a link",
       [&] {
         fs::rename(properties, root / "real.properties");
         fs::create_symlink(root / "real.properties", properties);
       }},
      {"no endpoint",
       [&] {
         fs::remove(root / ".idea/settings/system/token");
         fs::remove(root / ".idea/settings/system/port");
         fs::remove(root / ".idea/settings/config/port");
       }},
      {"an endpoint of another port", [&] { testing::FakeStudio::publish_endpoint(root, "1"); }},
      {"a group-readable token", [&] { ::chmod((root / ".idea/settings/system/token").c_str(), 0640); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_EQ(probe_default(idea->pid(), root), std::nullopt);
    // Both removals run after every row: fs::remove returns false for a missing file and does not
    // fail. Removing real.properties leaves a dangling link in the link row, which restore can
    // still delete because fs::remove does not follow links.
    fs::remove(root / "second-link");
    fs::remove(root / "real.properties");
    restore();
    // Stops the test if the profile did not recover; otherwise every later row would pass merely
    // because the proof was already broken.
    ASSERT_TRUE(probe_default(idea->pid(), root)) << "restored";
  }
}

TEST_F(NativeStudioProbe, AnotherUsersProcessIsNeverObserved) {
  // Only root may switch the child to another user id, so the check can't be set up from an
  // ordinary account.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  testing::ScopedChild other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"});
  // setpriv may still be between its start and the exec of sleep: wait for the final program.
  const std::string comm = "/proc/" + std::to_string(other.pid()) + "/comm";
  // Waits at most 500 times 10 ms, about 5 seconds. Before the switch the child still runs as
  // root, the same user as the test, so observing it too early would test the wrong case. The
  // kernel ends comm with a newline, hence "sleep\n".
  for (int i = 0; i < 500 && testing::read_file(comm) != "sleep\n"; ++i) ::usleep(10'000);
  ASSERT_EQ(testing::read_file(comm), "sleep\n");
  EXPECT_EQ(observe_native_launch(u32(other.pid())), std::nullopt);
  // One above the largest signed 32-bit value, so it can't be a positive pid_t.
  EXPECT_EQ(observe_native_launch(0x80000000u), std::nullopt);
}

// Builds an argument area: four bytes of argument count, lowest byte first, then the strings as
// given. A count of 2 starts with the bytes 2, 0, 0, 0.
std::string area(std::int32_t count, std::string_view body) {
  std::string out(4, '\0');
  // The count is shifted as an unsigned value, which keeps the byte split well defined for a
  // negative count too.
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint32_t>(count) >> (8 * i)) & 0xFF);
  return out + std::string(body);
}

// After the count come the executable path, padding NULs, the arguments and the environment, which
// an empty string closes. What follows that end, here "junk", is ignored. The literals need the s
// suffix, because a plain one would stop at its first NUL when turned into a string.
TEST(NativeProcargs, ParsesTheKernelArgumentArea) {
  using namespace std::string_literals;
  const auto parsed =
      parse_native_procargs2(area(2, "/A.app/idea\0\0\0/A.app/idea\0/p\0PATH=/bin\0IDEA_PROPERTIES=/p/x\0\0junk"s));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->arguments, (Args{"/A.app/idea", "/p"}));
  EXPECT_EQ(parsed->idea_properties, "/p/x");

  struct Case {
    const char* name;
    std::string area;
  };
  // Apart from the short and cut-off rows, these areas are complete and break one rule. C2 85 is
  // valid UTF-8 for the control character U+0085, whereas FF can't occur in UTF-8 at all. The last
  // row is a good area with 1,048,576 more bytes behind its end, so size alone refuses it.
  const Case refused[] = {
      {"three bytes", "\x02\0\0"s},
      {"three arguments", area(3, "/i\0/i\0/p\0x\0IDEA_PROPERTIES=/x\0\0"s)},
      {"no executable terminator", area(2, "/i")},
      {"arguments cut short", area(2, "/i\0/i\0/p"s)},
      {"a tab in an argument", area(2, "/i\0/i\0/p\t\0IDEA_PROPERTIES=/x\0\0"s)},
      {"a C1 control in an argument", area(2, "/i\0/i\0/p\xC2\x85\0IDEA_PROPERTIES=/x\0\0"s)},
      {"invalid UTF-8", area(2, "/i\0/i\0/p\xFF\0IDEA_PROPERTIES=/x\0\0"s)},
      {"an environment without its end", area(2, "/i\0/i\0/p\0IDEA_PROPERTIES=/x\0"s)},
      {"an environment string without a NUL", area(2, "/i\0/i\0/p\0IDEA_PROPERTIES=/x"s)},
      {"no IDEA_PROPERTIES", area(2, "/i\0/i\0/p\0PATH=/bin\0\0"s)},
      {"an empty IDEA_PROPERTIES", area(2, "/i\0/i\0/p\0IDEA_PROPERTIES=\0\0"s)},
      {"IDEA_PROPERTIES twice", area(2, "/i\0/i\0/p\0IDEA_PROPERTIES=/x\0IDEA_PROPERTIES=/x\0\0"s)},
      {"above 1 MiB", area(2, "/i\0/i\0/p\0IDEA_PROPERTIES=/x\0\0"s + std::string(1024 * 1024, 'x'))},
  };
  for (const Case& c : refused) EXPECT_EQ(parse_native_procargs2(c.area), std::nullopt) << c.name;
  // A lower-case name is another variable.
  EXPECT_EQ(parse_native_procargs2(area(2, "/i\0/i\0/p\0idea_properties=/x\0\0"s)), std::nullopt);
}

// The untouched fake bundle is accepted first; then its product-info.json is replaced row by row.
TEST(NativeStudioApp, ProductInfoMustNameTheLauncherOnce) {
  testing::FakeStudio studio;
  EXPECT_EQ(validated_native_app(studio.idea()), studio.bundle());
  const fs::path info = studio.bundle() / "Contents/Resources/product-info.json";
  const std::string arch(native_launch_arch());
  // The doubled braces are how fmt writes a literal brace. The launcher path is relative to
  // Contents/Resources, where the JSON lies, so "../MacOS/idea" means Contents/MacOS/idea.
  const auto entry = [&](std::string_view os, std::string_view a) {
    return fmt::format(R"({{"os": "{}", "arch": "{}", "launcherPath": "../MacOS/idea"}})", os, a);
  };
  struct Case {
    const char* name;
    std::string json;
    bool proved;
  };
  // The accepted rows use the codes IU and IC with one entry for macOS on this host's
  // architecture. Two such entries are refused even though they are identical, while an array
  // element that isn't an object is passed over. The row with another launcher path spells out its
  // JSON because entry always writes the right path.
  const Case cases[] = {
      {"IntelliJ IDEA Ultimate", R"({"productCode": "IU", "launch": [)" + entry("macOS", arch) + "]}", true},
      {"a non-object entry beside the one", R"({"productCode": "IC", "launch": [1, )" + entry("macOS", arch) + "]}",
       true},
      {"another product", R"({"productCode": "PC", "launch": [)" + entry("macOS", arch) + "]}", false},
      {"two entries for this host",
       R"({"productCode": "IC", "launch": [)" + entry("macOS", arch) + ", " + entry("macOS", arch) + "]}", false},
      {"only another architecture", R"({"productCode": "IC", "launch": [)" + entry("macOS", "sparc") + "]}", false},
      {"only another system", R"({"productCode": "IC", "launch": [)" + entry("Windows", arch) + "]}", false},
      {"a launcher path elsewhere",
       fmt::format(
           R"({{"productCode": "IC", "launch": [{{"os": "macOS", "arch": "{}", "launcherPath": "../jbr/Contents/Home/bin/java"}}]}})",
           arch),
       false},
      {"no JSON", "productCode=IC", false},
  };
  for (const Case& c : cases) {
    testing::write_file(info, c.json);
    EXPECT_EQ(validated_native_app(studio.idea()).has_value(), c.proved) << c.name;
  }
  // A launcher reached through a link to the bundle is not the bundle's own launcher path.
  testing::write_file(info, cases[0].json);
  // The first row's accepted JSON is back in place, so the link is the only thing left to refuse.
  fs::create_directory_symlink(studio.bundle(), studio.base() / "Linked.app");
  EXPECT_EQ(validated_native_app(studio.base() / "Linked.app/Contents/MacOS/idea"), std::nullopt);
  EXPECT_EQ(validated_native_app(studio.java()), std::nullopt);
}

// Three outcomes are kept apart: a directory, no usable directory (an empty value), and an error.
TEST(OwnedProfileDirectory, OnlyExistingDirectoriesInsideTheProject) {
  testing::FakeStudio studio;
  const fs::path root = studio.project("pc");
  const fs::path props = root / ".idea/settings/idea.properties";
  const auto dir = [&](std::string_view text) {
    return owned_profile_directory(text, "idea.config.path", props, root);
  };
  // A relative value starts at the project root, not at the directory that holds idea.properties;
  // $PROJECT_DIR$ leads to the same place.
  EXPECT_EQ(dir("idea.config.path=.idea/settings/config\n").value(), root / ".idea/settings/config");
  EXPECT_EQ(dir("idea.config.path=$PROJECT_DIR$/.idea/settings/config\n").value(), root / ".idea/settings/config");
  EXPECT_EQ(dir("other=1\n").value(), std::nullopt);
  EXPECT_EQ(dir("idea.config.path=  \n").value(), std::nullopt);
  EXPECT_EQ(dir("idea.config.path=" + studio.base().string() + "\n").value(), std::nullopt);
  EXPECT_EQ(dir("idea.config.path=.idea/settings/idea.properties\n").value(), std::nullopt);
  // The link lies inside the project but leads to the directory refused above when named directly,
  // so the target counts and not the spelling.
  fs::create_directory_symlink(studio.base(), root / "escape");
  EXPECT_EQ(dir("idea.config.path=escape\n").value(), std::nullopt);
  // A missing directory is an error, unlike one outside the project or a path that is a file,
  // which give an empty value.
  EXPECT_FALSE(dir("idea.config.path=missing\n"));
  // Neither a nor b exists, yet the error names the repeated key: duplicates are reported ahead of
  // a missing directory.
  const auto twice = dir("idea.config.path=a\nidea.config.path=b\n");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("contains multiple `idea.config.path` entries"), std::string::npos);
}

}  // namespace
}  // namespace velmora::ide::native_studio
