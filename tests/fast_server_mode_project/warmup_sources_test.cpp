/*
 * Checks the validators for the two Gosu warmup sources and the analysis that decides what to do
 * with a file already in a project. The validators return nothing for a complete source and
 * otherwise the reason it falls short. Their cases start from the embedded sources and spoil one
 * detail each, so those sources must pass on their own first. The analysis takes a project root
 * and yields a mutation, a guard on the bytes it saw, or a warning, and one file is rewritten step
 * by step to reach each outcome.
 */
#include "fast_server_mode_project/warmup_sources.hpp"

#include <gtest/gtest.h>

#include <array>

#include "digest/sha256.hpp"
#include "support/temp_dir.hpp"

namespace velmora::fast_server_mode_project {
namespace warmup_sources_test {

namespace fs = std::filesystem;

// Changes the first match only. A missing pattern fails the test, since the case would otherwise
// run on an unchanged source once the embedded text is edited.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The search resumes after the inserted text, so a replacement that contains the pattern cannot
// loop forever.
std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// An empty result from a validator means it had no objection.
std::string reason(const std::optional<std::string>& found) { return found.value_or("complete"); }

TEST(FastServerModeWarmupSources, EmbeddedSourcesAreComplete) {
  EXPECT_EQ(reason(validate_complete_async_warmup_gosu(embedded_async_warmup_plugin_source())), "complete");
  EXPECT_EQ(reason(validate_complete_ratebook_primer(embedded_ratebook_primer_source())), "complete");
}

TEST(FastServerModeWarmupSources, TokenizerAndCompletenessChecks) {
  const std::string plugin(embedded_async_warmup_plugin_source());
  const std::string primer(embedded_ratebook_primer_source());
  // The expected text is the entire reason, so each case also pins which check reports first.
  struct Case {
    std::string text;
    bool is_primer;
    std::string expected;
  };
  // Some rows turn on one detail. Joining 'enable' and 'InProd' gives the same key at run time,
  // but the check wants the literal in the call. In the block comment row, the star of the opening
  // cannot also serve to close it. A lone backslash at the end is reported as an open escape, not
  // an open string. The row with the early variable reads the defer setting ahead of the guard, so
  // order counts and not just presence.
  const std::vector<Case> cases = {
      // The synchronous rate-book call in a comment or a string is no call; a real one is.
      {plugin + "\n// RTMLoadActions.primeForAllRateBooks()\nvar s = \"RTMLoadActions.primeForAllRateBooks()\"\n",
       false, "complete"},
      {plugin + "\nfunction x() { RTMLoadActions.primeForAllRateBooks() }\n", false,
       "missing or unsafe semantics: no executable `RTMLoadActions.primeForAllRateBooks()` call (found 1)."},
      {replaced_all(plugin, "\"AsyncRatingWarmup\"", "\"Other\""), false,
       "missing or unsafe semantics: the `AsyncRatingWarmup` worker thread."},
      {replaced(plugin, "params.get(\"enableInProd\")", "params.get('enable' + 'InProd')"), false,
       "missing or unsafe semantics: params.get `enableInProd`."},
      {plugin + "\nvar broken = \"open", false, "unterminated string literal"},
      {primer + "\n'\\", true, "unterminated string escape"},
      {plugin + "\n/*/", false, "unterminated block comment"},
      {replaced(primer, "static function loadPrimeRatingSources", "private static function loadPrimeRatingSources"),
       true, "missing or unsafe startup integration: package-visible `loadPrimeRatingSources` function."},
      {replaced(primer, "var preload = PCConfigParameters", "var early = plan.DeferRateBookWarmup\n    var preload = PCConfigParameters"),
       true,
       "missing or unsafe startup integration: the disabled-preload/JAR guard before the deferred and synchronous "
       "rate-book branches."},
      {replaced(primer, "RateBookClusterMessaging.registerMessageListener()", ""), true,
       "missing or unsafe startup integration: 1 executable `RateBookClusterMessaging.registerMessageListener()` "
       "call(s) (found 0)."},
  };
  for (const auto& c : cases) {
    const auto found = c.is_primer ? validate_complete_ratebook_primer(c.text) : validate_complete_async_warmup_gosu(c.text);
    EXPECT_EQ(reason(found), c.expected);
  }
}

// The steps share one path and overwrite it in turn, so their order matters.
TEST(FastServerModeWarmupSources, ExistingFilesAreKeptReplacedOnlyAsKnownImagesOrCreated) {
  const testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const std::string path(kRatebookPrimerPath);
  fs::create_directories(root / fs::path(path).parent_path());
  const std::string embedded(embedded_ratebook_primer_source());

  // With no file, the mutation goes from nullopt to the embedded text, and the guard records the
  // absence so that a file appearing later can be noticed.
  const auto missing = analyze_ratebook_primer_source(root);
  EXPECT_EQ(missing.mutation, (FileMutation{path, std::nullopt, embedded}));
  EXPECT_EQ(missing.guard, (FileGuard{path, std::nullopt}));
  // Neither source is installed at this point, and the plugin is the one reported.
  EXPECT_EQ(validate_installed_async_warmup_sources(root).error().text(),
            "required file `" + std::string(kAsyncWarmupPluginPath) + "` does not exist");

  // Completeness is judged by the checks and not by equality with the embedded text, so a
  // customised file is kept. Its guard holds the customised bytes.
  const std::string mine = embedded + "\n// our own tweak\n";
  testing::write_file(root / path, mine);
  const auto own = analyze_ratebook_primer_source(root);
  EXPECT_TRUE(own.complete);
  EXPECT_FALSE(own.mutation);
  EXPECT_EQ(own.guard, (FileGuard{path, mine}));

  const std::string old = "final class RatebookPrimer {}\n";
  testing::write_file(root / path, old);
  const auto unknown = analyze_ratebook_primer_source(root);
  EXPECT_FALSE(unknown.mutation);
  EXPECT_TRUE(unknown.warning->starts_with("`" + path +
                                           "` is not a complete audited PolicyCenter asynchronous warmup "
                                           "implementation and did not match a known safe upgrade image; it was "
                                           "preserved: missing or unsafe startup integration: "));
  // The array holds only a view, so the digest string has to stay alive as long as it is used.
  const std::string old_digest = digest::sha256_hex(old);
  const std::array<std::string_view, 1> known = {old_digest};
  // The same old text that was just preserved with a warning is now replaced, solely because its
  // digest is in the known list.
  const auto upgrade =
      analyze_managed_async_gosu_file(root, path, embedded, known, validate_complete_ratebook_primer);
  EXPECT_EQ(upgrade.mutation, (FileMutation{path, old, embedded}));
  EXPECT_FALSE(upgrade.warning);

  // The byte 0xFF cannot occur in UTF-8, so the file is left alone with a warning of its own.
  testing::write_file(root / path, "\xff\xfe");
  EXPECT_EQ(analyze_ratebook_primer_source(root).warning,
            "`" + path + "` is not valid UTF-8; the asynchronous rating warmup bundle was preserved.");
}

}  // namespace warmup_sources_test
}  // namespace velmora::fast_server_mode_project
