/*
 * Covers the record that a later restore depends on: how it is written and read back, which
 * contents are refused, and when a stored runtime proof is dropped. The tests start from one valid
 * state and change one thing at a time, so a refusal can be traced to that change. Persisting
 * returns the exact bytes written, and a rewrite passes back the bytes that were last read.
 */
#include "lightweight_ide_project/project_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide_project {
namespace {

namespace fs = std::filesystem;
using Phase = ProjectOptimizationPhase;

using lightweight_ide::testing::error_of;

class LightweightIdeProjectState : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  // Members are initialised in the order of declaration: the temporary directory first, then the
  // root inside it, then the context built from the root. Moving one of them up would make it read
  // a member that does not exist yet.
  fs::path root = [this] {
    fs::create_directories(dir.path() / "project/.idea/settings");
    return dir.path() / "project";
  }();
  ProjectOptimizationContext context{root, root / ".idea/settings/config", "profile-id", std::nullopt};

  // The baseline that each refused case alters. It holds both kinds of captured entry: the user's
  // own XML for the keep-up-to-date key, and nullopt for an index key that was absent. The
  // component must be marked as existing, because an entry was captured from it.
  ProjectOptimizationState valid() const {
    ProjectOptimizationState state;
    state.project_root_id = project_root_id(root);
    state.profile_config_id = "profile-id";
    state.idea_properties = {true, "idea.cycle.buffer.size=1024\r\n"};
    state.registry_file_existed = true;
    state.registry_component_existed = true;
    state.registry_entries[std::string("vcs.log.keep.up.to.date")] = {
        "<entry key=\"vcs.log.keep.up.to.date\" value=\"true\" />"};
    state.registry_entries[std::string("vcs.log.index.git")] = {std::nullopt};
    state.created_at_unix_ms = 42;
    return state;
  }
  // Every validation failure gives this same text, so the case name printed with the assertion is
  // what tells which rule was missed.
  std::string invalid() const {
    return fmt::format("Lightweight IDE project optimization state `{}` is invalid; refusing an ambiguous restore",
                       project_state_path(root).native());
  }
};

TEST_F(LightweightIdeProjectState, RoundTripsThroughThePrivateFile) {
  auto state = valid();
  StoredRuntimeProof proof;
  proof.verified_pid = 4242;
  proof.verified_process_instance_id = "boot:123";
  proof.verified_at_unix_ms = 7;
  state.runtime_proof = proof;
  // nullopt because no record has been written yet; the rewrite further down passes the bytes it
  // has read.
  auto bytes = persist_state(context, state, std::nullopt).value();
  struct stat metadata {};
  ASSERT_EQ(::stat(project_state_path(root).c_str(), &metadata), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be 0600 and
  // nothing more.
  EXPECT_EQ(metadata.st_mode & 07777, 0600u);
  // Unset fields of the proof are not treated alike: the build is written as null, while the
  // application path is left out altogether.
  EXPECT_NE(bytes.find("\"verified_ide_build\": null"), std::string::npos);
  EXPECT_EQ(bytes.find("verified_ide_app_path"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with("}\n"));
  auto loaded = read_state(context).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bytes, bytes);
  EXPECT_EQ(loaded->state.runtime_proof->verified_pid, 4242u);

  // A file without `runtime_proof` reads like null; the rewrite writes the key with null.
  auto without = bytes.substr(0, bytes.find(",\n  \"runtime_proof\"")) + ",\n  \"created_at_unix_ms\": 42\n}\n";
  velmora::testing::write_file(project_state_path(root), without, 0600);
  loaded = read_state(context).value();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->state.runtime_proof);
  auto rewritten = persist_state(context, loaded->state, loaded->bytes).value();
  EXPECT_NE(rewritten.find("\"runtime_proof\": null"), std::string::npos);

  // Dropping the last two bytes removes the closing brace and its newline, so that one more key
  // fits in. The JSON stays well formed, and the unknown key alone makes it malformed.
  velmora::testing::write_file(project_state_path(root),
                               rewritten.substr(0, rewritten.size() - 2) + ",\n  \"x\": 1\n}\n", 0600);
  EXPECT_TRUE(error_of(read_state(context))
                  .starts_with(fmt::format("Lightweight IDE project optimization state `{}` is malformed: ",
                                           project_state_path(root).native())));
}

TEST_F(LightweightIdeProjectState, ValidationRefusesWhatCannotBeRestoredExactly) {
  EXPECT_TRUE(validate_state(context, valid()));
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to plain function pointers; a lambda that
    // captures would not compile here.
    void (*change)(ProjectOptimizationState&);
  };
  const std::vector<Case> cases = {
      {"another project", [](auto& s) { s.project_root_id = std::string(64, 'a'); }},
      {"another profile", [](auto& s) { s.profile_config_id = "other"; }},
      {"two index keys while applied",
       [](auto& s) {
         // The baseline already holds the index.git key, so this makes two. The phase matters: the
         // same pair without `applied` is accepted after the loop.
         s.registry_entries["vcs.log.index.enable"] = {};
         s.phase = Phase::applied;
       }},
      {"an untracked key", [](auto& s) { s.registry_entries["other"] = {}; }},
      {"no keep-up-to-date key", [](auto& s) { s.registry_entries.erase("vcs.log.keep.up.to.date"); }},
      {"a line of another key", [](auto& s) { s.idea_properties.original_line = "other=1\n"; }},
      {"two lines", [](auto& s) { s.idea_properties.original_line = "idea.cycle.buffer.size=1\nb=2\n"; }},
      {"a line without the file", [](auto& s) { s.idea_properties.file_existed = false; }},
      {"an entry of another key",
       [](auto& s) {
         // The XML is a valid entry, but it names another key than the one it is stored under, so
         // restoring it would write the wrong setting.
         s.registry_entries["vcs.log.index.git"] = {"<entry key=\"vcs.log.index.enable\" value=\"true\"/>"};
       }},
      {"a self-closing component with entries", [](auto& s) { s.registry_component_was_self_closing = true; }},
      {"a component in an absent file", [](auto& s) { s.registry_file_existed = false; }},
      {"a proof with pid 0",
       [](auto& s) {
         s.runtime_proof = StoredRuntimeProof{};
         // The instance id and the time are filled in, so the pid left at its default is the only
         // thing wrong.
         s.runtime_proof->verified_process_instance_id = "x";
         s.runtime_proof->verified_at_unix_ms = 1;
       }},
      {"a proof with a 513-byte instance id",
       [](auto& s) {
         s.runtime_proof = StoredRuntimeProof{};
         s.runtime_proof->verified_pid = 1;
         s.runtime_proof->verified_process_instance_id = std::string(513, 'x');
         s.runtime_proof->verified_at_unix_ms = 1;
       }},
  };
  for (const auto& c : cases) {
    // A fresh baseline for every case keeps one change from hiding the effect of the next.
    auto state = valid();
    c.change(state);
    EXPECT_EQ(error_of(validate_state(context, state)), invalid()) << c.name;
  }
  auto two_keys = valid();
  two_keys.registry_entries["vcs.log.index.enable"] = {};
  EXPECT_TRUE(validate_state(context, two_keys));

  // The bound counts the final newline: a record of exactly 524288 bytes is written, one more is not.
  auto sized = [&](std::size_t total) {
    auto state = valid();
    auto base = serialize_state(context, state).value().size();
    // The 7 is the length of "<!--" and "-->" together. The entry is otherwise the same as in the
    // baseline, and each x adds one byte to the JSON, so base + 7 + (total - base - 7) gives
    // exactly `total`.
    state.registry_entries["vcs.log.keep.up.to.date"] = {
        "<entry key=\"vcs.log.keep.up.to.date\" value=\"true\" /><!--" + std::string(total - base - 7, 'x') + "-->"};
    return state;
  };
  EXPECT_EQ(serialize_state(context, sized(524'288)).value().size(), 524'288u);
  EXPECT_EQ(error_of(persist_state(context, sized(524'289), std::nullopt)), invalid());
  // The size is checked before anything is written, so the refused record leaves no file behind.
  EXPECT_FALSE(fs::exists(project_state_path(root)));
}

TEST_F(LightweightIdeProjectState, ApplicationPathsAndStaleProofs) {
  EXPECT_EQ(validated_verified_ide_app_path("/Applications/Studio.app").value(), "/Applications/Studio.app");
  // These are a relative path, a parent step, a dot step, an empty path and a control character.
  // They are refused as they stand and not normalised first.
  for (std::string_view bad : {"relative/Studio.app", "/a/../Studio.app", "/a/./b", "", "/a\tb"}) {
    EXPECT_EQ(error_of(validated_verified_ide_app_path(bad)), "Lightweight IDE selected application path is malformed")
        << bad;
  }
  EXPECT_EQ(error_of(validated_verified_ide_app_path(std::string(4097, '/'))),
            "Lightweight IDE selected application path is malformed");
  // The byte 0xFF cannot occur in UTF-8, and this case has an error text of its own.
  EXPECT_EQ(error_of(validated_verified_ide_app_path("/\xff")),
            "Lightweight IDE selected application path is not valid UTF-8");

  auto with_proof = [&](std::optional<std::string> build, std::optional<std::string> app) {
    auto state = valid();
    state.runtime_proof = StoredRuntimeProof{};
    state.runtime_proof->verified_ide_build = std::move(build);
    state.runtime_proof->verified_ide_app_path = std::move(app);
    return state;
  };
  auto state = with_proof("IC-223.1.2", "/A.app");
  // The product prefix does not count: "IC-223.1.2" and "223.1.2" are the same build. False means
  // that nothing was cleared.
  EXPECT_FALSE(clear_stale_runtime_proof(std::string("223.1.2"), state, std::string("/A.app")));
  EXPECT_TRUE(state.runtime_proof);
  // A different build is enough to drop the proof, even though no application path is given to
  // compare.
  EXPECT_TRUE(clear_stale_runtime_proof(std::string("223.1.3"), state, std::nullopt));
  EXPECT_FALSE(state.runtime_proof);
  state = with_proof(std::nullopt, "/A.app");
  // Unknown values are no evidence against the proof, so it stays. A known application path that
  // differs clears it on the next line, although neither side has a build.
  EXPECT_FALSE(clear_stale_runtime_proof(std::nullopt, state, std::nullopt));
  EXPECT_TRUE(clear_stale_runtime_proof(std::nullopt, state, std::string("/B.app")));
}

}  // namespace
}  // namespace velmora::lightweight_ide_project
