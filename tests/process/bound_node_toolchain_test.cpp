/*
 * Binds a sample project's Node/npm runtime through a directory descriptor and checks which trees
 * are accepted, which later changes are noticed and which PATH a child would get. The fixture
 * builds the project in a temporary directory; the tests damage it before binding, or change it
 * between binding and a later call, and compare the whole message. Table cases rebuild the project
 * first, so no damage carries over to the next one. The last test needs no project and calls
 * child_path alone on hand-made directories.
 */
#include "process/bound_node_toolchain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <functional>

#include "support/outcome_text.hpp"
#include "support/temp_dir.hpp"
#include "support/web_resources_project.hpp"

namespace velmora::process {
namespace {

namespace fs = std::filesystem;
using velmora::testing::outcome_text;
using velmora::testing::TempDir;
using velmora::testing::WebResourcesProject;
using velmora::testing::write_file;

// Passes bind both the path and an open descriptor of the same directory. The descriptor is closed
// when this returns, so everything tests do later with the toolchain rests on what bind kept for
// itself.
Result<BoundProjectNodeToolchain> bind_at(const fs::path& project) {
  platform::UniqueFd fd(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << project;
  return BoundProjectNodeToolchain::bind(project, fd.get());
}

// The runtime is a parameter of its own because a case may rename the directory, and the message
// then names the new path and not the project's usual one.
std::string rejected(const WebResourcesProject& p, const fs::path& runtime, std::string_view reason) {
  (void)p;
  return fmt::format("Web Resources rejected project Node/npm runtime `{}`: {}", runtime.native(), reason);
}

// Removing the file first makes a new file instead of writing into the old one, so even identical
// text yields another identity. The chmod sets the exact mode whatever the umask is.
void rewrite(const fs::path& path, std::string_view text, unsigned mode = 0600) {
  fs::remove(path);
  write_file(path, text, mode);
  ::chmod(path.c_str(), mode);
}

// Declaration order matters here: project is built inside tmp, and the paths below are derived
// from project. They are computed once and stay right when a test rebuilds the project at the same
// place.
class BoundNodeToolchain : public ::testing::Test {
 protected:
  TempDir tmp;
  WebResourcesProject project{tmp / "project"};
  fs::path nodejs = project.root / "modules/configuration/.gradle/nodejs";
  fs::path header = project.runtime / "include/node/node_version.h";
  fs::path package = project.runtime / "lib/node_modules/npm/package.json";
  fs::path cli = project.runtime / "lib/node_modules/npm/bin/npm-cli.js";

  // Builds the message for a change found after binding. The versions and the engines range are
  // those read at bind time, so they stay the same whatever was done to the files since. The path
  // is read from project at the time of the call and follows a reassigned project.
  std::string changed(std::string_view reason) const {
    return fmt::format(
        "Web Resources project Node/npm runtime `{}` changed after binding ({}); retained Node 18.17.1, npm 9.6.7, "
        "engines.node `^14.17.0 || ^16.13.0 || >=18.0.0`",
        project.runtime.native(), reason);
  }
};

TEST_F(BoundNodeToolchain, TheProjectRuntimeBindsAndLaunchesFromItsBin) {
  auto node = bind_at(project.root);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->node_version(), "18.17.1");
  EXPECT_EQ(node->npm_version(), "9.6.7");
  EXPECT_EQ(node->cli_name(), "npm-cli.js");
  // Everything below runs on the duplicate, which shows that a copy carries the descriptors,
  // identities and names needed for a launch.
  auto copy = node->duplicate();
  ASSERT_TRUE(copy);
  auto launch = copy->prepare_launch_path();
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->bin_path, project.runtime / "bin");
  // The text fields are character buffers that end in a NUL; building a string from data() stops
  // there and would run on without it.
  EXPECT_EQ(std::string(launch->bin_path_text.data()), (project.runtime / "bin").native());
  EXPECT_EQ(std::string(launch->runtime_path_text.data()), project.runtime.native());

  // Collects what the child-side checks need. It holds raw descriptors and C string pointers
  // obtained from copy, so copy has to live until the last verify call.
  ChildNodeChecks checks{};
  // The enum values serve as array indexes, so they have to run from 0 to the count minus one
  // without gaps.
  for (std::size_t i = 0; i < BoundProjectNodeToolchain::kDirectoryCount; ++i) {
    const auto d = static_cast<BoundProjectNodeToolchain::Directory>(i);
    checks.directory_fds[i] = copy->directory_fd(d);
    checks.directory_identities[i] = copy->directory_identity(d);
  }
  for (std::size_t i = 0; i < BoundProjectNodeToolchain::kFileCount; ++i) {
    checks.file_identities[i] = copy->file_identity(static_cast<BoundProjectNodeToolchain::File>(i));
  }
  checks.launcher_identity = copy->launcher_identity();
  checks.runtime_name = copy->runtime_name().c_str();
  checks.cli_name = copy->cli_name().c_str();
  // These checks return 0 or an errno value instead of a Result.
  EXPECT_EQ(verify_child_node_project_path(checks), 0);
  EXPECT_EQ(verify_child_node_tree(checks), 0);
  EXPECT_EQ(verify_child_node_bin_fgetpath(checks, launch->bin_path_text), 0);
  // A header replaced after the launch path was prepared fails in the child.
  rewrite(header, testing::read_file(header));
  EXPECT_EQ(verify_child_node_tree(checks), ESTALE);
}

// Each case breaks or varies one thing in a fresh project before binding. An expected text of "ok"
// marks a variation that must still bind, such as a space after the # of a define or a plain
// string as npm's bin entry.
TEST_F(BoundNodeToolchain, DamagedRuntimesAreRefusedBeforeGradleStarts) {
  const auto node_v = nodejs / "node-v";
  // Read while the header is still intact; the duplicate macro case appends a second define to
  // this original text.
  const std::string header_text = testing::read_file(header);
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string expected;
  };
  // Some values sit right at a limit. 262145 spaces are one byte more than the 262144 allowed. The
  // header with patch 0 gives 18.17.0, while the directory name says 18.17.1. Node 18.17.1 meets
  // neither half of `^14.17.0 || >=20`: the first stops below 15, the second starts at 20. The
  // expected texts are formatted once, before the loop, and stay valid because every rebuilt
  // project has the same path.
  const std::vector<Case> cases = {
      {"no runtime", [&] { fs::rename(project.runtime, tmp / "aside"); },
       fmt::format("Web Resources requires exactly one project-managed Node/npm runtime under `{}`; found 0",
                   nodejs.native())},
      {"three runtimes",
       [&] {
         // With the fixture's own runtime these two make three candidates. The expected text stays
         // empty because the loop compares this case by prefix.
         fs::create_directory(nodejs / "node-v20.0.0-linux-x64");
         fs::create_directory(nodejs / "node-v16.0.0-linux-x64");
       },
       ""},
      {"bare node-v", [&] { fs::rename(project.runtime, node_v); },
       rejected(project, node_v, "runtime directory `node-v` does not contain the required non-empty distribution suffix")},
      {"a file", [&] {
         // The file takes over the runtime's name, so there is still exactly one candidate by
         // name, and the failure comes from opening it as a directory.
         fs::rename(project.runtime, tmp / "aside");
         write_file(nodejs / "node-v18.17.1-linux-x64", "");
       },
       fmt::format("Web Resources could not bind {} for `{}`: Not a directory (os error 20)", project.runtime.native(),
                   project.root.native())},
      {"header version", [&] { rewrite(header, "#define NODE_MAJOR_VERSION 18\n#define NODE_MINOR_VERSION 17\n#define NODE_PATCH_VERSION 0\n"); },
       rejected(project, project.runtime,
                "runtime directory `node-v18.17.1-linux-x64` does not match descriptor-bound Node distribution version "
                "`18.17.0`")},
      {"duplicate macro", [&] { rewrite(header, header_text + "#define NODE_MINOR_VERSION 17\n"); },
       rejected(project, project.runtime, "project Node version header declares duplicate `NODE_MINOR_VERSION` macros")},
      {"leading zero", [&] { rewrite(header, "#define NODE_MAJOR_VERSION 18\n#define NODE_MINOR_VERSION 017\n#define NODE_PATCH_VERSION 1\n"); },
       rejected(project, project.runtime, "project Node version header declares malformed `NODE_MINOR_VERSION` metadata")},
      {"trailing comment", [&] { rewrite(header, "#define NODE_MAJOR_VERSION 18\n#define NODE_MINOR_VERSION 17 /* x */\n#define NODE_PATCH_VERSION 1\n"); },
       rejected(project, project.runtime, "project Node version header declares malformed `NODE_MINOR_VERSION` metadata")},
      {"spaced define", [&] { rewrite(header, "# define NODE_MAJOR_VERSION 18\n#define NODE_MINOR_VERSION 17\n#define NODE_PATCH_VERSION 1\n"); },
       "ok"},
      {"oversized package", [&] { rewrite(package, std::string(262145, ' ')); },
       fmt::format("Web Resources bundled npm package.json for `{}` exceeds the 262144 byte safety limit",
                   project.root.native())},
      {"string bin", [&] { rewrite(package, R"({"name":"npm","version":"9.6.7","bin":"./bin/npm-cli.js","engines":{"node":">=18"}})"); },
       "ok"},
      {"parent mapping", [&] { rewrite(package, R"({"name":"npm","version":"9.6.7","bin":{"npm":"../bin/npm-cli.js"},"engines":{"node":">=18"}})"); },
       rejected(project, project.runtime, "bundled npm bin.npm mapping must be a relative in-package path")},
      {"deep mapping", [&] { rewrite(package, R"({"name":"npm","version":"9.6.7","bin":{"npm":"bin/x/npm-cli.js"},"engines":{"node":">=18"}})"); },
       rejected(project, project.runtime, "bundled npm bin.npm mapping must name one CLI file beneath its package bin directory")},
      {"old node", [&] { rewrite(package, R"({"name":"npm","version":"9.6.7","bin":{"npm":"bin/npm-cli.js"},"engines":{"node":"^14.17.0 || >=20"}})"); },
       rejected(project, project.runtime,
                fmt::format("project Node distribution metadata declares `18.17.1`, but bundled npm `{}` version "
                            "`9.6.7` requires Node `^14.17.0 || >=20`",
                            (project.runtime / "bin/npm").native()))},
      {"copied launcher", [&] {
         // The launcher becomes a separate script instead of leading to the CLI, so it is refused
         // although it is executable and has the right name.
         fs::remove(project.runtime / "bin/npm");
         write_file(project.runtime / "bin/npm", "#!/usr/bin/env node\n", 0700);
       },
       rejected(project, project.runtime,
                fmt::format("npm launcher `{}` does not resolve to package-declared CLI `{}` inside the same runtime",
                            (project.runtime / "bin/npm").native(), cli.native()))},
      {"hard-linked launcher", [&] {
         // The hard link raises the CLI's own link count to 2. The single-link rule therefore
         // fails for the CLI, and the message names that file and not the launcher.
         fs::remove(project.runtime / "bin/npm");
         fs::create_hard_link(cli, project.runtime / "bin/npm");
       },
       fmt::format("Web Resources project Node/npm executable `{}` for `{}` must be a current-user-owned regular "
                   "executable single-link file that is not group/other writable",
                   cli.native(), project.root.native())},
      {"group-writable node", [&] { ::chmod((project.runtime / "bin/node").c_str(), 0775); },
       fmt::format("Web Resources project Node/npm executable `{}` for `{}` must be a current-user-owned regular "
                   "executable single-link file that is not group/other writable",
                   (project.runtime / "bin/node").native(), project.root.native())},
  };
  for (const auto& c : cases) {
    // The lambdas capture by reference and read project when they run, so they act on the tree
    // rebuilt here.
    fs::remove_all(project.root);
    project = WebResourcesProject(tmp / "project");
    c.damage();
    const auto outcome = outcome_text(bind_at(project.root));
    if (c.name == "three runtimes") {
      // The listing stops at the second candidate, whichever the directory yields first.
      EXPECT_TRUE(outcome.starts_with(fmt::format(
          "Web Resources requires exactly one project-managed Node/npm runtime under `{}`; found at least 2 (node-v",
          nodejs.native())))
          << outcome;
    } else {
      EXPECT_EQ(outcome, c.expected) << c.name;
    }
    std::error_code ignored;
    // Two cases move the runtime to this name, and a rename onto a non-empty directory fails, so
    // it must be free again. The error code overload keeps a failed removal from throwing.
    fs::remove_all(tmp / "aside", ignored);
  }
}

// Binding succeeds first in each case; the change comes afterwards and revalidate_all has to name
// the reason.
TEST_F(BoundNodeToolchain, ChangesAfterBindingAreCaught) {
  struct Case {
    std::function<void()> change;
    std::string reason;
  };
  // The first two changes leave the content as it was: the launcher link is made again with the
  // relative path to the same CLI, and package.json only gets a modification time five seconds
  // later. Both must still count as changes.
  const std::vector<Case> cases = {
      {[&] {
         fs::remove(project.runtime / "bin/npm");
         fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", project.runtime / "bin/npm");
       },
       "the retained npm launcher changed"},
      {[&] { fs::last_write_time(package, fs::last_write_time(package) + std::chrono::seconds(5)); },
       "retained runtime file content changed"},
      {[&] {
         // The retained descriptors still lead to the moved tree, whose files are untouched. Only
         // the path gives the change away, since it now leads to a new, empty directory.
         fs::rename(project.runtime, tmp / "old-runtime");
         fs::create_directory(project.runtime);
       },
       "the project runtime path binding changed"},
  };
  for (const auto& c : cases) {
    fs::remove_all(project.root);
    project = WebResourcesProject(tmp / "project");
    auto node = bind_at(project.root);
    ASSERT_TRUE(node) << node.error().text();
    c.change();
    EXPECT_EQ(outcome_text(node->revalidate_all()), changed(c.reason));
    std::error_code ignored;
    fs::remove_all(tmp / "old-runtime", ignored);
  }

  // The project reached through a link binds, but its runtime is not where the kernel says it is.
  TempDir fresh;
  // From here on project lives under fresh. The fixture's nodejs, header, package and cli still
  // point into the old tree and are not used below, while changed() follows the new path.
  project = WebResourcesProject(fresh / "project");
  fs::create_directory_symlink(project.root, fresh / "alias");
  auto linked = bind_at(fresh / "alias");
  ASSERT_TRUE(linked) << linked.error().text();
  // Written out in full because the message names the path through the alias, where changed()
  // would print the real one.
  EXPECT_EQ(outcome_text(linked->prepare_launch_path()),
            fmt::format("Web Resources project Node/npm runtime `{}` changed after binding (the retained runtime moved "
                        "away from its original project path); retained Node 18.17.1, npm 9.6.7, engines.node "
                        "`^14.17.0 || ^16.13.0 || >=18.0.0`",
                        (fresh / "alias/modules/configuration/.gradle/nodejs/node-v18.17.1-linux-x64").native()));

  auto renamed = bind_at(project.root);
  ASSERT_TRUE(renamed);
  // Moves the whole project with its runtime inside. revalidate_all still passes although the
  // original path is gone, so it can't stand in for prepare_launch_path, which needs that path to
  // be true.
  fs::rename(project.root, fresh / "renamed");
  EXPECT_EQ(outcome_text(renamed->revalidate_all()), "ok");
  EXPECT_EQ(outcome_text(renamed->prepare_launch_path()), changed("the retained runtime moved away from its original project path"));
}

// child_path puts the runtime's bin first and then adds the entries of the given PATH that pass
// its filter. When none is left, it uses the system directories instead.
TEST(BoundNodePath, OnlyTheRuntimeBinAndSafeDirectoriesReachThePath) {
  TempDir tmp;
  const auto bin = tmp / "runtime/bin";
  fs::create_directories(bin);
  const auto with_node = tmp / "with-node";
  fs::create_directories(with_node);
  // A directory with its own node entry must not reach the PATH, even behind the runtime's bin.
  write_file(with_node / "node", "", 0755);
  const auto dangling = tmp / "dangling";
  fs::create_directories(dangling);
  // The link leads nowhere, so a check that follows links would find no npm here. The entry has to
  // count all the same.
  fs::create_symlink(tmp / "nowhere", dangling / "npm");
  const auto shared = tmp / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  const auto tools = tmp / "tools";
  fs::create_directories(tools);
  // Aliases test that entries are compared by the directory they resolve to and not by their
  // spelling.
  fs::create_directory_symlink(tools, tmp / "tools-alias");
  fs::create_directory_symlink(bin, tmp / "bin-alias");

  // The system directories this host lets through the filter (each is checked like any other).
  const auto fallback = BoundProjectNodeToolchain::child_path(bin, std::nullopt);
  ASSERT_TRUE(fallback) << fallback.error().text();
  ASSERT_TRUE(fallback->starts_with(bin.native() + ":")) << *fallback;
  struct Case {
    std::optional<std::string> path;
    std::string expected;
  };
  // An empty PATH acts like none. In the second case all four entries drop out: one holds node,
  // one is relative, one is writable by everyone and one holds npm. In the third, tools-alias and
  // tools are one directory and appear once in resolved form, while bin-alias and bin repeat the
  // leading entry. As tools remains, no system directories are added.
  const std::vector<Case> cases = {
      {"", *fallback},
      {with_node.native() + ":relative:" + shared.native() + ":" + dangling.native(), *fallback},
      {(tmp / "tools-alias").native() + ":" + tools.native() + ":" + (tmp / "bin-alias").native() + ":" + bin.native(),
       bin.native() + ":" + tools.native()},
  };
  for (const auto& c : cases) {
    auto path = BoundProjectNodeToolchain::child_path(bin, c.path);
    EXPECT_EQ(path ? *path : path.error().text(), c.expected) << c.path.value_or("-");
  }
  // A runtime bin that can't be resolved is an error, unlike a bad PATH entry, which is just left
  // out.
  EXPECT_EQ(outcome_text(BoundProjectNodeToolchain::child_path(tmp / "missing", std::nullopt)),
            fmt::format("Web Resources project Node bin `{}` cannot be resolved: No such file or directory (os error 2)",
                        (tmp / "missing").native()));
}

}  // namespace
}  // namespace velmora::process
