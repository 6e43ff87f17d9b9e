// The session rules the rail shows: states, the listing order, titles, project membership, the
// new-session address and name, the per-project creation state and the two switches.

#include "codex_routing/codex_session_presentation.hpp"

#include <gtest/gtest.h>

#include "platform/user_defaults.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace P = CodexSessionPresentation;
using State = CodexSessionState;
using Event = CodexSessionLifecycleEvent;
using Date = CodexSessionSummary::Date;
using std::chrono::seconds;

// A fixed instant, 56 times 365 days after the Date epoch. The rules below take "now" as an
// argument, so ages such as 300 against 301 seconds are exact and don't depend on the clock.
const Date kNow = Date{} + std::chrono::hours(24 * 365 * 56);

// Leaves the completion time empty unless one is passed, so a case can also test a session whose
// completion was never recorded. Title, roots and creation time keep their defaults because the
// state rules are tested without them.
CodexSessionSummary summary(State state, Date lastActivity, std::optional<Date> completion = std::nullopt) {
  CodexSessionSummary s;
  s.id = "s";
  s.state = state;
  s.lastActivityAt = lastActivity;
  s.completionAt = completion;
  return s;
}

// A started task counts as active while the last activity is 0 to 300 seconds old, both ends
// included. Completion holds at any age, and an abort gives inactive even with evidence at age 0.
// Without a lifecycle event the evidence flag decides, under the same 300 second limit.
TEST(CodexSessionRules, StateFromTheLastLifecycleEvent) {
  struct Case {
    std::optional<Event> event;
    bool evidence;
    int ageSeconds;
    State expected;
  } cases[] = {
      {Event::taskStarted, false, 300, State::active},   {Event::taskStarted, false, 301, State::inactive},
      {Event::taskStarted, false, -1, State::inactive},  {Event::taskComplete, false, 9999, State::completed},
      {Event::turnAborted, true, 0, State::inactive},    {std::nullopt, true, 10, State::active},
      {std::nullopt, false, 10, State::inactive},        {std::nullopt, true, 301, State::inactive},
  };
  // The age is subtracted from now, so the row with -1 puts the last activity one second in the
  // future. That row expects inactive: a time ahead of now is not taken as fresh.
  for (const auto& c : cases)
    EXPECT_EQ(P::state(c.event, c.evidence, kNow - seconds(c.ageSeconds), kNow), c.expected) << c.ageSeconds;
}

// Whether a completion is recent is worked out again from its time, whichever of the two completed
// states is stored: completed at 59 minutes becomes recentlyCompleted, and recentlyCompleted at
// 3600 seconds becomes completed.
TEST(CodexSessionRules, PresentationStateAgesAndHonoursAcknowledgements) {
  // One minute inside the hour, so that only the acknowledgement can turn the rows using it into
  // plain completed. An acknowledgement at or after this time does so; one a second earlier
  // belongs to a previous completion and has no effect.
  const auto completedAt = kNow - std::chrono::minutes(59);
  struct Case {
    std::string name;
    CodexSessionSummary session;
    std::optional<Date> acknowledged;
    State expected;
  } cases[] = {
      {"a completion 59 minutes ago", summary(State::completed, kNow - seconds(10), completedAt), std::nullopt,
       State::recentlyCompleted},
      {"acknowledged a second after", summary(State::completed, kNow, completedAt), completedAt + seconds(1),
       State::completed},
      {"acknowledged exactly then", summary(State::recentlyCompleted, kNow, completedAt), completedAt, State::completed},
      {"acknowledged an earlier completion", summary(State::completed, kNow, completedAt), completedAt - seconds(1),
       State::recentlyCompleted},
      {"an hour old", summary(State::recentlyCompleted, kNow, kNow - seconds(3600)), std::nullopt, State::completed},
      {"in the future", summary(State::recentlyCompleted, kNow, kNow + seconds(1)), std::nullopt, State::completed},
      {"no completion time: the last activity", summary(State::recentlyCompleted, kNow - seconds(30)), std::nullopt,
       State::recentlyCompleted},
      {"active and fresh", summary(State::active, kNow - seconds(300)), std::nullopt, State::active},
      {"active gone stale", summary(State::active, kNow - seconds(301)), std::nullopt, State::inactive},
      {"inactive stays", summary(State::inactive, kNow), kNow, State::inactive},
  };
  for (const auto& c : cases) EXPECT_EQ(P::presentationState(c.session, c.acknowledged, kNow), c.expected) << c.name;
}

// Newest creation comes first, equal times fall back to the id in ascending order, and sessions
// without a creation time go last, again by id.
TEST(CodexSessionRules, OrderTitlesAndProjects) {
  // The number is an age in days before kNow. Zero means created now, which sorts first, while
  // nullopt leaves the creation time empty, which sorts last.
  const auto make = [](std::string id, std::optional<int> createdDays, std::vector<std::string> roots = {}) {
    CodexSessionSummary s;
    s.id = std::move(id);
    if (createdDays) s.createdAt = kNow - std::chrono::hours(24 * *createdDays);
    s.projectRoots = std::move(roots);
    return s;
  };
  std::vector<std::string> ids;
  for (const auto& s : P::sorted({make("undated-b", std::nullopt), make("year-old", 365), make("undated-a", std::nullopt),
                                  make("tie-b", 1), make("tie-a", 1), make("new", 0)}))
    ids.push_back(s.id);
  // Both ties were created one day ago and were passed in as b then a, so keeping the input order
  // would fail here. The undated pair checks the same for sessions without a time.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "tie-a", "tie-b", "year-old", "undated-a", "undated-b"}));
  // An absent title and one made of white space get the same fallback; otherwise just the ends are
  // trimmed.
  EXPECT_EQ(P::normalizedTitle(std::nullopt), "ChatGPT Work chat");
  EXPECT_EQ(P::normalizedTitle(" \n\t"), "ChatGPT Work chat");
  EXPECT_EQ(P::normalizedTitle("  Fix rating\n"), "Fix rating");

  testing::TempDir dir;
  fs::create_directories(dir.path() / "work/proj/module");
  fs::create_directories(dir.path() / "work/project2");
  const auto w = (dir.path() / "work").string();
  // The blank and the relative root are passed over without ending the search, and the third
  // matches because it lies below the project.
  EXPECT_TRUE(make("m", 1, {"  ", "rel", w + "/proj/module"}).belongs(w + "/proj"));
  // The text of project2 begins with the text of proj, so a plain prefix test would match. The
  // comparison has to stop at folder boundaries.
  EXPECT_FALSE(make("m", 1, {w + "/project2"}).belongs(w + "/proj"));
  // The relation runs one way: a root above the project doesn't belong to it.
  EXPECT_FALSE(make("m", 1, {w}).belongs(w + "/proj"));
  // The root folder contains each absolute path. It needs its own check because adding a slash to
  // the project before comparing would give "//" and match nothing.
  EXPECT_TRUE(make("m", 1, {w}).belongs("/"));
  EXPECT_FALSE(make("m", 1, {w}).belongs("relative"));
}

// There are two path forms. The matching form resolves symbolic links, so two spellings of a
// folder compare equal; the normalized form tidies the text and keeps the link's name.
TEST(CodexSessionRules, PathFormsAndTheNewSessionAddress) {
  testing::TempDir dir;
  // Has to be in place before the calls below, since "~" is expected to expand to this folder.
  testing::ScopedEnv home("HOME", dir.path().string());
  fs::create_directories(dir.path() / "p");
  fs::create_directory_symlink(dir.path() / "p", dir.path() / "l");
  // The path is taken as TempDir gives it, so the expectation for the matching form holds only
  // when that path has no links of its own.
  const auto h = dir.path().string();
  EXPECT_EQ(P::canonicalProjectPathForMatching("   "), std::nullopt);
  EXPECT_EQ(P::canonicalProjectPathForMatching("relative/dir"), std::nullopt);
  // Three steps show here: "~" becomes the home folder, the trailing slash goes, and the link l
  // resolves to p.
  EXPECT_EQ(P::canonicalProjectPathForMatching("~/l/"), h + "/p");
  EXPECT_EQ(P::canonicalProjectPathForMatching("/a/b/../c"), "/a/c");
  // The same link stays as l in this form; just the "." segment and the trailing slash are
  // removed.
  EXPECT_EQ(P::normalizedProjectPath("~/l/./x/"), h + "/l/x");
  EXPECT_EQ(P::normalizedProjectPath(" "), std::nullopt);

  // The root has no project name to offer, so it gets no address. The next path is refused as well
  // because it reduces to the root, which means the check comes after the path is tidied.
  EXPECT_EQ(P::newSessionURL("/"), std::nullopt);
  EXPECT_EQ(P::newSessionURL("/a/.."), std::nullopt);
  EXPECT_EQ(P::newSessionURL("rel/proj"), std::nullopt);
  EXPECT_EQ(P::newSessionURL(""), std::nullopt);
  EXPECT_EQ(P::newSessionURL("/work/My Proj/"), "codex://threads/new?path=/work/My%20Proj");
  // An unescaped "&" or "#" would end the path value early, so both are escaped, as is "=".
  // Slashes and "+" stay as they are, and é becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(P::newSessionURL("/w/a&b=c+d#é"), "codex://threads/new?path=/w/a%26b%3Dc+d%23%C3%A9");
  EXPECT_EQ(P::newSessionURL("~/work/proj"), "codex://threads/new?path=" + h + "/work/proj");
  EXPECT_EQ(P::newSessionProjectName("/x/PolicyCenter/"), "PolicyCenter");
  EXPECT_EQ(P::newSessionProjectName("/"), std::nullopt);
  // The control's text has to equal one of two prefixes plus the name, with the single space and
  // the letter case intact.
  EXPECT_TRUE(P::isExactProjectControlText("Change project: PolicyCenter", "PolicyCenter"));
  EXPECT_TRUE(P::isExactProjectControlText("Project: PolicyCenter", "PolicyCenter"));
  EXPECT_FALSE(P::isExactProjectControlText("Project:PolicyCenter", "PolicyCenter"));
  EXPECT_FALSE(P::isExactProjectControlText("Project: policycenter", "PolicyCenter"));
  // The text does equal the prefix plus an empty name, yet an empty name is refused; otherwise a
  // control with no project would count as a match.
  EXPECT_FALSE(P::isExactProjectControlText("Project: ", ""));
}

// Entries are keyed by the canonical path, so p, l and l with a slash share one creation flag and
// one failure message.
TEST(CodexSessionRules, CreationStatePerCanonicalProject) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "p");
  fs::create_directory_symlink(dir.path() / "p", dir.path() / "l");
  const auto p = (dir.path() / "p").string(), l = (dir.path() / "l").string();
  CodexSessionCreationState creation;
  EXPECT_TRUE(creation.begin(p));
  EXPECT_FALSE(creation.begin(l + "/"));  // the same folder
  EXPECT_TRUE(creation.isCreating(l));
  // Ending with false clears the creating flag and leaves a message, which the next lookup finds
  // through the link.
  creation.finish(p, false);
  EXPECT_FALSE(creation.isCreating(p));
  EXPECT_EQ(creation.failureMessage(l), "Couldn\u2019t open a new ChatGPT Work session.");
  creation.finish(p, true);  // not creating: nothing changes
  EXPECT_TRUE(creation.failureMessage(p));
  EXPECT_TRUE(creation.begin(p));
  EXPECT_TRUE(creation.failureMessage(p));  // kept while creating again
  // Success, reported through the link, removes the message kept from the earlier failure.
  creation.finish(l, true);
  EXPECT_EQ(creation.failureMessage(p), std::nullopt);
  // Equality with a fresh value shows that no empty entry is left behind for the project.
  EXPECT_EQ(creation, CodexSessionCreationState{});
  // Neither path has a canonical form to use as a key, so begin refuses them and, as the last
  // comparison shows, stores nothing.
  EXPECT_FALSE(creation.begin("relative"));
  EXPECT_FALSE(creation.begin("  "));
  EXPECT_EQ(creation, CodexSessionCreationState{});
}

// With nothing stored, the overview shortcuts are on and the automation threads are off. The same
// two defaults return for each stored value that can't be read as a switch.
TEST(CodexSessionRules, TheTwoSwitchesAndThreadSources) {
  testing::TempDir dir;
  UserDefaults defaults(dir.path() / "defaults.json");
  namespace Shortcuts = CodexOverviewShortcutsPreference;
  namespace Automation = CodexAutomationThreadPreference;
  EXPECT_TRUE(Shortcuts::load(defaults));
  EXPECT_FALSE(Automation::load(defaults));
  // The two expected columns differ exactly where the value isn't understood: "maybe", 7 and the
  // list, which yield the defaults true and false. Text is trimmed and compared without regard to
  // case, and of the integers tried 0 and 1 count while 7 doesn't.
  struct Case {
    UserDefaults::Value stored;
    bool shortcuts;
    bool automation;
  } cases[] = {
      {UserDefaults::Value(std::string(" Yes \n")), true, true},
      {UserDefaults::Value(std::string("maybe")), true, false},
      {UserDefaults::Value(std::string("OFF")), false, false},
      {UserDefaults::Value(std::string("1")), true, true},
      {UserDefaults::Value(std::int64_t{0}), false, false},
      {UserDefaults::Value(std::int64_t{1}), true, true},
      {UserDefaults::Value(std::int64_t{7}), true, false},
      {UserDefaults::Value(false), false, false},
      {UserDefaults::Value(std::vector<std::string>{"true"}), true, false},
  };
  for (const auto& c : cases) {
    // Both keys get the same value, so a differing result comes from the default alone. The
    // assertion matters because after a failed write the loads would judge the previous row's
    // value.
    ASSERT_TRUE(defaults.set(Shortcuts::userDefaultsKey, c.stored));
    ASSERT_TRUE(defaults.set(Automation::userDefaultsKey, c.stored));
    EXPECT_EQ(Shortcuts::load(defaults), c.shortcuts);
    EXPECT_EQ(Automation::load(defaults), c.automation);
  }
  Shortcuts::persist(false, defaults);
  Automation::persist(true, defaults);
  ASSERT_TRUE(defaults.synchronize());
  // A second UserDefaults on the same path shows what reached the file rather than what the first
  // one holds in memory. The value must come back as a boolean, not as text or a number.
  EXPECT_EQ(UserDefaults(dir.path() / "defaults.json").object(Shortcuts::userDefaultsKey), UserDefaults::Value(false));
  EXPECT_TRUE(Automation::load(UserDefaults(dir.path() / "defaults.json")));

  EXPECT_EQ(Automation::includedNormalizedThreadSources(false), (std::vector<std::string>{"user"}));
  EXPECT_EQ(Automation::includedNormalizedThreadSources(true), (std::vector<std::string>{"user", "automation"}));
  EXPECT_TRUE(Automation::includes(std::string(" User "), false));
  EXPECT_FALSE(Automation::includes(std::string("automation"), false));
  EXPECT_TRUE(Automation::includes(std::string("AUTOMATION "), true));
  // A missing or blank source counts as the user's own thread, so it stays in with the switch off.
  EXPECT_TRUE(Automation::includes(std::optional<std::string>{}, false));
  EXPECT_TRUE(Automation::includes(std::string("  "), false));
  // The switch adds the single source "automation"; other sources stay out even when it is on.
  EXPECT_FALSE(Automation::includes(std::string("cron"), true));
  EXPECT_TRUE(Automation::isAutomation(std::string("Automation")));
  EXPECT_FALSE(Automation::isAutomation(std::nullopt));
  // This overload goes by the summary's flag; no source text is set here.
  CodexSessionSummary automated;
  automated.isAutomationThread = true;
  EXPECT_FALSE(Automation::includes(automated, false));
  EXPECT_TRUE(Automation::includes(automated, true));
}

}  // namespace
}  // namespace velmora::mac
