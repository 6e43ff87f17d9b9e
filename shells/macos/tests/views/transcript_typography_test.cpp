// The transcript font and its measurer: monospaced, and usable from another thread.

#include <gtest/gtest.h>

#include <QApplication>
#include <thread>

#include "transcript_typography.hpp"

namespace velmora::mac {
namespace {

TEST(TranscriptTypography, MeasuresMonospacedTextOffTheGuiThread) {
  static int argc = 1;
  static char name[] = "mac_views_tests";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  const TranscriptTextMeasurer measurer;
  double zero = 0, ten = 0;
  std::thread worker([&] {
    zero = measurer.width("0");
    ten = measurer.width("0123456789");
  });
  worker.join();
  EXPECT_GT(zero, 0);
  EXPECT_NEAR(ten, 10 * zero, 0.5);
  EXPECT_NEAR(measurer.width("iiii"), measurer.width("MMMM"), 0.5);
}

}  // namespace
}  // namespace velmora::mac
