/*
 * Checks that what the mode adds to the build script and to the Registry file can be taken out
 * again without altering the user's own bytes. The block and Registry tests pass text from one
 * function to the next, while the orphan test needs a project directory, because it looks for a
 * marker on disk that has no state file beside it. Text whose original form cannot be worked out
 * has to give an error, not a best guess.
 */
#include "lightweight_ide_project/build_block.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "lightweight_ide_project/project_state.hpp"
#include "lightweight_ide_project/registry_restore.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide_project {
namespace {

using lightweight_ide::testing::error_of;

TEST(LightweightIdeProjectBuildBlock, AppendingThenRemovingGivesTheScriptBack) {
  const std::string block(managed_build_block());
  // The scripts differ in how they end, because the separator is a fixed two line feeds whatever
  // comes before it. For "\n\n" the result is four line feeds and the block, and removal takes
  // back exactly two. An empty script gets no separator at all.
  for (std::string script : {"", "plugins {}\n", "plugins {}", "\n\n"}) {
    auto appended = append_managed_build_block(script);
    EXPECT_EQ(appended, script.empty() ? block : script + "\n\n" + block);
    EXPECT_TRUE(inspect_managed_build_block(appended).value());
    EXPECT_EQ(remove_managed_build_block(appended).value(), script);
  }
  // A script without a block is not an error: inspection answers false and removal hands the text
  // back unchanged.
  EXPECT_FALSE(inspect_managed_build_block("plugins {}\n").value());
  EXPECT_EQ(remove_managed_build_block("plugins {}\n").value(), "plugins {}\n");
  // A user line right after the end marker stays; a block moved to the start goes with its LF.
  auto trailing = append_managed_build_block("a");
  // The block's own final line feed is dropped, so "mine" follows the end marker directly. Removal
  // takes the separator and the block, and "a" and "mine\n" join into "amine\n".
  trailing.pop_back();
  EXPECT_EQ(remove_managed_build_block(trailing + "mine\n").value(), "amine\n");
  EXPECT_EQ(remove_managed_build_block(block + "rest").value(), "rest");

  // The first three texts break the marker pairing: two complete blocks, an end before its begin,
  // and a begin without an end. The last one has a correct pair of markers around a changed body.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {block + block, "Lightweight IDE found duplicate or unbalanced node_modules exclusion markers"},
      {std::string(kBuildBlockEndMarker) + "\n" + std::string(kBuildBlockBeginMarker),
       "Lightweight IDE found duplicate or unbalanced node_modules exclusion markers"},
      {"x\n\n" + std::string(kBuildBlockBeginMarker),
       "Lightweight IDE found duplicate or unbalanced node_modules exclusion markers"},
      {"x\n\n" +
           [&] {
             auto edited = block;
             // Three letters are replaced by three others, so the length and both markers stay as
             // they were and only a comparison of the body can notice the edit.
             edited.replace(edited.find("webresources"), 3, "WEB");
             return edited;
           }(),
       "Lightweight IDE node_modules exclusion block drifted; no file was changed"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(error_of(inspect_managed_build_block(text)), error);
  // Removal accepts either a block at the very start or one preceded by two line feeds. Both texts
  // here have a single line feed before it, so the original ending of the script is unknown and
  // nothing is cut.
  EXPECT_EQ(error_of(remove_managed_build_block("x\n" + block)),
            "Lightweight IDE node_modules exclusion separator drifted; no file was changed");
  EXPECT_EQ(error_of(remove_managed_build_block("\n" + block)),
            "Lightweight IDE node_modules exclusion separator drifted; no file was changed");
}

TEST(LightweightIdeProjectBuildBlock, AMarkerWithoutStateIsAnOrphan) {
  velmora::testing::TempDir dir;
  auto root = lightweight_ide::testing::make_project(dir.path());
  ProjectOptimizationContext context{root, root / ".idea/settings/config", "id", std::nullopt};
  EXPECT_TRUE(ensure_no_orphaned_build_marker(root));
  EXPECT_FALSE(has_ownership_artifacts(context).value());
  // The marker text inside an ordinary comment line is enough; no complete block is needed. With
  // no state file written, it is also the only thing that makes has_ownership_artifacts turn true.
  velmora::testing::write_file(configuration_build_script_path(root),
                               fmt::format("// see {}\n", kBuildBlockBeginMarker));
  EXPECT_EQ(error_of(ensure_no_orphaned_build_marker(root)),
            fmt::format("Lightweight IDE found an orphaned or foreign managed block in `{}`; no file was changed",
                        configuration_build_script_path(root).native()));
  EXPECT_TRUE(has_ownership_artifacts(context).value());
}

// The restored Registry sheds exactly the scaffolding the captured shape says the mode added.
TEST(LightweightIdeProjectRegistryCleanup, RemovesOnlyWhatTheModeCreated) {
  const std::string key(kKeepUpToDateKey);
  struct Case {
    const char* name;
    // nullopt means that the file does not exist and "" that it exists but is empty. The cleanup
    // has to give back the right one of the two.
    std::optional<std::string> original;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt},
      {"empty", ""},
      {"self-closing root", "<application/>"},
      {"root with a line feed", "<application>\n</application>"},
      {"self-closing component", "<application>\n  <component name=\"Registry\"/>\n</application>\n"},
      {"component with entries",
       "<application>\n  <component name=\"Registry\">\n    <entry key=\"x\" value=\"1\" />\n  "
       "</component>\n</application>"},
      {"the user's own entry",
       "<application><component name=\"Registry\"><entry key=\"vcs.log.keep.up.to.date\" "
       "value=\"true\"/></component></application>"},
  };
  for (const auto& c : cases) {
    auto observed = inspect_registry(c.original, "<r>").value();
    // The shape is recorded from the original text, before anything is rendered. Once the managed
    // entry is in, the text no longer shows whether the file, the root or the component was there
    // before or was self-closing.
    ProjectOptimizationState state;
    state.registry_file_existed = observed.text.has_value();
    state.registry_file_was_empty = observed.file_empty;
    state.registry_application_was_self_closing = observed.root_self_closing;
    state.registry_component_existed = observed.component.has_value();
    state.registry_component_was_self_closing = observed.component_self_closing;
    // Stays unset unless the user already had an entry for this key, which is so only in the last
    // case; the "component with entries" case holds another key. Unset means that the entry is
    // removed on restore, not rewritten.
    std::optional<std::string> captured;
    if (auto entry = registry_entry(observed, key)) captured = entry->xml;
    // Each step parses the text rendered by the step before, since an observation describes only
    // the text it was made from. For a self-closing root, the entry first opens the root and adds
    // a component; restoring drops the entry, and the cleanup folds the rest back to
    // "<application/>".
    auto managed = inspect_registry(render_registry_value(observed, key).value(), "<r>").value();
    auto restored = inspect_registry(render_restored_registry_entry(managed, key, captured).value(), "<r>").value();
    EXPECT_EQ(cleanup_restored_registry("/p", restored, state).value(), c.original) << c.name;
  }
  // The state says that the file existed, but the observation has no text. The cleanup refuses
  // instead of treating the missing file as restored.
  ProjectOptimizationState existed;
  existed.registry_file_existed = true;
  EXPECT_EQ(error_of(cleanup_restored_registry("/p", RegistryObservation{}, existed)),
            "Lightweight IDE found an ambiguous change in its project optimization settings for `/p`; no file was "
            "changed");
}

}  // namespace
}  // namespace velmora::lightweight_ide_project
