/*
 * Takes one build receipt through its life on disk: missing, recorded, replaced by a second
 * record, invalidated. All steps share one project root and one captured identity, and each
 * expectation rests on what the step before left on disk, so their order matters. The last step
 * changes the project itself and shows that the identity goes stale apart from any receipt.
 */
#include "ravuz_build_authority/receipt.hpp"

#include <gtest/gtest.h>

#include "project/zedorizid_project.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ravuz_build_authority {
namespace {

namespace fs = std::filesystem;

TEST(RavuzBuildReceipt, RecordReadRevalidateAndInvalidate) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  const auto application =
      project::ZedorizidProject(root).find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_TRUE(application) << application.error().text();
  const auto identity = BuildAuthorityIdentity::capture(root, *application, testing::host_jdk_home());
  ASSERT_TRUE(identity) << identity.error().text();

  EXPECT_EQ(read(*identity).error().text(),
            "RAvuz Build authority is unavailable: Build authority receipt is missing; run Velmora Build again");
  ASSERT_TRUE(record(*identity, BuildProducer::Gradle));
  // The directory must be open to its owner alone: a single group or other bit makes the
  // comparison fail.
  EXPECT_EQ(fs::status(root / ".idea/settings/system/velmora").permissions() & fs::perms::all, fs::perms::owner_all);
  const auto receipt = read(*identity);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->producer, BuildProducer::Gradle);
  EXPECT_TRUE(receipt->revalidate());

  ASSERT_TRUE(record(*identity, BuildProducer::Jps));
  // The receipt object still stands for the Gradle record, so it fails although a valid Jps
  // receipt now lies in its place.
  EXPECT_EQ(receipt->revalidate().error().text(),
            "RAvuz Build authority is unavailable: Build authority receipt was replaced or invalidated; run Velmora "
            "Build again");
  EXPECT_EQ(read(*identity)->producer, BuildProducer::Jps);

  ASSERT_TRUE(invalidate(root));
  EXPECT_FALSE(fs::exists(root / ".idea/settings/system/velmora/ravuz-build-authority.json"));
  EXPECT_TRUE(invalidate(root)) << "invalidating an absent receipt is no error";

  // A changed module registry makes the identity stale.
  testing::write_file(root / ".idea/modules.xml", testing::read_file(root / ".idea/modules.xml") + " ");
  EXPECT_EQ(identity->revalidate_current().error().text(),
            "selected Application, module model or JDK changed since Build");
}

}  // namespace
}  // namespace velmora::ravuz_build_authority
