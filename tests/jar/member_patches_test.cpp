#include "jar/performance/surgical/member_patches.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "jar/crafted_callers.hpp"

namespace velmora::jar::performance::surgical {
namespace {

using digest::sha256_hex;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

struct Splice {
  std::uint64_t offset;
  std::string before;
  std::string after;
};

// A recipe from `from` to the image its splices make, known under `canonical` (default: itself).
Recipe recipe(std::string name, std::string_view from, const std::vector<Splice>& splices, bool legacy = false,
              std::optional<std::string> canonical = std::nullopt) {
  Recipe r;
  r.name = std::move(name);
  r.before = sha256_hex(from);
  r.legacy_restore = legacy;
  std::string to;
  std::uint64_t cursor = 0;
  for (const auto& s : splices) {
    to.append(from.substr(cursor, s.offset - cursor));
    to.append(s.after);
    cursor = s.offset + s.before.size();
    r.hunks.push_back({s.offset, hex(s.before), hex(s.after), "resource:" + r.name});
  }
  to.append(from.substr(cursor));
  r.after = sha256_hex(to);
  r.canonical_after = canonical.value_or(r.after);
  return r;
}

std::string catalog_text(const std::vector<Recipe>& recipes, int schema = 1) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : recipes) {
    nlohmann::ordered_json hunks = nlohmann::ordered_json::array();
    for (const auto& h : r.hunks) {
      hunks.push_back({{"offset", h.offset}, {"before", h.before}, {"after", h.after}, {"label", h.label}});
    }
    list.push_back({{"name", r.name},
                    {"before", r.before},
                    {"after", r.after},
                    {"canonical_after", r.canonical_after},
                    {"legacy_restore", r.legacy_restore},
                    {"hunks", hunks}});
  }
  return nlohmann::ordered_json{{"schema", schema}, {"recipes", list}}.dump();
}

MemberPatchCatalog load(const std::vector<Recipe>& recipes) {
  auto catalog = MemberPatchCatalog::load(catalog_text(recipes));
  EXPECT_FALSE(catalog.failed()) << catalog.failure();
  return catalog;
}

TEST(MemberPatches, SplicesForwardAndBackOverInsertionsAndDeletions) {
  const Recipe r = recipe("a.gs", "ABCDEF", {{1, "B", "XY"}, {4, "E", ""}});
  EXPECT_EQ(splice(r, "ABCDEF", false).value(), "AXYCDF");
  EXPECT_EQ(splice(r, "AXYCDF", true).value(), "ABCDEF");
  const Recipe insert = recipe("b.gs", "ABC", {{0, "", "ZZ"}, {3, "", "!"}});
  EXPECT_EQ(splice(insert, "ABC", false).value(), "ZZABC!");
  EXPECT_EQ(splice(insert, "ZZABC!", true).value(), "ABC");

  EXPECT_EQ(splice(r, "ABCDEG", false).error().text(), "Member patch input changed");
  Recipe moved = r;
  moved.before = sha256_hex("AQCDEF");
  EXPECT_EQ(splice(moved, "AQCDEF", false).error().text(), "Member patch anchor changed: resource:a.gs");
  // Backwards, an earlier deletion shifts the next position below zero.
  Recipe shrinking;
  shrinking.name = "c.gs";
  shrinking.hunks = {{0, hex("ABC"), "", "resource:c.gs"}, {1, "", hex("Q"), "resource:c.gs"}};
  shrinking.before = sha256_hex("ABCD");
  shrinking.after = sha256_hex("QD");
  EXPECT_EQ(splice(shrinking, "ABCD", false).error().text(), "Member patch anchor changed: resource:c.gs");
  EXPECT_EQ(splice(shrinking, "QD", true).error().text(), "Invalid reverse offset");
  // A class member must still parse after its splice.
  const std::string klass = testing::crafted_skip_class(false);
  const Recipe broken = recipe("X.class", klass, {{0, klass.substr(0, 4), "PK\x03\x04"}});
  EXPECT_EQ(splice(broken, klass, false).error().text(), "target ProductModel class is not a JVM class file");
}

TEST(MemberPatches, CatalogLoadRefusesWhatItCannotTrust) {
  const Recipe good = recipe("a.gs", "ABCDEF", {{1, "B", "XY"}});
  Recipe upper = good;
  upper.before[0] = 'A';
  for (char& c : upper.before) c = static_cast<char>(std::toupper(c));
  Recipe overlap = recipe("b.gs", "ABCDEF", {{1, "BC", "x"}, {2, "C", "y"}});
  Recipe odd = good;
  odd.name = "d.gs";
  odd.hunks[0].after = "abc";
  Recipe ambiguous = recipe("e.gs", "QQ", {{0, "Q", "R"}});
  Recipe ambiguous2 = ambiguous;
  ambiguous2.name = "f.gs";
  ambiguous2.canonical_after = good.after;
  Recipe no_hunks = good;
  no_hunks.name = "g.gs";
  no_hunks.hunks.clear();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {catalog_text({good}, 2), "Invalid member patch catalog"},
      {catalog_text({good, good}), "Invalid member patch identity"},
      {catalog_text({upper}), "Invalid member patch identity"},
      {catalog_text({no_hunks}), "Invalid member patch identity"},
      {catalog_text({overlap}), "Overlapping member patch hunks"},
      {catalog_text({odd}), "Odd number of digits"},
      {catalog_text({ambiguous, ambiguous2}), "Ambiguous member patch result"},
  };
  for (const auto& [text, failure] : cases) {
    const auto catalog = MemberPatchCatalog::load(text);
    EXPECT_EQ(catalog.failure(), failure);
    EXPECT_FALSE(catalog.can_apply("a.gs", "ABCDEF", good.after));
    EXPECT_EQ(catalog.apply("a.gs", "ABCDEF", good.after).error().text(), failure);
    EXPECT_EQ(catalog.restore("a.gs", "same", "same").value(), "same");
    EXPECT_EQ(catalog.canonical(good.after), good.after);
  }
  EXPECT_TRUE(MemberPatchCatalog::load(R"({"schema":1,"recipes":[],"extra":1})").failed());
}

TEST(MemberPatches, TheShippedCatalogHoldsNoRecipes) {
  EXPECT_FALSE(catalog().failed()) << catalog().failure();
  EXPECT_TRUE(catalog().recipes().empty());
  const std::string digest = sha256_hex("x");
  EXPECT_EQ(canonical(digest), digest);
  EXPECT_FALSE(can_apply("a.gs", "x", digest));
  EXPECT_EQ(apply("a.gs", "x", digest).error().text(), "No reviewed member patch for a.gs");
  EXPECT_EQ(restore("a.gs", "x", "y").error().text(), "No reviewed member restoration for a.gs; JAR preserved");
}

TEST(MemberPatches, ApplyFollowsForwardRecipesAndRestorePrefersExactChains) {
  // original -> variant (a known variant of the original) -> optimized.
  const std::string original = "original member bytes";
  const Recipe to_variant = recipe("m.gs", original, {{0, "original", "variant!"}});
  const std::string variant = splice(to_variant, original, false).value();
  const Recipe to_optimized = recipe("m.gs", variant, {{9, "member", "MEMBER"}});
  const std::string optimized = splice(to_optimized, variant, false).value();
  // A legacy recipe from the optimized image to an equivalent of the original.
  const Recipe legacy = recipe("m.gs", optimized, {{0, "variant!", "originaL"}}, true, sha256_hex(original));
  const auto catalog = load({to_variant, to_optimized, legacy});

  EXPECT_TRUE(catalog.can_apply("m.gs", variant, to_optimized.after));
  EXPECT_EQ(catalog.apply("m.gs", variant, to_optimized.after).value(), optimized);
  EXPECT_FALSE(catalog.can_apply("m.gs", optimized, sha256_hex(original)));  // legacy recipes never apply
  EXPECT_EQ(catalog.canonical(legacy.after), sha256_hex(original));

  // The exact chain optimized -> variant -> original wins over the legacy recipe.
  EXPECT_EQ(catalog.restore("m.gs", optimized, original).value(), original);
  // Without the first forward recipe only the legacy restoration remains: an equivalent image.
  const auto legacy_only = load({to_optimized, legacy});
  const auto restored = legacy_only.restore("m.gs", optimized, original).value();
  EXPECT_NE(restored, original);
  EXPECT_EQ(legacy_only.canonical(sha256_hex(restored)), sha256_hex(original));
  EXPECT_EQ(legacy_only.restore("other.gs", optimized, original).error().text(),
            "No reviewed member restoration for other.gs; JAR preserved");
}

}  // namespace
}  // namespace velmora::jar::performance::surgical
