/*
 * Checks that a reader fed through a pipe keeps only the end of a long stream and returns valid
 * UTF-8.
 */
#include "jps_records/tail_capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace velmora::headless_jps {
namespace {

TEST(TailCapture, KeepsTheLastBytesOfAStreamAndRepairsBrokenCharacters) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const TailCapture capture = spawn_tail_reader(platform::UniqueFd(pipe_ends[0]));
  std::string stream(5 * 1'048'576, 'x');
  stream += "\xc3";                                    // the stream ends inside a character
  // This byte becomes the first one kept. It and the final byte each turn into a three-byte
  // replacement character, so the text has limit - 2 + 6 = limit + 4 bytes.
  stream[stream.size() - kTailCaptureLimit] = '\xa9';  // and the trim leaves half of one at the start
  for (std::size_t done = 0; done < stream.size();) {
    const ssize_t n = ::write(pipe_ends[1], stream.data() + done, stream.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(pipe_ends[1]);
  std::string text;
  // The reader works concurrently, so the test polls for up to about a second.
  for (int i = 0; i < 200; ++i) {
    text = capture.text();
    if (text.ends_with("\xef\xbf\xbd") && text.size() == kTailCaptureLimit + 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(text == "\xef\xbf\xbd" + std::string(kTailCaptureLimit - 2, 'x') + "\xef\xbf\xbd") << text.size();
  EXPECT_EQ(TailCapture().text(), "");
}

}  // namespace
}  // namespace velmora::headless_jps
