/*
 * Checks that the digest over a fake IDE tree, its plugins and its configuration moves with each
 * edit made here, and that a stored witness is refused once its combined digest no longer matches.
 * Both tests build a copy of the tree, take a digest, alter one thing and ask again. The first
 * chains the digests, each compared with the one before; the second hands paths and digest back
 * for revalidation and looks at the error text.
 */
#include "jps_capability/capability_witness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace {

namespace fs = std::filesystem;

// A failed inventory is recorded as a test failure and yields an empty digest, so the caller goes
// on with plain string comparisons.
std::string inventory_digest(const testing::FakeIdeCopy& copy) {
  const auto inventory = fingerprint::inventory(copy.ide, copy.plugins, copy.config);
  EXPECT_TRUE(inventory) << inventory.error().text();
  return inventory ? inventory->digest : "";
}

// UTIME_OMIT leaves the access time alone, so just the modification time is set, and for a link it
// would be the link's own. A failed ASSERT returns from this helper but does not end the calling
// test.
void set_mtime(const fs::path& path, long seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(HeadlessJpsCapabilityWitness, EveryInputOfTheProbeChangesTheInventory) {
  testing::FakeIdeCopy copy;
  fs::create_directories(copy.ide / "plugins/no-lib/META-INF");
  testing::write_file(copy.ide / "plugins/no-lib/META-INF/plugin.xml", "<idea-plugin/>");
  const std::string first = inventory_digest(copy);
  // Two runs over an untouched tree must agree, or the inequalities below would prove nothing.
  EXPECT_EQ(inventory_digest(copy), first);
  const auto inventory = fingerprint::inventory(copy.ide, copy.plugins, copy.config);
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->plugin_directories,
            (std::vector<fs::path>{copy.ide / "plugins/java", copy.ide / "plugins/no-lib"}));

  std::string previous = first;
  // Each digest becomes the base for the next step, so the edits pile up and a step cannot pass on
  // the strength of an earlier change.
  const auto changed = [&](const char* what) {
    const std::string now = inventory_digest(copy);
    EXPECT_NE(now, previous) << what;
    previous = now;
  };
  set_mtime(copy.ide / "lib/util.jar", 1'000'000);
  changed("a touched IDE JAR");
  testing::write_file(copy.ide / "lib/notes.txt", "not a JAR");
  changed("a non-JAR file beside the JARs");
  testing::write_file(copy.config / "disabled_plugins.txt", "com.example\n");
  changed("a created disabled-plugin list");
  fs::create_directory(copy.ide / "plugins/no-lib/lib");
  changed("an empty lib in a plugin without one");
  testing::write_file(copy.ide / "plugins/no-lib/META-INF/plugin.xml", "<idea-plugin></idea-plugin>");
  changed("a changed plugin descriptor");
  set_mtime(copy.plugins / "ij-studio/lib/jps-studio.jar", 2'000'000);
  changed("a touched Studio plugin JAR");

  // An empty descriptor must give an error and not merely another digest.
  testing::write_file(copy.ide / "plugins/no-lib/META-INF/plugin.xml", "");
  const auto empty = fingerprint::inventory(copy.ide, copy.plugins, copy.config);
  ASSERT_FALSE(empty);
  EXPECT_EQ(
      empty.error().text(),
      fmt::format("dynamic optional capability input `{}` has an unsafe identity or exceeds its fingerprint bound",
                  (copy.ide / "plugins/no-lib/META-INF/plugin.xml").string()));
  // The empty descriptor goes first, so that the symbolic link is the one reason left for a
  // refusal.
  fs::remove(copy.ide / "plugins/no-lib/META-INF/plugin.xml");
  fs::create_directory_symlink(copy.ide / "plugins/java", copy.ide / "plugins/linked");
  const auto linked = fingerprint::inventory(copy.ide, copy.plugins, copy.config);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "bundled plugin inventory contains a symbolic-link root");
}

TEST(HeadlessJpsCapabilityWitness, RevalidationComparesTheCombinedDigest) {
  testing::FakeIdeCopy copy;
  const fs::path contribution = copy.ide / "plugins/java/lib/jps-builders.jar";
  const fs::path optional = copy.dir / "optional.xml";
  CapabilityInputWitness witness;
  witness.optional_candidates = {optional};
  witness.contribution_paths = {contribution};
  const auto inventory = fingerprint::inventory(copy.ide, copy.plugins, copy.config);
  ASSERT_TRUE(inventory);
  // The optional file does not exist yet, so this digest stands for its absence, and its later
  // appearance has to count as a change.
  witness.digest = combine_capability_fingerprints(inventory->digest, *fingerprint::optional_candidates({optional}),
                                                   *fingerprint::contributions({contribution}));
  EXPECT_EQ(fingerprint::revalidate_with(copy.ide, copy.plugins, copy.config, witness).value_or(""), witness.digest);

  const std::string changed = "dynamic JPS capability inputs changed since the successful probe";
  CapabilityInputWitness altered = witness;
  // Picks a character sure to differ: '0' becomes '1', and anything else becomes '0'.
  altered.digest[0] = altered.digest[0] == '0' ? '1' : '0';
  EXPECT_EQ(fingerprint::revalidate_with(copy.ide, copy.plugins, copy.config, altered).error().text(), changed);

  testing::write_file(optional, "<config/>");  // an optional input that appeared
  EXPECT_EQ(fingerprint::revalidate_with(copy.ide, copy.plugins, copy.config, witness).error().text(), changed);
  // With the file gone again, the contribution's new modification time is what remains to cause
  // the mismatch.
  fs::remove(optional);
  set_mtime(contribution, 3'000'000);
  EXPECT_EQ(fingerprint::revalidate_with(copy.ide, copy.plugins, copy.config, witness).error().text(), changed);

  // The digest would no longer match either, so the bound's own error text shows that list sizes
  // are checked before digests are compared. Repeats of one path count towards the bound.
  CapabilityInputWitness too_many = witness;
  too_many.contribution_paths.assign(257, contribution);
  EXPECT_EQ(fingerprint::revalidate_with(copy.ide, copy.plugins, copy.config, too_many).error().text(),
            "capability contributions exceed their safety bound");
  too_many = witness;
  too_many.optional_candidates.assign(16'385, optional);
  EXPECT_EQ(fingerprint::revalidate_with(copy.ide, copy.plugins, copy.config, too_many).error().text(),
            "capability optional inputs exceed their safety bound");
}

}  // namespace
}  // namespace velmora::headless_jps::dynamic_capability
