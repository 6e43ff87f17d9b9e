// Settling the reservation of a native Studio Build that was never forwarded, against the real
// registry under the test's home, with a child process standing for Studio.
#include <gtest/gtest.h>

#include "build_memory_admission/admission.hpp"
#include "build_memory_admission/records.hpp"
#include "native_build_forwarding/settlement.hpp"
#include "support/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace velmora::native_build_forwarding {
namespace {

namespace fs = std::filesystem;
namespace bma = build_memory_admission;

// A fixture with one live reservation. The constructor registers it under the child's pid and
// process instance and keeps the same values in `prepared`, from which a settlement has to find
// the record again.
struct ReservedBuild {
  testing::TempDir dir;
  // Held by pointer so that a test can end the process early with reset while the rest of the
  // fixture lives on.
  std::unique_ptr<testing::ReportingChild> studio = std::make_unique<testing::ReportingChild>(
      std::vector<std::string>{testing::helper_path("fake_process").string()}, std::vector<std::string>{});
  bma::BuildMemoryAdmission admission = bma::BuildMemoryAdmission::app_local(false).value();
  PreparedIntellijIncrementalBuild prepared;

  ReservedBuild() {
    prepared.project_root = fs::canonical(dir.path());
    prepared.ide_pid = static_cast<std::uint32_t>(studio->pid());
    // The instance id has to be taken while the child is running. Together with the pid it tells
    // this process from a later one that gets the same number.
    prepared.ide_process_instance =
        bma::current_exact_binding(*admission.identity(), prepared.ide_pid).value().process_instance_id;
    prepared.build_memory_profile_digest = std::string(64, 'a');
    prepared.build_process_heap_mib = 2048;
    prepared.capacity_enforcement = false;
    // The claim is consistent in itself: a 2048 MiB heap, the same as in `prepared`, plus 512
    // gives the predicted 2560 MiB, on a host of 65536 MiB.
    bma::WorkloadClaim claim;
    claim.host_total_mebibytes = 65536;
    claim.heap_mebibytes = 2048;
    claim.predicted_physical_claim_mebibytes = 2560;
    claim.predicted_windows_commit_claim_mebibytes = 2560;
    auto reservation = admission.acquire_or_reuse_for_supervisor_with_claim(
        claim, {prepared.ide_pid, prepared.ide_process_instance}, std::nullopt, prepared.project_root,
        prepared.build_memory_profile_digest, std::nullopt, false);
    // A fatal assertion returns from its function and cannot be used in a constructor, so a
    // failure is only recorded here and the test body goes on.
    EXPECT_TRUE(reservation) << reservation.error().text();
  }
  // Counts the records in the registry file itself, not through the admission object. It needs
  // HOME to be set and the file to exist, and it counts the records of other builds too, so an
  // earlier test must leave none behind.
  std::size_t records() const {
    const fs::path registry = fs::path(std::getenv("HOME")) /
                              "Library/Application Support/Velmora/build-memory-admission/reservations.v1.json";
    return bma::read_admission_state(testing::read_file(registry)).value().records.size();
  }
};

TEST(Settlement, AnUnforwardedBuildsErrorKeepsItsKindAndCarriesAFailedSettlement) {
  {
    SCOPED_TRACE("a settlement that succeeds returns the error unchanged");
    ReservedBuild build;
    ASSERT_EQ(build.records(), 1u);
    const VelmoraError error = settle_unforwarded_native_build_memory_error(
        build.admission, build.prepared, std::nullopt,
        VelmoraError::BuildCancelled{"Native Studio Build was cancelled before request forwarding"});
    EXPECT_TRUE(error.is<VelmoraError::BuildCancelled>());
    EXPECT_EQ(error.text(), "Native Studio Build was cancelled before request forwarding");
    EXPECT_EQ(build.records(), 0u);
  }
  // Studio quit after the reservation: its record can't be settled and stays for the registry's
  // reconciliation, and the Build's error says so.
  ReservedBuild build;
  build.studio.reset();
  // The direct call supplies the reason that each wrapped error must end with. It fails without
  // removing the record, so the loop below meets the same failure again.
  const Status direct = settle_native_build_reservation(build.admission, build.prepared, std::nullopt);
  ASSERT_FALSE(direct);
  const std::string settlement =
      "; the unforwarded native Build also could not settle its conservative memory reservation: " +
      direct.error().text();
  // The check is a plain function pointer, which works because the lambdas in the table capture
  // nothing.
  struct Case {
    VelmoraError error;
    std::string text;
    bool (*kind)(const VelmoraError&);
  };
  // The kinds are checked on the returned error, not on the one passed in. The refused connection
  // is expected to come back as a Message that carries the errno text and the suffix.
  const std::vector<Case> cases = {
      {VelmoraError::BuildCancelled{"Native Studio Build was cancelled before request forwarding"},
       "Native Studio Build was cancelled before request forwarding",
       [](const VelmoraError& e) { return e.is<VelmoraError::BuildCancelled>(); }},
      {VelmoraError::message("Native Studio Build foreground admission deadline expired before request forwarding"),
       "Native Studio Build foreground admission deadline expired before request forwarding",
       [](const VelmoraError& e) { return e.is<VelmoraError::Message>(); }},
      {VelmoraError::BuildCancellationFailed{"unproved"}, "unproved",
       [](const VelmoraError& e) { return e.is<VelmoraError::BuildCancellationFailed>(); }},
      {VelmoraError::io_errno(ECONNREFUSED), VelmoraError::io_errno(ECONNREFUSED).text(),
       [](const VelmoraError& e) { return e.is<VelmoraError::Message>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const VelmoraError error =
        settle_unforwarded_native_build_memory_error(build.admission, build.prepared, std::nullopt, c.error);
    EXPECT_TRUE(c.kind(error)) << error.text();
    EXPECT_EQ(error.text(), c.text + settlement);
  }
  // One direct and four wrapped settlements have failed by now, and none of them dropped or
  // doubled the record.
  EXPECT_EQ(build.records(), 1u);
}

}  // namespace
}  // namespace velmora::native_build_forwarding
