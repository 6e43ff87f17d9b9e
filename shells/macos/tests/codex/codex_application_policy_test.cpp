// Which Codex installation to launch, whether a running process may be reused, the fresh-launch
// proof, the isolated profile markers (their files included) and the focus verification schedule.

#include "codex_routing/codex_application_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "codex_fixtures.hpp"
#include "codex_routing/codex_isolated_profile.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace L = CodexApplicationLaunchPolicy;
using Decision = CodexApplicationReuseDecision;
using Running = CodexRunningApplicationCandidate;
using Marker = CodexIsolatedProfileOwnershipMarker;
using testing::codex::at;

const std::string kBundle = L::bundleIdentifier;
// The cast truncates to the clock's tick. Whole seconds are exact, but near 1,700,000,000 a
// double's steps are about 0.24 microseconds, so fractions there are only that precise.
CodexDate s(double seconds) {
  return CodexDate(std::chrono::duration_cast<CodexDate::duration>(std::chrono::duration<double>(seconds)));
}

TEST(CodexApplicationLaunch, ThePreferredInstallation) {
  using C = CodexApplicationCandidate;
  EXPECT_EQ(L::preferredApplicationURL({}), std::nullopt);
  // Eligibility comes before ranking: the canonical path does not help a bundle without an
  // identifier, nor a high version one with a different identifier.
  EXPECT_EQ(L::preferredApplicationURL({{"/Applications/ChatGPT.app", std::nullopt, "9", s(9)},
                                        {"/opt/ChatGPT.app", "com.openai.other", "9", s(9)}}),
            std::nullopt);
  // Each row gives the loser an advantage on a lower criterion, which fixes the ranking: canonical
  // location, canonical name, version, date, then path. In the first row version 1 beats 99 by its
  // location alone. The result is the normalized path, without the "/./" and the trailing slash.
  struct Case {
    std::string name;
    std::vector<C> candidates;
    std::string preferred;
  } cases[] = {
      {"the canonical location over a newer version elsewhere",
       {{"/opt/ChatGPT.app", kBundle, "99", s(50)}, {"/Applications/./ChatGPT.app/", kBundle, "1", s(1)}},
       "/Applications/ChatGPT.app"},
      {"the canonical name, in any case, over the old location",
       {{"/Applications/Codex.app", kBundle, "99", s(50)}, {"/Users/me/Apps/chatgpt.app", kBundle, "1", s(1)}},
       "/Users/me/Apps/chatgpt.app"},
      {"1.10 over 1.9", {{"/a/Codex.app", kBundle, "1.9", s(50)}, {"/b/Codex.app", kBundle, "1.10", s(1)}}, "/b/Codex.app"},
      {"any version over none", {{"/a/Codex.app", kBundle, std::nullopt, s(50)}, {"/b/Codex.app", kBundle, "0", s(1)}}, "/b/Codex.app"},
      {"blanks are no version: the later date", {{"/a/Codex.app", kBundle, "  ", s(1)}, {"/b/Codex.app", kBundle, std::nullopt, s(5)}}, "/b/Codex.app"},
      {"an absent date is the distant past", {{"/a/Codex.app", kBundle, "1", std::nullopt}, {"/b/Codex.app", kBundle, "1", s(0)}}, "/b/Codex.app"},
      {"all equal: the smaller path", {{"/b/Codex.app", kBundle, "1", s(1)}, {"/a/Codex.app", kBundle, "1", s(1)}}, "/a/Codex.app"},
      {"all equal, other order", {{"/a/Codex.app", kBundle, "1", s(1)}, {"/b/Codex.app", kBundle, "1", s(1)}}, "/a/Codex.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(L::preferredApplicationURL(c.candidates), c.preferred) << c.name;
  // One path given twice collapses into its preferred entry.
  EXPECT_EQ(L::preferredApplicationURL({{"/a/Codex.app", kBundle, "1", s(1)}, {"/a/Codex.app/", kBundle, "2", s(1)},
                                        {"/b/Codex.app", kBundle, "1.5", s(1)}}),
            "/a/Codex.app");
  // Version components compare as numbers: 9 is below 10, though as text "9.9" would sort after
  // "10.2".
  EXPECT_LT(L::compareVersions("9.9", "10.2"), 0);
  // Surrounding spaces do not count, a version of spaces alone equals an absent one, and letters
  // compare without regard to case.
  EXPECT_EQ(L::compareVersions(" 2 ", "2"), 0);
  EXPECT_EQ(L::compareVersions("   ", std::nullopt), 0);
  EXPECT_EQ(L::compareVersions("1.0a", "1.0A"), 0);
}

TEST(CodexApplicationLaunch, ReuseRefuseOrLaunch) {
  // The rows follow the order of the checks. An id of zero or below, or a repeated id, refuses the
  // whole set, even when another process is valid. Regular processes are then preferred, the
  // earliest launch first, but an undated one refuses. A legacy process is reused only when it is
  // dated and alone. A refusal names every process involved, sorted and without repeats, so 9, 9,
  // 3 gives {3, 9}.
  struct Case {
    std::string name;
    std::vector<Running> running;
    Decision expected;
  } cases[] = {
      {"nothing runs", {}, Decision::launch()},
      {"an id of 0", {{0, s(1), false}, {7, s(1), false}}, Decision::refuse({0, 7})},
      {"a negative id", {{-2, s(1), false}}, Decision::refuse({-2})},
      {"one id twice", {{9, s(1), false}, {9, s(2), false}, {3, s(1), false}}, Decision::refuse({3, 9})},
      {"the earlier of two regular processes", {{20, s(5), false}, {21, s(3), false}}, Decision::reuse(21, s(3))},
      {"equal launch dates: the smaller id", {{20, s(3), false}, {11, s(3), false}}, Decision::reuse(11, s(3))},
      {"a regular process wins over an earlier legacy one", {{20, s(5), false}, {5, s(1), true}}, Decision::reuse(20, s(5))},
      {"a regular process without launch date", {{20, std::nullopt, false}, {5, s(1), true}}, Decision::refuse({5, 20})},
      {"one dated legacy process", {{5, s(1), true}}, Decision::reuse(5, s(1))},
      {"two legacy processes", {{5, s(1), true}, {6, s(2), true}}, Decision::refuse({5, 6})},
      {"one undated legacy process", {{5, std::nullopt, true}}, Decision::refuse({5})},
  };
  for (const auto& c : cases) EXPECT_EQ(CodexApplicationReusePolicy::decision(c.running), c.expected) << c.name;
}

TEST(CodexApplicationLaunch, LaunchDatesAndTheFreshLaunchProof) {
  // The launch date is rounded down to whole milliseconds, so .1239 becomes 123 and the minimum
  // never falls after the launch.
  EXPECT_EQ(L::minimumOwnerSyncTimestamp(s(1700000000.1239)), CodexDate(std::chrono::milliseconds(1700000000123)));
  // Before the epoch the rounding still goes down: -1000.5 ms becomes -1001, where plain
  // truncation would give -1000.
  EXPECT_EQ(L::minimumOwnerSyncTimestamp(s(-1.0005)), CodexDate(std::chrono::milliseconds(-1001)));
  // Launch dates match only when exactly equal: one nanosecond is enough to differ, and an absent
  // date matches nothing.
  EXPECT_TRUE(L::processLaunchDateMatches(s(5), s(5)));
  EXPECT_FALSE(L::processLaunchDateMatches(s(5), std::nullopt));
  EXPECT_FALSE(L::processLaunchDateMatches(s(5), s(5) + std::chrono::nanoseconds(1)));
  // The profile directory comes first and the URL last, with the project flag and its path as two
  // separate arguments between them. With no project, both are left out.
  EXPECT_EQ(L::startupArguments("codex://threads/new?path=/p", "/t/velmora-codex-window-X", "/p"),
            (std::vector<std::string>{"--user-data-dir=/t/velmora-codex-window-X", "--open-project", "/p",
                                      "codex://threads/new?path=/p"}));
  EXPECT_EQ(L::startupArguments("codex://threads/1", "/t/x", std::nullopt),
            (std::vector<std::string>{"--user-data-dir=/t/x", "codex://threads/1"}));

  testing::TempDir dir;
  const auto real = dir.path() / "ChatGPT.app";
  const auto other = dir.path() / "Other.app";
  fs::create_directories(real);
  fs::create_directories(other);
  // The link and the trailing slash spell the same bundle in two ways, so the proof has to compare
  // resolved locations, not the strings.
  fs::create_directory_symlink(real, dir.path() / "Link.app");
  const auto requested = real.string() + "/";
  // Equal dates are accepted; in the next check the first date is one second earlier than the
  // second, and the proof fails although the bundle is right.
  EXPECT_TRUE(L::isProvenFreshRequestedApplication(requested, (dir.path() / "Link.app").string(), s(10), s(10)));
  EXPECT_FALSE(L::isProvenFreshRequestedApplication(requested, (dir.path() / "Link.app").string(), s(9), s(10)));
  // With the dates acceptable, only the location can fail here: a different bundle, then no known
  // bundle at all.
  EXPECT_FALSE(L::isProvenFreshRequestedApplication(requested, other.string(), s(10), s(10)));
  EXPECT_FALSE(L::isProvenFreshRequestedApplication(requested, std::nullopt, s(10), s(10)));
}

// The prefix followed by an upper-case UUID with its hyphens, the only form accepted for a profile
// folder's name.
const std::string kName = std::string(Marker::directoryNamePrefix) + "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

TEST(CodexIsolatedProfiles, DirectoryNamesAndOwnership) {
  // Each refused name breaks one part of that form: lower-case digits, no hyphens, one character
  // too many, one too few, and a different prefix.
  struct NameCase {
    std::string name;
    bool valid;
  } names[] = {{kName, true},
               {std::string(Marker::directoryNamePrefix) + "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", false},
               {std::string(Marker::directoryNamePrefix) + "0F1E2D3C4B5A49688776A5B4C3D2E1F0", false},
               {kName + "0", false},
               {kName.substr(0, kName.size() - 1), false},
               {"other-0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0", false}};
  for (const auto& c : names) EXPECT_EQ(Marker::isValidDirectoryName(c.name), c.valid) << c.name;

  // The launch is kept as a floating-point number of seconds. A half is exact in binary, so the
  // date read back can be compared for equality.
  const Marker good(77, s(1700000000.5), kName);
  EXPECT_EQ(good.validatedOwnership(kName), (Marker::ValidatedOwnership{77, s(1700000000.5)}));
  // Each row spoils one field of an otherwise valid marker, so a refusal can be put down to that
  // field. The process id field is wider than 32 bits: 2147483648, one above the largest 32-bit
  // signed value, must be refused rather than wrapped to a negative id.
  struct Case {
    std::string why;
    std::function<void(Marker&)> change;
  } refusals[] = {
      {"schema 2", [](Marker& m) { m.schemaVersion = 2; }},
      {"another folder", [](Marker& m) { m.directoryName = std::string(Marker::directoryNamePrefix) + "11111111-2222-4333-8444-555555555555"; }},
      {"pid 0", [](Marker& m) { m.processID = 0; }},
      {"a negative pid", [](Marker& m) { m.processID = -4; }},
      {"pid 2147483648", [](Marker& m) { m.processID = 2147483648LL; }},
      {"launched at 0", [](Marker& m) { m.processLaunchTimestamp = 0; }},
      {"launched before 1970", [](Marker& m) { m.processLaunchTimestamp = -5; }},
      {"no finite launch", [](Marker& m) { m.processLaunchTimestamp = std::numeric_limits<double>::quiet_NaN(); }},
  };
  for (const auto& c : refusals) {
    // A fresh copy for each row, so that one row's damage does not carry over into the next.
    auto marker = good;
    c.change(marker);
    EXPECT_FALSE(marker.validatedOwnership(kName)) << c.why;
  }
  // The upper limit itself is still a valid process id.
  auto maximum = good;
  maximum.processID = 2147483647;
  EXPECT_TRUE(maximum.validatedOwnership(kName));
  // The folder name compares exactly, letter case included.
  auto lowerName = kName;
  lowerName.back() = 'f';
  EXPECT_FALSE(good.validatedOwnership(lowerName));
  // Paths are normalized before the comparison, so "/./" and trailing slashes do not matter. The
  // folder must be a direct child of the root; one level deeper is refused below.
  EXPECT_TRUE(Marker::isOwnedDirectoryURL("/run/user/0/velmora/./" + kName + "/", "/run/user/0/velmora/"));
  EXPECT_FALSE(Marker::isOwnedDirectoryURL("/run/user/0/velmora/sub/" + kName, "/run/user/0/velmora"));
}

TEST(CodexIsolatedProfiles, MarkerFilesAreReadOnlyWhenBoundedAndRegular) {
  testing::TempDir dir;
  const auto folder = dir.path() / kName;
  fs::create_directories(folder);
  const auto file = folder / Marker::fileName;
  const Marker good(77, s(1700000000.5), kName);
  // The schema version is written first, and the 17 characters compared are exactly the opening
  // brace, that key and its colon.
  EXPECT_EQ(good.encoded().substr(0, 17), "{\"schemaVersion\":");
  testing::codex::write(file, good.encoded());
  EXPECT_EQ(Marker::read(folder.string()), good);
  // Exactly 1,024 bytes are read; 1,025 and 0 are not.
  const auto padded = [&](std::size_t size) {
    // Inserts an extra key before the closing brace, so the text remains valid JSON. The key's own
    // punctuation takes 9 characters, hence the subtraction. `size` must be at least the encoded
    // length plus 9, or the unsigned subtraction wraps around.
    auto text = good.encoded();
    text.insert(text.size() - 1, ",\"pad\":\"" + std::string(size - text.size() - 9, 'x') + "\"");
    return text;
  };
  testing::codex::write(file, padded(1024));
  // Confirms the padding arithmetic first: the limit is tested only if the file is exactly 1,024
  // bytes. The read that follows also shows that an unknown key is ignored.
  ASSERT_EQ(fs::file_size(file), 1024u);
  EXPECT_EQ(Marker::read(folder.string()), good);
  // One byte more, still well-formed JSON, so only the size can cause the refusal.
  testing::codex::write(file, padded(1025));
  EXPECT_FALSE(Marker::read(folder.string()));
  testing::codex::write(file, "");
  EXPECT_FALSE(Marker::read(folder.string()));
  // A missing key or a value of another type does not decode.
  testing::codex::write(file, R"({"schemaVersion":1,"processID":"77","processLaunchTimestamp":1.5,"directoryName":"x"})");
  EXPECT_FALSE(Marker::read(folder.string()));
  // Here the launch timestamp is missing; no default takes its place.
  testing::codex::write(file, R"({"schemaVersion":1,"processID":77,"directoryName":"x"})");
  EXPECT_FALSE(Marker::read(folder.string()));
  // A link or a FIFO in its place is not read (and the FIFO does not block).
  fs::remove(file);
  // The link's target holds a valid marker, so the refusal comes from the link and not from the
  // content.
  testing::codex::write(dir.path() / "elsewhere.json", good.encoded());
  fs::create_symlink(dir.path() / "elsewhere.json", file);
  EXPECT_FALSE(Marker::read(folder.string()));
  // Removes the link itself, not its target; mkfifo would fail if the name were still taken.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(Marker::read(folder.string()));
}

TEST(CodexFocusSchedule, OffsetsUpToABoundAndLogRefreshes) {
  namespace F = CodexFocusVerificationSchedule;
  using V = std::vector<double>;
  // The full schedule has seven offsets and ends at 2.05, so a bound of 2.2 cuts nothing off, and
  // a larger one, such as 5 below, adds nothing.
  EXPECT_EQ(F::pollOffsets(2.2), (V{0.08, 0.25, 0.6, 1.0, 1.35, 1.65, 2.05}));
  EXPECT_EQ(F::pollOffsets(1.4), (V{0.08, 0.25, 0.6, 1.0, 1.35}));
  // The bound is inclusive: an offset equal to it is kept.
  EXPECT_EQ(F::pollOffsets(0.08), (V{0.08}));
  EXPECT_EQ(F::pollOffsets(5), F::pollOffsets(2.2));
  // A bound below the first offset leaves nothing to poll. Infinity and NaN give an empty schedule
  // too, so an infinite bound does not mean the full one.
  for (const double bound : {0.07, 0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_TRUE(F::pollOffsets(bound).empty()) << bound;
  // Zero asks for no refresh, while 1 and 6 do; counted from zero, 6 is the last of the seven
  // offsets.
  EXPECT_FALSE(F::shouldRefreshLogCandidates(0));
  EXPECT_TRUE(F::shouldRefreshLogCandidates(1));
  EXPECT_TRUE(F::shouldRefreshLogCandidates(6));
}

}  // namespace
}  // namespace velmora::mac
