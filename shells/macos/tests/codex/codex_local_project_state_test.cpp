// The Codex app's global state file: the bounded, budgeted read, the catalog of local projects, the
// registration state and the selected-project matches.

#include "codex_routing/codex_local_project_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "codex_fixtures.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace S = CodexSelectedLocalProjectState;
using State = CodexProjectRegistrationState;
using Match = CodexSelectedLocalProjectMatch;

// Goes through the JSON library, so names and paths are escaped as needed.
std::string project(const std::string& id, const std::string& name, std::vector<std::string> roots) {
  return nlohmann::json{{"id", id}, {"name", name}, {"rootPaths", roots}}.dump();
}
// Joins the text by hand, so keys and the selected id go in unescaped and must not contain quotes.
// Without a selected id the whole selected-project field is left out. The text ends in a closing
// brace, which the padding in the budget test relies on.
std::string state(const std::map<std::string, std::string>& projects, std::optional<std::string> selected = std::nullopt,
                  std::string type = "local") {
  std::string text = "{\"local-projects\":{";
  bool first = true;
  for (const auto& [key, value] : projects) {
    text += (first ? "\"" : ",\"") + key + "\":" + value;
    first = false;
  }
  text += "}";
  if (selected) text += ",\"selected-project\":{\"type\":\"" + type + "\",\"projectId\":\"" + *selected + "\"}";
  return text + ",\"other\":[1,2]}";
}

// The folders really exist because roots are compared after links are resolved. Folder ab shares
// its first letter with a without being inside it, and link leads to a.
class CodexLocalProjects : public ::testing::Test {
 protected:
  CodexLocalProjects() {
    fs::create_directories(root_.path() / "a/b");
    fs::create_directories(root_.path() / "ab");
    fs::create_directories(root_.path() / "two");
    fs::create_directories(root_.path() / "second");
    fs::create_directory_symlink(root_.path() / "a", root_.path() / "link");
  }
  std::string at(const std::string& relative) const { return (root_.path() / relative).string(); }
  testing::TempDir root_;
};

TEST_F(CodexLocalProjects, CatalogOfUnambiguousSingleRootProjects) {
  // Two of the seven survive, pa and pb. The others drop out for having two roots (p2), a key that
  // differs from the id (moved), a blank name (blank), or the same root as another project once
  // the trailing /. is resolved (dup1 and dup2).
  const auto bytes = state({{"pa", project("pa", "A", {at("a")})},
                            {"pb", project("pb", " B ", {at("a/b") + "/"})},
                            {"p2", project("p2", "Two", {at("two"), at("second")})},
                            {"moved", project("other-id", "Moved", {at("ab")})},
                            {"blank", project("blank", "  ", {at("ab")})},
                            {"dup1", project("dup1", "D1", {at("second")})},
                            {"dup2", project("dup2", "D2", {at("second") + "/."})}});
  const auto catalog = S::catalog(bytes);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->matchesByCanonicalRoot.size(), 2u);
  // Both a and a/b contain this path, and the deeper root wins. The name keeps its spaces, while
  // the root loses the trailing slash it was written with.
  EXPECT_EQ(catalog->match(at("a/b/c")), (Match{"pb", " B ", at("a/b")}));
  EXPECT_EQ(catalog->match(at("a/x")), (Match{"pa", "A", at("a")}));
  // Folder ab starts with the text of root a but is not inside it, so the match has to go by whole
  // path components. The two projects that claim ab were dropped.
  EXPECT_EQ(catalog->match(at("ab")), std::nullopt);
  EXPECT_EQ(catalog->match(at("link/b")), (Match{"pb", " B ", at("a/b")}));
  EXPECT_EQ(catalog->match("relative"), std::nullopt);
  // When no usable project remains there is no catalog at all, rather than an empty one.
  EXPECT_FALSE(S::catalog(state({{"m", project("x", "M", {at("ab")})}})));
}

TEST_F(CodexLocalProjects, RegistrationStateByExactLookup) {
  // The case with a tilde expands to the home folder, so that has to be the temporary folder.
  testing::ScopedEnv home("HOME", root_.path().string());
  // Unlike the catalog, which skips a bad project, this lookup answers unavailable for the whole
  // file when an entry is malformed or ambiguous. Missing is kept for a sound file that lacks the
  // root. The lookup is exact, so a/b is missing even though the registered root a contains it.
  struct Case {
    std::string name;
    std::string bytes;
    std::string root;
    State expected;
  } cases[] = {
      {"one project", state({{"pa", project("pa", "A", {at("a")})}}), at("a"), State::registered},
      {"through a link and with a trailing slash", state({{"pa", project("pa", "A", {at("a")})}}), at("link") + "/",
       State::registered},
      {"with a tilde", state({{"pa", project("pa", "A", {at("a")})}}), "~/a/", State::registered},
      {"another folder", state({{"pa", project("pa", "A", {at("a")})}}), at("a/b"), State::missing},
      {"two roots, either found", state({{"p2", project("p2", "Two", {at("two"), at("second")})}}), at("second"),
       State::registered},
      {"a relative second root", state({{"p2", project("p2", "Two", {at("two"), "rel"})}}), at("two"), State::unavailable},
      {"the same root twice", state({{"p2", project("p2", "Two", {at("two"), at("two") + "/"})}}), at("two"),
       State::unavailable},
      {"a key that is not its id", state({{"k", project("pa", "A", {at("a")})}}), at("a"), State::unavailable},
      {"an unnamed project", state({{"pa", project("pa", " ", {at("a")})}}), at("a"), State::unavailable},
      {"two projects of one root",
       state({{"pa", project("pa", "A", {at("a")})}, {"pz", project("pz", "Z", {at("link")})}}), at("a"),
       State::unavailable},
      {"no local projects", "{\"selected-project\":{\"type\":\"local\",\"projectId\":\"pa\"}}", at("a"), State::unavailable},
      {"a project without roots", "{\"local-projects\":{\"pa\":{\"id\":\"pa\",\"name\":\"A\"}}}", at("a"), State::unavailable},
      {"a root of another type", "{\"local-projects\":{\"pa\":{\"id\":\"pa\",\"name\":\"A\",\"rootPaths\":[1]}}}", at("a"),
       State::unavailable},
      {"a relative expected root", state({{"pa", project("pa", "A", {at("a")})}}), "a", State::unavailable},
      {"not JSON", "{", at("a"), State::unavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(S::projectRegistrationState(c.bytes, c.root), c.expected) << c.name;
}

TEST_F(CodexLocalProjects, TheSelectedProjectMatches) {
  const auto projects = std::map<std::string, std::string>{{"pa", project("pa", "A", {at("a")})},
                                                           {"p2", project("p2", "Two", {at("two"), at("second")})}};
  EXPECT_EQ(S::match(state(projects, "pa"), at("a/deep")), (Match{"pa", "A", at("a")}));
  // The exact form wants the root itself, so a folder below it does not match.
  EXPECT_EQ(S::exactSelectedMatch(state(projects, "pa"), at("a/deep")), std::nullopt);
  // The exact form also takes a project with several roots and reports the root that was asked
  // for.
  EXPECT_EQ(S::exactSelectedMatch(state(projects, "p2"), at("second")), (Match{"p2", "Two", at("second")}));
  EXPECT_EQ(S::match(state(projects, "p2"), at("second")), std::nullopt);  // two roots: not in the catalog
  // In turn: a selected project that is not local, an empty project id, and no selection.
  for (const auto& bytes : {state(projects, "pa", "remote"), state(projects, ""), state(projects)}) {
    EXPECT_EQ(S::match(bytes, at("a")), std::nullopt);
    EXPECT_EQ(S::exactSelectedMatch(bytes, at("a")), std::nullopt);
  }
  EXPECT_EQ(S::match("{\"local-projects\":{},\"selected-project\":{\"type\":\"local\"}}", at("a")), std::nullopt);
}

TEST_F(CodexLocalProjects, ReadsAreBoundedAndShareTheBudget) {
  const auto file = root_.path() / ".codex-global-state.json";
  const auto body = state({{"pa", project("pa", "A", {at("a")})}}, "pa");
  // Pads the state to exactly the given size: one closing brace is cut, then 8 bytes of field
  // opening, the spaces and 2 closing bytes are added, so the spaces number size - body - 9. The
  // size must be at least 9 bytes above the body, or the unsigned subtraction wraps.
  const auto sized = [&](std::size_t size) { return body.substr(0, body.size() - 1) + ",\"pad\":\"" +
                                                    std::string(size - body.size() - 9, ' ') + "\"}"; };
  testing::codex::write(file, sized(S::maximumStateFileBytes));
  // The file and the budget are both exactly at the limit, so the read succeeds and leaves 0.
  CodexLocalProjectStateReadBudget budget(S::maximumStateFileBytes);
  EXPECT_EQ(S::readProjectRegistrationState(at("a"), file.string(), budget), State::registered);
  EXPECT_EQ(budget.remainingBytes(), 0);
  CodexLocalProjectStateReadBudget large(1 << 30);
  // One byte over the limit is refused however large the budget, and costs nothing.
  testing::codex::write(file, sized(S::maximumStateFileBytes + 1));
  EXPECT_EQ(S::readProjectRegistrationState(at("a"), file.string(), large), State::unavailable);
  EXPECT_EQ(large.remainingBytes(), 1 << 30);

  // Two reads of 3 MiB against 4 MiB: the second gets nothing and is not charged.
  testing::codex::write(file, sized(3 << 20));
  // The first read leaves 1 MiB, too little for another 3 MiB.
  CodexLocalProjectStateReadBudget shared(4 << 20);
  EXPECT_TRUE(S::readCatalog(file.string(), shared));
  EXPECT_FALSE(S::readCatalog(file.string(), shared));
  EXPECT_EQ(shared.remainingBytes(), (4 << 20) - (3 << 20));
  // A negative amount counts as 0, so the read that follows gets nothing.
  CodexLocalProjectStateReadBudget negative(-1);
  EXPECT_EQ(negative.remainingBytes(), 0);
  EXPECT_FALSE(S::readMatch(at("a"), file.string(), negative));

  // A folder, a path with a trailing slash, an unreadable file, a FIFO (which must not block).
  CodexLocalProjectStateReadBudget plenty(1 << 30);
  EXPECT_FALSE(S::readCatalog(root_.path().string(), plenty));
  EXPECT_FALSE(S::readCatalog(file.string() + "/", plenty));
  const auto fifo = root_.path() / "fifo.json";
  // No process writes to this FIFO, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(S::readExactSelectedMatch(at("a"), fifo.string(), plenty));
  EXPECT_EQ(S::readProjectRegistrationState(at("a"), (root_.path() / "missing.json").string(), plenty), State::unavailable);
  EXPECT_TRUE(S::defaultStateURL().ends_with("/.codex/.codex-global-state.json"));
}

}  // namespace
}  // namespace velmora::mac
