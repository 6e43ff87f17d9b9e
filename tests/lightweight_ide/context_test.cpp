/*
 * Checks how a project directory and its idea.properties become a context of paths and ids, which
 * project roots are accepted, how the path helpers treat components, and how a project is found in
 * the recent-projects metadata. The tests lay out real directories and links in a temporary
 * directory, call the resolver, and compare either the resulting fields or the complete error
 * text. Expected paths are mostly built from canonical roots, because the context stores canonical
 * paths. Where the home directory matters, HOME has to be set before the call under test.
 */
#include "lightweight_ide/context.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

// idea.properties selects the profile line by line; only a well-formed `idea.config.path` line counts.
TEST(LightweightIdeContext, IdeaPropertiesSelectTheProfile) {
  // A case with no `properties` writes no file at all, which is a different input from a file with
  // an empty value, though both lead to the default profile. `relative` is the expected profile
  // path below the project root, "." meaning the root itself.
  struct Case {
    const char* name;
    std::optional<std::string> properties;
    std::string relative;
  };
  // The braced case combines several rules: the blanks and the CR around the line are dropped, the
  // split is at the first `=`, and the macro becomes the project root, so
  // `${PROJECT_DIR}/profiles/a=b` yields `profiles/a=b`. A commented entry, even an indented one,
  // and a colon separator do not count as entries, so that case falls back to the default.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ".idea/settings/config"},
      {"empty value", "idea.config.path=\n", ".idea/settings/config"},
      {"comments and colon lines", "# idea.config.path=a\n  ! idea.config.path=b\nidea.config.path : c\nother=1\n",
       ".idea/settings/config"},
      {"project dir itself", "idea.config.path=$PROJECT_DIR$\n", "."},
      {"braced project dir, CRLF, '=' in the value", "  idea.config.path = ${PROJECT_DIR}/profiles/a=b \r\n",
       "profiles/a=b"},
      {"relative value", "idea.config.path=studio/./cfg/\n", "studio/cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the idea.properties of one case from reaching the next.
    TempDir dir;
    auto root = testing::make_project(dir.path());
    if (c.properties) write_file(root / ".idea/settings/idea.properties", *c.properties);
    auto context = resolve_context(root);
    // This must be fatal, since the lines below dereference `context`.
    ASSERT_TRUE(context) << context.error().text();
    EXPECT_EQ(context->profile_config_relative_path, c.relative);
    // The temporary directory may itself be reached through a link, so the expectations start from
    // the resolved root.
    auto canonical = fs::canonical(root);
    EXPECT_EQ(context->project_root, canonical);
    // Path equality compares components, so `canonical / "."` would not equal `canonical`; the
    // root case therefore needs its own branch.
    EXPECT_EQ(context->profile_config_dir, c.relative == "." ? canonical : canonical / c.relative);
    EXPECT_EQ(context->ui_lnf_path, context->profile_config_dir / "options/ui.lnf.xml");
    // The owner pointer stays under `.idea/settings` wherever the profile is. With
    // `studio/./cfg/`, ui.lnf.xml is expected in `studio/cfg/options`, but the pointer does not
    // move.
    EXPECT_EQ(context->owner_pointer_path, canonical / ".idea/settings/.velmora-lightweight-ide-owner.json");
    EXPECT_EQ(context->project_root_id, project_root_identity(canonical));
    // Only the length is compared, because the temporary path differs from run to run.
    EXPECT_EQ(context->profile_config_id.size(), 64u);
    EXPECT_FALSE(context->ide_build);
  }
}

TEST(LightweightIdeContext, AnAbsoluteProfileInsideTheProjectIsKept) {
  TempDir dir;
  // The root is resolved before it is written into the file, so the absolute value begins with the
  // same path the context uses and reduces to `cfg`.
  auto root = fs::canonical(testing::make_project(dir.path()));
  write_file(root / ".idea/settings/idea.properties", fmt::format("idea.config.path={}/cfg\n", root.native()));
  auto context = resolve_context(root);
  ASSERT_TRUE(context) << context.error().text();
  EXPECT_EQ(context->profile_config_relative_path, "cfg");
}

TEST(LightweightIdeContext, ProfilesOutsideTheProjectOrThroughLinksAreRefused) {
  TempDir dir;
  auto root = fs::canonical(testing::make_project(dir.path()));
  // The sibling directory exists, so the refusals that name it come from its location and not from
  // a missing directory.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "real");
  struct Case {
    const char* name;
    std::string properties;
    std::string error;
  };
  // Two entries are refused even when their values agree, so neither the first nor the last one
  // wins. In the climbing case the macro and the `..` are resolved before the check, so the
  // message names the sibling itself, while the absolute case reports the path as the file spells
  // it.
  const std::vector<Case> cases = {
      {"two entries", "idea.config.path=a\nidea.config.path=a\n",
       fmt::format("Studio idea.properties file `{}/.idea/settings/idea.properties` contains multiple "
                   "`idea.config.path` entries",
                   root.native())},
      {"climbing to a sibling", "idea.config.path=$PROJECT_DIR$/../elsewhere\n",
       fmt::format("refusing to manage Lightweight IDE outside project root: `{}/elsewhere`",
                   fs::canonical(dir.path()).native())},
      {"absolute elsewhere", fmt::format("idea.config.path={}/elsewhere\n", dir.path().native()),
       fmt::format("refusing to manage Lightweight IDE outside project root: `{}/elsewhere`", dir.path().native())},
      {"a link on the way", "idea.config.path=linked/cfg\n",
       fmt::format("Lightweight IDE directory `{}/linked` must be a real directory", root.native())},
  };
  // The link leads to a directory inside the project, so the location of its target cannot be the
  // reason for refusal. The error names `linked`, the component that is a link, and not the full
  // `linked/cfg`.
  fs::create_directory_symlink(root / "modules", root / "linked");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root / ".idea/settings/idea.properties", c.properties);
    EXPECT_EQ(error_of(resolve_context(root)), c.error);
  }
  // A linked profile directory itself, wherever it points.
  fs::create_directory_symlink(dir / "real", root / "profile-link");
  write_file(root / ".idea/settings/idea.properties", "idea.config.path=profile-link\n");
  // The target is outside the project, yet the expected error is the one about links, not the one
  // about locations outside the root.
  EXPECT_EQ(error_of(resolve_context(root)),
            fmt::format("Lightweight IDE directory `{}/profile-link` must be a real directory", root.native()));
}

TEST(LightweightIdeContext, ProjectRootsMustBeRealNarrowProjects) {
  TempDir dir;
  auto base = fs::canonical(dir.path());
  auto home = base / "home";
  auto inside = testing::make_project(home, "below-home");
  // The home directory gets a marker of its own, so it looks like a project and can be refused
  // only for being too broad.
  write_file_creating_parents(home / "modules/configuration/product.properties", "");
  // Has to precede the calls below, which compare the candidate with the home directory from the
  // environment.
  ScopedEnv home_env("HOME", home.c_str());
  EXPECT_TRUE(validate_project_root(inside));
  EXPECT_EQ(error_of(validate_project_root(home)),
            fmt::format("Lightweight IDE project `{}` is too broad", home.native()));
  // `home/below-home/..` resolves to the home directory, so comparing the spelling alone would let
  // it through. The message still shows the path as it was passed in.
  auto relative_home = home / "below-home/..";
  EXPECT_EQ(error_of(validate_project_root(relative_home)),
            fmt::format("Lightweight IDE project `{}` is too broad", relative_home.native()));
  EXPECT_EQ(error_of(validate_project_root("/")), "Lightweight IDE project `/` is too broad");

  // The link leads to the project accepted above, so only its being a link can cause the refusal.
  fs::create_directory_symlink(inside, base / "link");
  EXPECT_EQ(error_of(validate_project_root(base / "link")),
            fmt::format("Lightweight IDE project `{}/link` must be a real directory, not a symlink", base.native()));
  EXPECT_EQ(error_of(validate_project_root(base / "missing")),
            fmt::format("Lightweight IDE project `{}/missing` is invalid: No such file or directory (os error 2)",
                        base.native()));

  auto marker_link = testing::make_project(base, "marker-link");
  auto marker = marker_link / "modules/configuration/product.properties";
  fs::remove(marker);
  EXPECT_EQ(error_of(validate_project_root(marker_link)),
            fmt::format("Lightweight IDE project `{}` is missing modules/configuration/product.properties",
                        marker_link.native()));
  // The target is a regular file, so a check that follows links would accept this marker; the link
  // itself has to be examined.
  fs::create_symlink(inside / "modules/configuration/product.properties", marker);
  EXPECT_EQ(error_of(validate_project_root(marker_link)),
            fmt::format("Lightweight IDE project marker `{}` must be a regular file", marker.native()));
}

TEST(LightweightIdeContext, ContextsShareAProfileOnlyWhenItIsTheSameDirectory) {
  TempDir dir;
  auto root = testing::make_project(dir.path());
  auto canonical = fs::canonical(root);
  auto a = resolve_context(root);
  // `modules/..` is another spelling of the same root, so both contexts must end up with one
  // profile.
  auto b = resolve_context(root / "modules/..");
  // The project is the same as for `a` and only the profile differs, which shows that a common
  // project root is not enough to share a profile.
  auto c = resolve_context_for_profile_path(canonical, canonical / "other/profile");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(contexts_share_profile(*a, *b));
  EXPECT_FALSE(contexts_share_profile(*a, *c));
  EXPECT_EQ(c->profile_config_relative_path, "other/profile");
}

TEST(LightweightIdeContext, PathHelpersFollowComponentRules) {
  // The `.` is dropped, `..` cancels `b`, and the trailing slash disappears, leaving `/a/c`.
  EXPECT_EQ(normalize_path("/a/./b/../c/").value(), fs::path("/a/c"));
  // The first `..` uses up `a` and the second has nothing left to remove, which is an error and is
  // not clamped to `/`.
  EXPECT_EQ(error_of(normalize_path("/a/../..")), "Lightweight IDE path `/a/../..` escapes its root");
  EXPECT_TRUE(path_is_under("/a/b", "/a"));
  // `/a/bc` begins with the text `/a/b`, but its second component is `bc`, so a plain string
  // prefix test would be wrong here.
  EXPECT_FALSE(path_is_under("/a/bc", "/a/b"));
  EXPECT_EQ(error_of(normalized_profile_relative_path("/p", "/q")),
            "Lightweight IDE profile `/q` is outside project `/p`");
  TempDir dir;
  auto root = fs::canonical(dir.path());
  // Neither `x` nor `y` exists: the part that exists is resolved and the missing rest is appended
  // unchanged.
  EXPECT_EQ(canonicalize_existing_prefix(root / "x/y").value(), root / "x/y");
  // A `..` is refused as a component, even though this path would normalize to `y` directly below
  // the root.
  EXPECT_EQ(error_of(validate_directory_chain(root, root / "x/../y", true)),
            fmt::format("Lightweight IDE path `{}/x/../y` contains an unsafe component", root.native()));
  // The last argument says whether missing directories are tolerated. The second call still fails,
  // which also shows that the first one created nothing.
  EXPECT_TRUE(validate_directory_chain(root, root / "x/y", true));
  EXPECT_FALSE(validate_directory_chain(root, root / "x/y", false));
}

TEST(LightweightIdeContext, WorkspaceIdsAndBuildNumbers) {
  // An id has to be a single ordinary path component: `a/` still is one, while `a/b`, `.` and `..`
  // are not. A length of 255 is accepted and 256 is refused.
  for (const std::string& id : std::vector<std::string>{"abc", "2Xy-_", "a/", std::string(255, 'w')})
    EXPECT_TRUE(valid_workspace_id(id)) << id;
  for (const std::string& id : std::vector<std::string>{"", "a/b", "..", ".", "/a", std::string(256, 'w')})
    EXPECT_FALSE(valid_workspace_id(id)) << id;
  EXPECT_EQ(validate_launch_verified_ide_build("IC-241.15989.150").value(), "241.15989.150");
  EXPECT_EQ(validate_launch_verified_ide_build("233.1.2").value(), "233.1.2");
  // An exact build has three numeric parts, optionally after `IC-`. These have too few parts, an
  // empty part, another product prefix, or a letter in place of a number.
  for (const std::string& build : std::vector<std::string>{"241.1", "241..2", "IU-241.1.2", "241.1.x"}) {
    EXPECT_EQ(error_of(validate_launch_verified_ide_build(build)),
              fmt::format("Lightweight IDE launch build evidence `{}` is not an exact IntelliJ build number", build));
  }
  // Empty, padded or overlong input gets a different error, one that does not repeat the value.
  for (const std::string& build : std::vector<std::string>{"", " 241.1.2", "241.1.2\t", std::string(97, '1')}) {
    EXPECT_EQ(error_of(validate_launch_verified_ide_build(build)), "Lightweight IDE launch build evidence is malformed")
        << build;
  }
}

// recentProjects.xml as Studio writes it, with the project's entry keyed by the home macro.
std::string recent_projects(const std::string& entries) {
  // `entries` goes in front of `</map>` verbatim, so each entry must bring its own indentation and
  // final newline.
  return fmt::format(R"(<application>
  <component name="RecentProjectsManager">
    <option name="additionalInfo">
      <map>
{}      </map>
    </option>
  </component>
</application>
)",
                     entries);
}

// Key and metadata are inserted without escaping, so callers must pass text that is already valid
// XML. The trailing newline lets several entries be concatenated.
std::string entry(const std::string& key, const std::string& meta) {
  return fmt::format(
      "        <entry key=\"{}\">\n          <value>\n            {}\n          </value>\n        </entry>\n", key,
      meta);
}

TEST(LightweightIdeContext, RecentProjectMetadataNamesTheExactProject) {
  TempDir dir;
  auto home = fs::canonical(dir.path()) / "home";
  auto root = fs::canonical(testing::make_project(home, "work"));
  ScopedEnv home_env("HOME", home.c_str());
  auto context = resolve_context(root).value();
  auto write_recent = [&](const std::string& text) { write_file_creating_parents(context.recent_projects_path, text); };
  // The workspace id appears both as an attribute and as an option, and the two must agree. The
  // `IC-` prefix of the build is expected to be gone from the result.
  const std::string meta =
      R"(<RecentProjectMetaInfo projectWorkspaceId="2abc"><option name="build" value="IC-241.1.2" /><option name="projectWorkspaceId" value="2abc" /></RecentProjectMetaInfo>)";

  // With HOME set above, `$USER_HOME$/work` expands to the project root, so exactly one of the two
  // entries matches.
  write_recent(recent_projects(entry("$USER_HOME$/other", meta) + entry("$USER_HOME$/work", meta)));
  auto resolution = resolve_recent_project_metadata(context).value();
  EXPECT_TRUE(resolution.exact);
  EXPECT_EQ(resolution.project_workspace_id, "2abc");
  EXPECT_EQ(resolution.build, "241.1.2");
  // The build is picked up while resolving, so a new context is needed: `context` was made before
  // the file was written.
  EXPECT_EQ(resolve_context(root).value().ide_build, "241.1.2");

  // Outcomes come in two kinds. Metadata that merely fails to identify the project gives a
  // successful result with `exact` false and a reason, while contradictory or unsafe content is an
  // error.
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;  // a reason, or "error: ..." for an error
  };
  const auto r = root.native();
  // In the first case the macro key and the absolute key with a trailing slash both resolve to the
  // same project. Their metadata is identical, but no entry is picked.
  const std::vector<Case> cases = {
      {"two keys of one project", recent_projects(entry("$USER_HOME$/work", meta) + entry(r + "/", meta)),
       fmt::format("Studio has multiple recent-project entries for exact project `{}`; its workspace was not guessed",
                   r)},
      {"no entry", recent_projects(entry("$USER_HOME$/other", meta)),
       fmt::format("Studio recent-project metadata has no exact canonical entry for `{}`", r)},
      {"conflicting ids",
       recent_projects(entry(
           r,
           R"(<RecentProjectMetaInfo projectWorkspaceId="a"><option name="projectWorkspaceId" value="b" /></RecentProjectMetaInfo>)")),
       fmt::format(
           "error: Lightweight IDE exact recent-project entry for `{}` contains conflicting projectWorkspaceId values",
           r)},
      {"unsafe id", recent_projects(entry(r, R"(<RecentProjectMetaInfo projectWorkspaceId="../x" />)")),
       fmt::format("error: Lightweight IDE exact recent-project entry for `{}` contains an unsafe projectWorkspaceId",
                   r)},
      {"no manager", "<application />", "Studio recent-project metadata has no `RecentProjectsManager` component"},
      {"wrong root", "<other />",
       fmt::format("error: Lightweight IDE recent-project metadata `{}` must have an <application> root",
                   context.recent_projects_path.native())},
      {"no value node", recent_projects(fmt::format("<entry key=\"{}\" />\n", r)),
       fmt::format("The exact recent-project entry for `{}` has no unique direct value node", r)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_recent(c.text);
    auto result = resolve_recent_project_metadata(context);
    if (c.outcome.starts_with("error: ")) {
      // Skips the seven characters of `error: `, leaving the message itself.
      EXPECT_EQ(error_of(result), c.outcome.substr(7));
    } else {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_FALSE(result->exact);
      EXPECT_EQ(result->reason, c.outcome);
    }
  }
  // A home key without a home directory is skipped.
  write_recent(recent_projects(entry("$USER_HOME$/work", meta)));
  ScopedEnv no_home("HOME", nullptr);
  // USERPROFILE is cleared as well as HOME, so neither can supply a home directory. The entry that
  // matched exactly at the start of the test now counts as no entry, and not as an error.
  ScopedEnv no_profile("USERPROFILE", nullptr);
  EXPECT_EQ(resolve_recent_project_metadata(context).value().reason,
            fmt::format("Studio recent-project metadata has no exact canonical entry for `{}`", r));
}

}  // namespace
}  // namespace velmora::lightweight_ide
