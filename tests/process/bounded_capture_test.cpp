#include "process/bounded_capture.hpp"

#include <limits>

namespace velmora::process {
namespace {

const std::string euro = "\xe2\x82\xac";  // 3 bytes
const std::string fffd = "\xef\xbf\xbd";  // U+FFFD

TEST(RetainRollingTail, KeepsTheLastBytes) {
  ByteRing ring;
  retain_rolling_tail(ring, "abc", 5);
  retain_rolling_tail(ring, "de", 5);
  EXPECT_EQ(ring.contiguous(), "abcde");
  retain_rolling_tail(ring, "fg", 5);
  EXPECT_EQ(ring.contiguous(), "cdefg");
  retain_rolling_tail(ring, "0123456", 5);
  EXPECT_EQ(ring.contiguous(), "23456");
  retain_rolling_tail(ring, "", 5);
  retain_rolling_tail(ring, "zz", 0);
  EXPECT_EQ(ring.contiguous(), "23456");
  // Many small chunks wrap the ring around its storage.
  ByteRing wrap;
  std::string all;
  for (int i = 0; i < 1000; ++i) {
    const std::string chunk(static_cast<std::size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
    all += chunk;
    retain_rolling_tail(wrap, chunk, 37);
  }
  EXPECT_EQ(wrap.contiguous(), all.substr(all.size() - 37));
  EXPECT_LE(wrap.capacity(), 37u);  // storage never outgrows the bound
}

TEST(LossyPrefixSuffix, NeverSplitACharacter) {
  struct Case {
    std::string bytes;
    std::size_t budget;
    std::string prefix;
    std::string suffix;
  };
  const Case cases[] = {
      {"abc", 5, "abc", "abc"},
      {"a" + euro + "b", 3, "a", "b"},
      {"a" + euro + "b", 4, "a" + euro, euro + "b"},
      {euro + euro, 5, euro, euro},
      {euro, 2, "", ""},
      {"ab\xff", 3, "ab", fffd},  // the replacement counts with its 3 bytes
      {"ab\xff", 5, "ab" + fffd, "ab" + fffd},
      {"abc", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_prefix(c.bytes, c.budget), c.prefix) << c.bytes << " / " << c.budget;
    EXPECT_EQ(lossy_suffix(c.bytes, c.budget), c.suffix) << c.bytes << " / " << c.budget;
  }
}

TEST(RenderBoundedHeadAndTail, MarkerAndBudgets) {
  EXPECT_EQ(middle_output_marker.size(), 36u);
  // limit 46: 10 bytes left, head 5, tail 5.
  EXPECT_EQ(render_bounded_head_and_tail("0123456789", "abcdefghij", 46),
            "01234\n[middle output omitted by Velmora]\nfghij");
  // limit 47: head 5, tail 6.
  EXPECT_EQ(render_bounded_head_and_tail("0123456789", "abcdefghij", 47),
            "01234\n[middle output omitted by Velmora]\nefghij");
  // Multi-byte characters straddling the cuts are left out whole.
  EXPECT_EQ(render_bounded_head_and_tail("abcd" + euro, euro + "wxyz", 46),
            "abcd\n[middle output omitted by Velmora]\nwxyz");
  // Budgets that can't hold the marker give the start of its short form.
  EXPECT_EQ(render_bounded_head_and_tail("a", "b", 36), "middle output omitted by Velmora");
  EXPECT_EQ(render_bounded_head_and_tail("a", "b", 6), "middle");
  EXPECT_EQ(render_bounded_head_and_tail("a", "b", 1), "m");
  EXPECT_EQ(render_bounded_head_and_tail("a", "b", 0), "");
}

TEST(RenderBoundedOutput, WholeWhenNothingDroppedAndItFits) {
  EXPECT_EQ(render_bounded_output("hello ", "world", 11, 11), "hello world");
  // Invalid bytes grow on decoding: cut with the marker although nothing was dropped.
  const std::string invalid(40, '\xff');
  const std::string rendered = render_bounded_output(invalid.substr(0, 20), invalid.substr(20), 40, 50);
  EXPECT_LE(rendered.size(), 50u);
  // (50 - 36) / 2 = 7 bytes each side: two replacement characters.
  EXPECT_EQ(rendered, fffd + fffd + std::string(middle_output_marker) + fffd + fffd);
  // Dropped bytes always bring the marker.
  EXPECT_EQ(render_bounded_output("ab", "yz", 5, 40), "ab\n[middle output omitted by Velmora]\nyz");
}

std::string render_stream(std::size_t limit, const std::vector<std::string>& chunks) {
  BoundedOutputCapture capture(limit);
  for (const auto& c : chunks) capture.retain(c);
  return capture.render();
}

TEST(BoundedOutputCapture, ExactlyTheLimitRendersWhole) {
  const std::string text(100, 'x');
  EXPECT_EQ(render_stream(100, {text.substr(0, 30), text.substr(30)}), text);
  const std::string one_more = render_stream(100, {text, "y"});
  EXPECT_LE(one_more.size(), 100u);
  EXPECT_NE(one_more.find(middle_output_marker), std::string::npos);
  EXPECT_TRUE(one_more.ends_with("y"));
}

TEST(BoundedOutputCapture, HeadAndTailSplitAndCounting) {
  BoundedOutputCapture capture(10);
  capture.retain("abc");
  capture.retain("defghijklmnop");
  EXPECT_EQ(capture.head, "abcde");
  EXPECT_EQ(capture.tail.contiguous(), "lmnop");
  EXPECT_EQ(capture.total_bytes, 16u);
  // limit 10 can't hold the marker.
  EXPECT_EQ(capture.render(), "middle out");

  BoundedOutputCapture zero(0);
  zero.retain("abc");
  EXPECT_EQ(zero.total_bytes, 3u);
  EXPECT_TRUE(zero.head.empty());
  EXPECT_TRUE(zero.tail.empty());
  EXPECT_EQ(zero.render(), "");

  BoundedOutputCapture one(1);
  one.retain("abc");
  EXPECT_TRUE(one.head.empty());
  EXPECT_EQ(one.tail.contiguous(), "c");
  EXPECT_EQ(one.render(), "m");

  BoundedOutputCapture saturating(4);
  saturating.total_bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  saturating.retain("abc");
  EXPECT_EQ(saturating.total_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(BoundedOutputCapture, LongStreamWithMultiByteCharactersAtTheEdges) {
  // 1000 euro signs (3000 bytes) into a 100-byte budget: head 50 bytes, tail 50 bytes.
  std::vector<std::string> chunks;
  for (int i = 0; i < 1000; ++i) chunks.push_back(euro);
  const std::string out = render_stream(100, chunks);
  // (100 - 36) / 2 = 32 bytes of head -> 10 characters; 32 of tail -> 10 characters.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += euro;
  EXPECT_EQ(out, ten + std::string(middle_output_marker) + ten);
}

TEST(BoundedOutputCapture, RenderWithNote) {
  BoundedOutputCapture capture(60);
  capture.retain("hello");
  EXPECT_EQ(capture.render("\n[note]\n"), "hello\n[note]\n");
  EXPECT_EQ(capture.render(), "hello");  // unchanged by rendering
  // A note at least as long as the limit leaves only its end.
  std::string note(70, 'n');
  note += "END";
  const std::string rendered = capture.render(note);
  EXPECT_EQ(rendered.size(), 60u);
  EXPECT_TRUE(rendered.ends_with("END"));
  // The note takes its share of the budget.
  BoundedOutputCapture full(50);
  full.retain(std::string(200, 'a'));
  const std::string with_note = full.render("[n]");
  EXPECT_LE(with_note.size(), 50u);
  EXPECT_TRUE(with_note.ends_with("a[n]"));
  EXPECT_NE(with_note.find(middle_output_marker), std::string::npos);
}

TEST(CombineStreams, StderrFirst) {
  EXPECT_EQ(combine_streams("a", "b"), "b\na");
  EXPECT_EQ(combine_streams("a", ""), "a");
  EXPECT_EQ(combine_streams("", "b"), "b");
  EXPECT_EQ(combine_streams("", ""), "");
}

}  // namespace
}  // namespace velmora::process
