/*
 * Looks up per-project overrides for detailed messages and for notification delivery by project
 * root. The root's own text is tried first, then its canonical text, then the keys in order, each
 * resolved through the file system. When nothing matches, the general setting applies. Resolution
 * needs an existing root, so a deleted project can match by exact text only.
 */
#include <sys/stat.h>

#include "config/monitoring_config.hpp"
#include "support/temp_dir.hpp"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

TEST(MonitoringLookup, FallbacksWithoutOverrides) {
  MonitoringConfig m;
  m.detailed_messages = true;
  // No root, an empty path and a missing directory all take the fallback: the general flag for
  // detailed messages, and enabled for delivery.
  for (const std::optional<fs::path>& root :
       {std::optional<fs::path>{}, std::optional<fs::path>{fs::path{}}, std::optional<fs::path>{"/no/such/root"}}) {
    EXPECT_TRUE(m.detailed_messages_for_project_root(root));
    EXPECT_TRUE(m.notification_delivery_enabled_for_project_root(root));
  }
  m.detailed_messages = false;
  EXPECT_FALSE(m.detailed_messages_for_project_root(fs::path("/")));
}

TEST(MonitoringLookup, ExactTextMatchesEvenForARootThatIsGone) {
  MonitoringConfig m;
  m.detailed_message_overrides["/gone/project"] = true;
  m.notification_delivery_overrides["/gone/project"] = false;
  // A key that resolves to the same place never beats the exact text.
  m.notification_delivery_overrides["/"] = true;
  EXPECT_TRUE(m.detailed_messages_for_project_root(fs::path("/gone/project")));
  EXPECT_FALSE(m.notification_delivery_enabled_for_project_root(fs::path("/gone/project")));
  // The trailing slash makes the text differ, and a missing root can't be resolved to bridge that,
  // so the general false applies.
  EXPECT_FALSE(m.detailed_messages_for_project_root(fs::path("/gone/project/")));
  EXPECT_TRUE(m.notification_delivery_enabled_for_project_root(fs::path("/gone/other")));
}

TEST(MonitoringLookup, KeysResolvingToTheRootMatchThroughTheFileSystem) {
  TempDir tmp;
  const fs::path root = tmp / "project";
  fs::create_directory(root);
  fs::create_directory_symlink(root, tmp / "link");
  // Four spellings of one directory: a trailing slash, surrounding whitespace, a symlink and a dot
  // component. None equals the root's text, so each must match by resolving.
  for (const std::string& key :
       {root.string() + "/", "  " + root.string() + "\t", (tmp / "link").string(), (tmp / "." / "project").string()}) {
    MonitoringConfig m;
    m.detailed_message_overrides[key] = true;
    m.notification_delivery_overrides[key] = false;
    EXPECT_TRUE(m.detailed_messages_for_project_root(root)) << key;
    EXPECT_FALSE(m.notification_delivery_enabled_for_project_root(root)) << key;
    // Reached through the link, the root's canonical text is the directory itself.
    EXPECT_TRUE(m.detailed_messages_for_project_root(tmp / "link")) << key;
    // The same key for a root that doesn't exist never matches.
    EXPECT_FALSE(m.detailed_messages_for_project_root(tmp / "missing")) << key;
  }
}

TEST(MonitoringLookup, FirstKeyInKeyOrderWinsUnlessATextMatchesExactly) {
  TempDir tmp;
  const fs::path root = tmp / "project";
  fs::create_directory(root);
  MonitoringConfig m;
  m.detailed_message_overrides[" " + root.string()] = true;  // sorts first
  m.detailed_message_overrides[root.string() + "/"] = false;
  // Three spaces sort even before a space and a slash, so this key would answer false here if it
  // were not skipped.
  m.detailed_message_overrides["   "] = false;  // blank keys are skipped
  // Neither the root's text, which ends in a dot, nor its canonical text is a key yet, so the
  // order of the keys decides.
  EXPECT_TRUE(m.detailed_messages_for_project_root(root / "."));
  // The canonical text is a key: it wins over both.
  m.detailed_message_overrides[root.string()] = false;
  EXPECT_FALSE(m.detailed_messages_for_project_root(root / "."));
  // The root's own text wins over the canonical text.
  m.detailed_message_overrides[(root / ".").string()] = true;
  EXPECT_TRUE(m.detailed_messages_for_project_root(root / "."));
}

TEST(MonitoringLookup, ADeletedRootFallsBackUnlessItsTextIsAKey) {
  TempDir tmp;
  const fs::path root = tmp / "project";
  fs::create_directory(root);
  MonitoringConfig m;
  m.notification_delivery_overrides[root.string() + "/"] = false;
  // The key differs from the root by its slash and matches only while the directory exists to
  // resolve it.
  EXPECT_FALSE(m.notification_delivery_enabled_for_project_root(root));
  fs::remove(root);
  EXPECT_TRUE(m.notification_delivery_enabled_for_project_root(root));
  m.notification_delivery_overrides[root.string()] = false;
  EXPECT_FALSE(m.notification_delivery_enabled_for_project_root(root));
}

TEST(MonitoringLookup, InvalidUtf8RootIsLookedUpWithReplacementCharacters) {
  MonitoringConfig m;
  // These three bytes are U+FFFD in UTF-8. The lone 0xFF in the root below is replaced by that
  // character before the lookup, so the two texts are equal.
  m.detailed_message_overrides["/gone/\xEF\xBF\xBD"] = true;
  EXPECT_TRUE(m.detailed_messages_for_project_root(fs::path(std::string("/gone/\xff"))));
}

}  // namespace
}  // namespace velmora::config
