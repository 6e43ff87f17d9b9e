/*
 * Checks what happens to the structured result of a native IDE build: decoding it from JSON,
 * validating it against the request, and turning it into a message for the user. Validation
 * compares identity, memory figures and completion flags in a fixed order, and the first mismatch
 * decides the error. Most cases start from one good result and alter it slightly. A build that
 * failed with compiler errors can still be a valid result, and the message step is where its
 * diagnostics are listed.
 */
#include "ide_runtime/native_build_result.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::ide_runtime {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

// The baseline that passes validation. It agrees with the default arguments of the helper below,
// so a test that changes one value knows what caused the refusal.
IdeProjectBuildScriptResult completed() {
  IdeProjectBuildScriptResult r;
  r.schema_version = "ide_project_build_result.v2";
  r.request_id = kId;
  r.requested_project_root = "/work/pc";
  r.matched_project_root = "/work/pc";
  r.ide_pid = 42;
  r.profile_verified = true;
  r.project_files_refreshed = true;
  r.requested_build_process_heap_mib = 2048;
  r.applied_build_process_heap_mib = 2048;
  r.completed = true;
  r.success = true;
  r.message = "IntelliJ incremental Build Project completed";
  return r;
}

// Fixes the request id, the project root and process 42, and lets a test vary the expected task,
// whether a cancel marker was seen, the requested heap and the heap ceiling.
Status validate(const IdeProjectBuildScriptResult& r, NativeBeforeLaunchBuildKind task = std::nullopt,
                bool cancel_marker = false, std::uint64_t heap = 2048, std::uint64_t ceiling = 4096) {
  return validate_ide_project_build_script_result(r, kId, "/work/pc", 42, task, cancel_marker, heap, ceiling);
}

TEST(NativeBuildResult, DecodesWithDefaultsAndRefusesDuplicatesAndNulls) {
  // The closing brace is left out on purpose: each case below appends further members and closes
  // the object itself.
  const std::string base =
      R"({"schema_version":"ide_project_build_result.v2","request_id":"x","requested_project_root":"/p","ide_pid":1,)"
      R"("profile_verified":true,"requested_build_process_heap_mib":256,"preloaded_build_retirement_required":false,)"
      R"("preloaded_build_retirement_requested":false,"completed":true,"success":true,"aborted":false,)"
      R"("has_errors":false,"message":"m")";
  // An unknown member is ignored, and fields that are absent take their defaults.
  const auto decoded = decode_ide_project_build_script_result(base + R"(,"extra":[1]})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_FALSE(decoded->project_files_refreshed);
  EXPECT_FALSE(decoded->cancellation_settled);
  EXPECT_TRUE(decoded->compiler_diagnostics.empty());
  EXPECT_FALSE(decode_ide_project_build_script_result(base + R"(,"request_id":"y"})"));
  // A field may be left out, but giving it as null is refused.
  EXPECT_FALSE(decode_ide_project_build_script_result(base + R"(,"compiler_diagnostics_omitted":null})"));
  EXPECT_FALSE(decode_ide_project_build_script_result(base + R"(,"ide_pid":-1})"));
  EXPECT_FALSE(decode_ide_project_build_script_result(R"({"schema_version":"ide_project_build_result.v2"})"));
}

TEST(NativeBuildResult, ValidatesInItsFixedOrder) {
  using Edit = std::function<void(IdeProjectBuildScriptResult&)>;
  const std::string identity = "IntelliJ native Build Project returned a mismatched result identity";
  const std::string memory = "IntelliJ native Build Project returned an invalid build-memory proof";
  const std::string settlement = "IntelliJ native Build Project returned an invalid owner-cancellation settlement";
  const std::string flags = "IntelliJ native Build Project returned inconsistent completion flags";
  // Each entry pairs an edit with the message of the first check it trips. A requested heap of
  // 1024 is an identity error because 2048 was asked for. The applied heap has to lie between the
  // request and the ceiling, so 2047 and 4097 both fail for 2048 and 4096, as does a missing
  // value.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](auto& r) { r.schema_version = "ide_project_build_result.v1"; }, identity},
      {[](auto& r) { r.request_id[0] = 'f'; }, identity},
      {[](auto& r) { r.ide_pid = 43; }, identity},
      {[](auto& r) { r.before_launch_task_id = "Make"; }, identity},
      {[](auto& r) { r.requested_build_process_heap_mib = 1024; }, identity},
      {[](auto& r) { r.applied_build_process_heap_mib = 2047; }, memory},
      {[](auto& r) { r.applied_build_process_heap_mib = 4097; }, memory},
      {[](auto& r) { r.applied_build_process_heap_mib.reset(); }, memory},
      {[](auto& r) { r.preloaded_build_retirement_requested = true; }, memory},
      {[](auto& r) { r.build_memory_configuration_changed = true; }, memory},
      {[](auto& r) {
         // The result is also incomplete, but the settlement check comes first, so its message
         // wins over the one for a build that did not complete.
         r.completed = false;
         r.cancellation_settled = true;
       },
       settlement},
      {[](auto& r) {
         // Both the error code and the IDE's own message reach the user. The next entry has no
         // code and shows unknown_error in its place.
         r.completed = false;
         r.error_code = "build_timeout";
         r.message = "too slow";
       },
       "IntelliJ native Build Project did not complete (build_timeout): too slow"},
      {[](auto& r) { r.completed = false; }, "IntelliJ native Build Project did not complete (unknown_error): "
                                             "IntelliJ incremental Build Project completed"},
      {[](auto& r) {
         // These flags describe a settled cancellation, but the helper says no cancel marker was
         // seen. The same flags are accepted further down once the marker is given.
         r.success = false;
         r.aborted = true;
         r.cancellation_settled = true;
       },
       settlement},
      {[](auto& r) { r.profile_verified = false; },
       "IntelliJ native Build Project did not verify the exact project-local IDE profile"},
      {[](auto& r) { r.project_files_refreshed = false; },
       "IntelliJ native Build Project did not verify completed project file refresh"},
      {[](auto& r) { r.matched_project_root.reset(); },
       "IntelliJ native Build Project returned a mismatched open-project identity"},
      {[](auto& r) { r.aborted = true; }, flags},
      {[](auto& r) {
         // An abort with consistent flags but no settlement gets its own message, unlike an abort
         // that also claims success, which is inconsistent.
         r.success = false;
         r.aborted = true;
       },
       "IntelliJ native Build Project was aborted without proved Velmora owner cancellation"},
      {[](auto& r) { r.success = false; }, flags},
      {[](auto& r) { r.has_errors = true; }, flags},
      {[](auto& r) { r.error_code = "late"; }, "IntelliJ native Build Project returned an error code for a completed result"},
  };
  for (const auto& [edit, message] : cases) {
    // Starts from a fresh baseline each time, so edits do not add up.
    IdeProjectBuildScriptResult r = completed();
    edit(r);
    const Status checked = validate(r);
    // Stops the test if the edit was accepted, because the next lines need an error to look at.
    ASSERT_FALSE(checked) << message;
    EXPECT_EQ(checked.error().text(), message);
    EXPECT_TRUE(checked.error().is<VelmoraError::Message>());
  }
  EXPECT_TRUE(validate(completed()));
  IdeProjectBuildScriptResult upper = completed();
  // The project root is matched without regard to letter case.
  upper.requested_project_root = "/WORK/PC";
  EXPECT_TRUE(validate(upper));
  IdeProjectBuildScriptResult make = completed();
  make.before_launch_task_id = "Make";
  // The task id must agree on both sides. The same result was refused above when no task was
  // expected.
  EXPECT_TRUE(validate(make, "Make"));
  IdeProjectBuildScriptResult zero = completed();
  zero.requested_build_process_heap_mib = 0;
  zero.applied_build_process_heap_mib.reset();
  // The requested heap of 0 matches the result, so the identity check passes and the memory check
  // is the one that refuses.
  EXPECT_EQ(validate(zero, std::nullopt, false, 0, 4096).error().text(),
            "IntelliJ native Build Project returned an invalid build-memory proof");
  // Here the result is unchanged and the ceiling drops to 1024, below the 2048 MiB that were
  // requested and applied.
  EXPECT_FALSE(validate(completed(), std::nullopt, false, 2048, 1024));

  IdeProjectBuildScriptResult unsettled = completed();
  unsettled.completed = false;
  // This error code leads to an error type of its own, so callers can tell an unsettled
  // cancellation from the plain message errors above.
  unsettled.error_code = "build_cancellation_unsettled";
  EXPECT_TRUE(validate(unsettled).error().is<VelmoraError::BuildCancellationFailed>());
  IdeProjectBuildScriptResult settled = completed();
  settled.success = false;
  settled.aborted = true;
  settled.cancellation_settled = true;
  // A settled cancellation may lack the applied heap and the file refresh, both of which are
  // demanded of a build that ran to its end.
  settled.applied_build_process_heap_mib.reset();
  settled.project_files_refreshed = false;
  EXPECT_TRUE(validate(settled, std::nullopt, true));
  IdeProjectBuildScriptResult errors = completed();
  // Compiler errors with success unset are consistent flags. Validation passes because it judges
  // whether the result can be believed, not whether the build succeeded.
  errors.success = false;
  errors.has_errors = true;
  EXPECT_TRUE(validate(errors));
}

TEST(NativeBuildResult, ReportsDiagnosticsOfAFailedBuildBounded) {
  IdeProjectBuildScriptResult r = completed();
  r.success = false;
  r.has_errors = true;
  r.message = "IntelliJ Build Project completed with compiler errors";
  // Without diagnostics the message says so, so the user is not left with a bare failure.
  EXPECT_EQ(native_build_result_message(r),
            "IntelliJ Build Project completed with compiler errors\nIntelliJ supplied no exact-request compiler "
            "diagnostics.");
  r.compiler_diagnostics = {{"a", "/src/A.java", 0, std::nullopt, "(0, 0)", false},
                            {"b", "/src/B.java", 12, std::nullopt, std::nullopt, false},
                            {"c", std::nullopt, 12, 5, std::nullopt, true}};
  EXPECT_EQ(native_build_result_message(r),
            "IntelliJ Build Project completed with compiler errors\n/src/A.java(0, 0): a\n/src/B.java:12: b\n:12:5: c "
            "[truncated]");
  NativeCompilerDiagnostic x;
  x.message = "x";
  // Of 1100 diagnostics 1024 are shown. The 76 left over and the 4 already omitted by the IDE add
  // up to the 80 reported.
  r.compiler_diagnostics.assign(1100, x);
  r.compiler_diagnostics_omitted = 4;
  const std::string shown = native_build_result_message(r);
  // Each shown diagnostic starts a new line, and the omission note adds one more.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1024 + 1);
  EXPECT_TRUE(shown.ends_with("\n80 additional compiler diagnostics omitted.")) << shown.substr(shown.size() - 60);
  // The capture error comes last, after the omission note.
  r.compiler_diagnostics_capture_error = "bus gone";
  EXPECT_TRUE(native_build_result_message(r).ends_with("\nCompiler diagnostic capture: bus gone"));
  // A successful build shows its message alone, even though the diagnostics are still set.
  r.success = true;
  EXPECT_EQ(native_build_result_message(r), r.message);
}

}  // namespace
}  // namespace velmora::ide_runtime
