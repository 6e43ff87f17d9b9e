/*
 * Checks how a controller failure line is turned into readable text, and that the source built
 * into the program equals its resource file.
 */
#include "jps_records/controller_failure.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessJpsControllerFailure, FailureLinesDecodeOrAreRefused) {
  EXPECT_EQ(decode_controller_failure("VLJPS\tFAILURE\t" + text::base64url_encode(std::string_view("no session"))),
            "no session");
  // A line of another type gives an empty string, not the undecodable message.
  EXPECT_EQ(decode_controller_failure("VLJPS\tREADY\tx"), "");
  // Refused in turn for padding, for the standard alphabet, and for content that fails after a
  // well-formed encoding.
  for (const std::string bad : {"VLJPS\tFAILURE\tbm8=", "VLJPS\tFAILURE\t+/", "VLJPS\tFAILURE\t_w"}) {
    EXPECT_EQ(decode_controller_failure(bad), "JPS controller reported an undecodable failure") << bad;
  }
}

// The program itself is run by the controller program's tests.
TEST(HeadlessJpsControllerSource, TheEmbeddedSourceIsTheResourceByteForByte) {
  EXPECT_EQ(controller_source(),
            testing::read_file(velmora::testing::resource_dir() / "headless_jps/VelmoraJpsController.java"));
}

}  // namespace
}  // namespace velmora::headless_jps
