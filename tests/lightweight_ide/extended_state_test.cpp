/*
 * Checks how the restoration state is stored as JSON, read back and removed. One valid sample
 * state is the baseline: it goes through a write and a read, and other tests alter the state or
 * the stored text in one place to trigger a refusal. Consistency is checked when serializing, so a
 * contradictory state yields an error instead of text. Reading is strict about unknown keys and
 * about the file mode, which is why edited files are written with mode 0600 unless the mode itself
 * is under test.
 */
#include "lightweight_ide/extended_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::read_file;
using velmora::testing::write_file;

class LightweightIdeExtendedState : public lightweight_ide::testing::ProjectTest {
 protected:
  // Must stay consistent as a whole, because the refusal cases rely on their own edit being the
  // sole fault. The two ids come from the context, since a state that names another profile is
  // refused. The time is a fixed number, so two calls compare equal.
  LightweightExtendedProvenance state() const {
    LightweightExtendedProvenance out;
    out.project_root_id = context.project_root_id;
    out.profile_config_id = context.profile_config_id;
    out.transaction_id = std::string(32, 'a');
    out.editor = {
        true,
        true,
        {true, true, std::string(R"(<option name="SHOW_QUICK_DOC_ON_MOUSE_OVER_ELEMENT" value="true" />)"), false},
        {true, std::nullopt, std::nullopt, false},
        std::nullopt};
    out.registry = {true, true, std::string(R"(<entry key="ide.open.project.view.on.startup" value="true" />)"), true};
    // The README original is `false`, and its fragment has to show the same key and value. The
    // empty last original means the Git entry was absent but is owned, which requires the managed
    // disposition set next.
    out.advanced = {true,
                    true,
                    true,
                    true,
                    {false, std::string(R"(<entry key="ide.open.readme.md.on.startup" value="false" />)")},
                    StoredMapEntryOriginal{}};
    out.git_incoming_outgoing = StoredCapabilityDisposition::managed;
    out.workspace.kind = StoredWorkspaceDisposition::Kind::managed;
    out.workspace.windows = {{"workspace/2abc.xml", "layoutV2", {true, "true", std::string("active=\"true\"")}, {}}};
    out.created_at_unix_ms = 42;
    return out;
  }
  std::string inconsistent() const {
    return fmt::format("Lightweight IDE extended restoration state `{}` is internally inconsistent",
                       context.extended_provenance_path.native());
  }
};

TEST_F(LightweightIdeExtendedState, WrittenStatesReadBackIdentically) {
  auto written = persist_extended_provenance(context, state(), std::nullopt);
  ASSERT_TRUE(written) << written.error().text();
  struct stat st {};
  // Stops the test on failure, because the mode checked next would mean nothing.
  ASSERT_EQ(::stat(context.extended_provenance_path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits, leaving read and
  // write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto text = read_file(context.extended_provenance_path);
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema_version\": \"lightweight_ide_extended_state.v1\",\n  \"project_root_id\""));
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("}\n\n"));
  EXPECT_NE(text.find("\"workspace\": {\n    \"kind\": \"managed\",\n    \"windows\""), std::string::npos);
  auto loaded = read_extended_provenance(context).value().value();
  EXPECT_EQ(loaded.state, state());
  // Serializing the loaded state must give the same bytes, so the format has one stable form.
  EXPECT_EQ(serialize_extended_provenance_candidate(context, loaded.state).value(), text);

  // The one-key object form of a disposition reads as its name.
  auto object_form = text;
  // The number 32 is the length of the text being replaced: 14 characters for the quoted key, 2
  // for the colon and space, and 16 for the quoted value.
  object_form.replace(object_form.find("\"sticky_lines\": \"not_applicable\""), 32,
                      "\"sticky_lines\": {\"not_applicable\": null}");
  write_file(context.extended_provenance_path, object_form, 0600);
  EXPECT_EQ(read_extended_provenance(context).value()->state, state());

  // Removal compares bytes, not meaning. Both texts read as the same state, but the file now holds
  // the object form, so the earlier text no longer matches and the file stays.
  EXPECT_FALSE(remove_extended_provenance_if_unchanged(context, text));
  EXPECT_TRUE(fs::exists(context.extended_provenance_path));
  EXPECT_TRUE(remove_extended_provenance_if_unchanged(context, object_form));
  EXPECT_FALSE(fs::exists(context.extended_provenance_path));
}

TEST_F(LightweightIdeExtendedState, InconsistentStatesAreRefused) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(LightweightExtendedProvenance&);
  };
  const std::vector<Case> cases = {
      {"sticky lines managed without its original",
       [](auto& s) { s.sticky_lines = StoredCapabilityDisposition::managed; }},
      {"git entry owned but not managed",
       [](auto& s) { s.git_incoming_outgoing = StoredCapabilityDisposition::not_applicable; }},
      {"empty unverified reason",
       [](auto& s) {
         s.workspace = {StoredWorkspaceDisposition::Kind::unverified, {}, ""};
       }},
      {"repeated layout tag", [](auto& s) { s.workspace.windows.push_back(s.workspace.windows.front()); }},
      {"two workspace files",
       [](auto& s) {
         auto other = s.workspace.windows.front();
         other.workspace_relative_path = "workspace/other.xml";
         // The tag is changed too, so that the repeated-tag rule does not apply and the second
         // path is what causes the refusal.
         other.layout_tag = "layout";
         s.workspace.windows.push_back(other);
       }},
      {"climbing workspace path",
       [](auto& s) { s.workspace.windows.front().workspace_relative_path = "workspace/../x.xml"; }},
      {"other profile", [](auto& s) { s.profile_config_id = std::string(64, 'e'); }},
      {"registry value without a component", [](auto& s) { s.registry.component_existed = false; }},
      {"readme fragment of another key",
       [](auto& s) { s.advanced.readme.original_entry_xml = R"(<entry key="other" value="false" />)"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one edit from affecting the next.
    auto edited = state();
    c.edit(edited);
    EXPECT_EQ(error_of(serialize_extended_provenance_candidate(context, edited)), inconsistent());
  }
  // Counterpart to the empty-reason case: an unverified workspace with a reason and no windows is
  // accepted.
  auto unverified = state();
  unverified.workspace = {StoredWorkspaceDisposition::Kind::unverified, {}, "Studio has no recent projects"};
  EXPECT_TRUE(serialize_extended_provenance_candidate(context, unverified));
}

TEST_F(LightweightIdeExtendedState, UnknownKeysAtAnyLevelAreRefused) {
  ASSERT_TRUE(persist_extended_provenance(context, state(), std::nullopt));
  const auto text = read_file(context.extended_provenance_path);
  // The insertions cover four places: the top level, a window record, the workspace object and the
  // README object. The third adds a `reason` to a managed workspace, where that key does not
  // belong, and the last shows that a null value does not excuse an unknown key.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"created_at_unix_ms\"", "\"comment\": 1, \"created_at_unix_ms\""},
           {"\"layout_tag\"", "\"extra\": 1, \"layout_tag\""},
           {"\"kind\": \"managed\",", "\"kind\": \"managed\", \"reason\": \"x\","},
           {"\"readme\": {", "\"readme\": {\"x\": null, "}}) {
    auto edited = text;
    edited.replace(edited.find(from), from.size(), to);
    write_file(context.extended_provenance_path, edited, 0600);
    EXPECT_TRUE(
        error_of(read_extended_provenance(context)).starts_with("failed to parse Lightweight IDE extended state"))
        << to;
  }
  // A state file anyone may read is not trusted.
  write_file(context.extended_provenance_path, text, 0644);
  EXPECT_FALSE(read_extended_provenance(context));
}

}  // namespace
}  // namespace velmora::lightweight_ide
