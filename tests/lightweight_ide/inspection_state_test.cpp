/*
 * Covers the restoration state that a transaction keeps on disk: capturing it from an observed
 * profile, writing it, reading it back and judging whether it may be used. Capture builds the
 * state in memory, persist creates the file, read parses and validates it, and a loaded state is
 * checked again before use. Refusals come from three sides: the mode of the file, the JSON with
 * its exact set of keys, and the agreement of ids, paths and digests with each other and with the
 * context.
 */
#include "lightweight_ide/inspection_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lightweight_ide/inspection_fixture.hpp"

namespace velmora::lightweight_ide {
namespace {

using testing::error_of;

class LightweightIdeInspectionState : public testing::InspectionProject {
 protected:
  LightweightInspectionProvenance captured() {
    auto observed = read_observed_inspection_profile_for_context(context).value();
    return capture_inspection_provenance(context, observed).value();
  }
  std::string inconsistent() const {
    return fmt::format(
        "Lightweight IDE inspection state `{}` is internally inconsistent; refusing an ambiguous restore",
        context.inspection_provenance_path.native());
  }
  std::string parse_failure_prefix() const {
    return fmt::format("failed to parse Lightweight IDE inspection state `{}`: ",
                       context.inspection_provenance_path.native());
  }
};

TEST_F(LightweightIdeInspectionState, CapturedStateRoundTripsThroughItsPrivateFile) {
  auto state = captured();
  EXPECT_EQ(state.schema_version, kInspectionStateSchemaV3);
  EXPECT_EQ(state.phase, LightweightIdeTransactionPhase::prepared);
  EXPECT_EQ(state.inspection_profile_relative_path, ".idea/inspectionProfiles/Project_Default.xml");
  EXPECT_EQ(state.original_profile, testing::kUserInspectionProfile);
  EXPECT_FALSE(state_text());  // capture writes nothing

  // The nullopt says that no state file is expected to exist, which makes this a creation. The
  // returned text must equal what lies on disk.
  auto written = persist_inspection_provenance(context, state, std::nullopt).value();
  struct stat metadata {};
  ASSERT_EQ(::stat(context.inspection_provenance_path.c_str(), &metadata), 0);
  // The mask drops the file-type bits of st_mode but keeps setuid, setgid and sticky, so exactly
  // read and write for the owner is demanded.
  EXPECT_EQ(metadata.st_mode & 07777, 0600u);
  EXPECT_EQ(state_text(), written.text);
  // Key order and the indent of two are pinned here; the next test cuts and inserts its faulty
  // texts at these places.
  EXPECT_TRUE(
      written.text.starts_with("{\n  \"schema_version\": \"lightweight_ide_inspection_state.v3\",\n  "
                               "\"project_root_id\": "));
  EXPECT_TRUE(written.text.ends_with("\n}\n"));
  auto read = read_inspection_provenance(context).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, written.text);
  EXPECT_EQ(read->state.transaction_id, state.transaction_id);
  // A second creation fails: the file exists.
  EXPECT_FALSE(persist_inspection_provenance(context, state, std::nullopt));
}

TEST_F(LightweightIdeInspectionState, RefusesStatesThatDoNotBelongOrDoNotAddUp) {
  const auto base = captured();
  struct Case {
    const char* name;
    void (*change)(LightweightInspectionProvenance&);
  };
  // Lambdas without captures convert to the plain function pointer of Case. Some changes give a
  // value the wrong shape, such as 63 digits. Others stay well formed and fail by comparison: an
  // added blank no longer fits the digest of the original, and the managed digest in the transient
  // field is a true digest of the wrong text.
  const std::vector<Case> cases = {
      {"another project", [](auto& s) { s.project_root_id = std::string(64, '0'); }},
      {"another profile", [](auto& s) { s.profile_config_id = "other"; }},
      {"edited original", [](auto& s) { s.original_profile += " "; }},
      {"transient digest of another form", [](auto& s) { s.expected_transient_sha256 = s.expected_managed_sha256; }},
      {"63-digit digest", [](auto& s) { s.original_sha256.pop_back(); }},
      {"31-digit id", [](auto& s) { s.transaction_id.pop_back(); }},
      {"unknown schema", [](auto& s) { s.schema_version = "lightweight_ide_inspection_state.v4"; }},
      {"a path outside the profiles", [](auto& s) { s.inspection_profile_relative_path = ".idea/x.xml"; }},
  };
  for (const auto& c : cases) {
    auto state = base;
    c.change(state);
    EXPECT_EQ(error_of(validate_inspection_provenance(context, state)), inconsistent()) << c.name;
    EXPECT_FALSE(serialize_inspection_provenance_candidate(context, state)) << c.name;
  }
  // Upper-case digits pass the shape test, but the digest must still be the computed one.
  auto upper = base;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper.original_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of(validate_inspection_provenance(context, upper)), inconsistent());

  auto text = serialize_inspection_provenance_candidate(context, base).value();
  struct TextCase {
    const char* name;
    std::string text;
  };
  // The pattern must occur in the text: given npos as position, std::string::replace throws
  // std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    auto copy = text;
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  // The keys must match exactly: one too many, one twice or one missing is refused. The third text
  // is cut at created_at_unix_ms and closed again, so it is still well-formed JSON and fails for
  // the missing key.
  const std::vector<TextCase> texts = {
      {"extra key", replaced("\n}\n", ",\n  \"extra\": 1\n}\n")},
      {"repeated key", replaced("{\n", "{\n  \"phase\": \"prepared\",\n")},
      {"missing key", text.substr(0, text.find(",\n  \"created_at_unix_ms\"")) + "\n}\n"},
      {"phase in capitals", replaced("\"prepared\"", "\"Prepared\"")},
  };
  for (const auto& c : texts) {
    // Written with mode 0600 so that the parser, and not the mode check, is what refuses the text.
    velmora::testing::write_file_creating_parents(context.inspection_provenance_path, c.text, 0600);
    auto read = read_inspection_provenance(context);
    EXPECT_TRUE(error_of(read).starts_with(parse_failure_prefix())) << c.name << ": " << error_of(read);
  }
  velmora::testing::write_file_creating_parents(context.inspection_provenance_path, text, 0644);
  EXPECT_NE(error_of(read_inspection_provenance(context)).find("the private target must have mode 0600"),
            std::string::npos);
}

// A state read back is accepted again as read; once changed, or under another profile's context,
// it is judged in full again.
TEST_F(LightweightIdeInspectionState, ALoadedStateIsJudgedAgainOnceItOrItsContextChanged) {
  persist_inspection_provenance(context, captured(), std::nullopt).value();
  auto loaded = read_inspection_provenance(context).value().value();
  EXPECT_TRUE(validate_loaded_inspection_provenance(context, loaded));

  auto edited = loaded;
  edited.state.original_profile += " ";
  EXPECT_EQ(error_of(validate_loaded_inspection_provenance(context, edited)), inconsistent());
  auto other_project = loaded;
  other_project.state.project_root_id = std::string(64, '0');
  EXPECT_EQ(error_of(validate_loaded_inspection_provenance(context, other_project)), inconsistent());

  // The state is untouched and the context differs, so an earlier acceptance counts just for the
  // context in which it was given.
  auto elsewhere = context;
  elsewhere.profile_config_id = "other";
  EXPECT_FALSE(validate_loaded_inspection_provenance(elsewhere, loaded));
  // Built by hand, never validated: judged in full.
  const LoadedInspectionProvenance unvalidated{edited.state, loaded.text, {}, std::nullopt};
  // The text belongs to a valid file while the state beside it was edited, so the verdict has to
  // come from the state's own fields.
  EXPECT_EQ(error_of(validate_loaded_inspection_provenance(context, unvalidated)), inconsistent());
}

TEST_F(LightweightIdeInspectionState, CaptureNeedsAResolvedProfileWithTools) {
  put_selector(
      "<project><component name=\"InspectionProjectProfileManager\"><settings><option "
      "name=\"USE_PROJECT_PROFILE\" value=\"false\" /></settings></component></project>");
  auto unresolved = read_observed_inspection_profile_for_context(context).value();
  EXPECT_TRUE(error_of(capture_inspection_provenance(context, unresolved))
                  .starts_with("Lightweight IDE cannot configure the approved inspection allowlist: Lightweight IDE "
                               "cannot manage inspections because Studio uses the application-level"));
  // The selector has to go first, or its reason would hide the one tested next.
  std::filesystem::remove(context.inspection_profiles_settings_path);
  // This profile resolves normally and merely lists no tools, so the refusal comes from capture
  // itself.
  put_profile("Project_Default.xml", testing::profile_with_tools(""));
  auto empty = read_observed_inspection_profile_for_context(context).value();
  EXPECT_EQ(error_of(capture_inspection_provenance(context, empty)),
            fmt::format("Lightweight IDE cannot configure the approved inspection allowlist because `{}` contains no "
                        "recorded inspection tools",
                        profile_path.native()));
}

}  // namespace
}  // namespace velmora::lightweight_ide
