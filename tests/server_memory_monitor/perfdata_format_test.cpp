/*
 * Decodes synthetic HotSpot performance-data buffers and compares the result, a heap sample or the
 * refusal text, with what the input should give. Most cases start from the counter list that
 * jvm_heap_counters makes for a Java version and a collector, change one thing in the list or in
 * the writer, then build the bytes and decode them. Unchanged lists decode, so a refusal can be
 * put down to the change. The last test goes below decode, to the header, integer and string
 * helpers it can be checked against directly.
 */
#include "server_memory_monitor/perfdata_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/outcome_text.hpp"
#include "support/perfdata_writer.hpp"

namespace velmora::server_memory_monitor::perfdata_format {
namespace {

using testing::jvm_heap_counters;
using testing::perf_number;
using testing::perf_string;
using testing::PerfCounter;
using testing::PerfDataWriter;
using testing::PerfGc;
using testing::PerfHeap;

// Structural and content refusals carry this same text, so a failing case can't tell which rule
// refused it. A new case should therefore break one rule only.
constexpr const char* kRefused = "unsupported or inconsistent HotSpot performance data";

// Reduces a decode to one comparable string: "ok" on success, otherwise the error text. Tests that
// need the values call decode themselves.
std::string decoded(const PerfDataWriter& writer) { return testing::outcome_text(decode(writer.build())); }

PerfDataWriter writer_of(std::vector<PerfCounter> counters) {
  PerfDataWriter writer;
  writer.counters = std::move(counters);
  return writer;
}

// A name that matches nothing leaves the list unchanged, so a misspelt name would hand the decoder
// a complete, valid buffer.
void remove_counter(std::vector<PerfCounter>& counters, const std::string& name) {
  std::erase_if(counters, [&](const PerfCounter& c) { return c.name == name; });
}

TEST(PerfdataDecode, EveryLayoutRowDecodesInBothByteOrders) {
  struct Row {
    const char* version;
    PerfGc gc;
  };
  // Version 25 is paired with G1 alone here. Serial on 25 is decoded in JavaReleasesAndVmNames,
  // which checks acceptance but not the values.
  const Row rows[] = {{"11", PerfGc::serial},   {"11", PerfGc::parallel}, {"11", PerfGc::g1}, {"17", PerfGc::serial},
                      {"17", PerfGc::parallel}, {"17", PerfGc::g1},       {"25", PerfGc::g1}};
  for (const Row& row : rows) {
    for (const bool little : {true, false}) {
      PerfDataWriter writer = writer_of(jvm_heap_counters(row.version, row.gc));
      writer.little_endian = little;
      auto sample = decode(writer.build());
      ASSERT_TRUE(sample) << row.version << " " << static_cast<int>(row.gc) << " " << sample.error().text();
      // These figures come from the writer's default heap and hold for each row. The totals are
      // sums of the parts: 8 + 1 + 20 = 29 MiB used and 32 + 8 + 64 = 104 MiB committed. The GC
      // time also suits each row, as 3.5 ms rounds up to 4 and G1's 4.0 ms is already whole.
      EXPECT_EQ(sample->eden_used_bytes, 8U << 20);
      EXPECT_EQ(sample->eden_committed_bytes, 32U << 20);
      EXPECT_EQ(sample->survivor_used_bytes, 1U << 20);
      EXPECT_EQ(sample->survivor_committed_bytes, 8U << 20);
      EXPECT_EQ(sample->old_used_bytes, 20U << 20);
      EXPECT_EQ(sample->old_committed_bytes, 64U << 20);
      EXPECT_EQ(sample->heap_used_bytes, 29U << 20);
      EXPECT_EQ(sample->heap_committed_bytes, 104U << 20);
      EXPECT_EQ(sample->young_gc_count, 7U);
      EXPECT_EQ(sample->full_gc_count, 2U);
      // Ticks of 1 GHz: 1.5 ms + 2 ms (+ 0.5 ms for G1's third collector), rounded up.
      EXPECT_EQ(sample->gc_time_ms, 4U);
    }
  }
}

TEST(PerfdataDecode, JavaReleasesAndVmNames) {
  // Releases are matched as a set, not a range: 12 and 16 lie between accepted ones and are still
  // refused. The match is on exact text, so a leading zero or a minor version fails too.
  const std::pair<const char*, bool> versions[] = {{"11", true},   {"17", true},    {"21", true},
                                                   {"25", true},   {"12", false},   {"16", false},
                                                   {"017", false}, {"17.0", false}, {"1.8", false}};
  for (const auto& [version, accepted] : versions) {
    EXPECT_EQ(decoded(writer_of(jvm_heap_counters(version, PerfGc::serial))), accepted ? "ok" : kRefused) << version;
  }
  auto counters = jvm_heap_counters("17", PerfGc::serial);
  // Entries are addressed by position: jvm_heap_counters must keep the version at index 0 and the
  // VM name at index 1, or these edits would hit other counters.
  counters[1].text = "Java HotSpot(TM) 64-Bit Server VM";
  EXPECT_EQ(decoded(writer_of(counters)), "ok");
  counters[1].text = "OpenJ9";
  EXPECT_EQ(decoded(writer_of(counters)), kRefused);
  // The collector names must be those of the buffer's own version.
  counters = jvm_heap_counters("17", PerfGc::serial);
  counters[0].text = "11";
  EXPECT_EQ(decoded(writer_of(counters)), kRefused);
}

TEST(PerfdataDecode, G1CapacitiesAreWholeMebibytes) {
  PerfHeap heap;
  heap.eden_capacity = (25 << 20) + 8;
  heap.s0_capacity = 8;
  // The default survivor use of 1 MiB would not fit a capacity of 8 bytes, and use above capacity
  // is a reason for refusal, so it has to drop with the capacity.
  heap.s0_used = 0;
  heap.s1_capacity = 8;
  heap.old_capacity = (39 << 20) + 8;
  auto sample = decode(writer_of(jvm_heap_counters("17", PerfGc::g1, heap)).build());
  ASSERT_TRUE(sample) << sample.error().text();
  // Each G1 part loses its odd 8 bytes: 25 MiB + 39 MiB = 64 MiB, and the two survivor spaces of 8
  // bytes count as nothing.
  EXPECT_EQ(sample->heap_committed_bytes, 64U << 20);
  EXPECT_EQ(sample->survivor_committed_bytes, 0U);
  // Serial capacities are taken as they are.
  heap.s0_capacity = (4 << 20) + 8;
  heap.s0_used = 1 << 20;
  sample = decode(writer_of(jvm_heap_counters("17", PerfGc::serial, heap)).build());
  ASSERT_TRUE(sample);
  // The sum of both survivor spaces: 4 MiB + 8 from the first and 8 from the second.
  EXPECT_EQ(sample->survivor_committed_bytes, (4U << 20) + 16);
}

TEST(PerfdataDecode, StructuralRulesOfTheBufferAndItsEntries) {
  const auto base = jvm_heap_counters("17", PerfGc::parallel);
  PerfDataWriter shorter = writer_of(base);
  // Offsets of -4 and 4 are both refused, so the used size has to agree exactly and is not just an
  // upper or lower bound.
  shorter.extra_used = -4;
  EXPECT_EQ(decoded(shorter), kRefused);
  PerfDataWriter longer = writer_of(base);
  longer.extra_used = 4;
  EXPECT_EQ(decoded(longer), kRefused);
  PerfDataWriter none = writer_of(base);
  none.count_override = 0;
  EXPECT_EQ(decoded(none), kRefused);
  PerfDataWriter misaligned = writer_of(base);
  misaligned.misalign_numbers = true;
  EXPECT_EQ(decoded(misaligned), kRefused);
  PerfDataWriter inaccessible = writer_of(base);
  inaccessible.accessible = 0;
  EXPECT_EQ(decoded(inaccessible), kRefused);

  // Despite its name this is the intact buffer; the altered copy is `broken`.
  std::string no_nul = writer_of(base).build();
  // The first entry's name field runs from byte 52 to its data: overwrite its NUL.
  const std::size_t nul = no_nul.find('\0', 52);
  std::string broken = no_nul;
  // std::fill stops before its end iterator, hence the + 1 that takes in the NUL itself. The
  // buffer keeps its length, so the sizes recorded in it still agree.
  std::fill(broken.begin() + 52, broken.begin() + static_cast<std::ptrdiff_t>(nul) + 1, 'x');
  EXPECT_EQ(testing::outcome_text(decode(broken)), kRefused);

  auto non_ascii = base;
  // The last two bytes are well-formed UTF-8, so what fails is the ASCII rule for names and not a
  // broken encoding.
  non_ascii.push_back(perf_number("sun.caf\xC3\xA9", 1, 1, 1));
  EXPECT_EQ(decoded(writer_of(non_ascii)), kRefused);
  auto duplicate = base;
  // The repeated entry is identical to the first, value included, and is still refused: a name may
  // occur once.
  duplicate.push_back(duplicate.back());
  EXPECT_EQ(decoded(writer_of(duplicate)), kRefused);
}

TEST(PerfdataDecode, EntryCountBounds) {
  // Naming each filler after the current list size keeps the names distinct; a repeat would be
  // refused as a duplicate and hide the count limit. The loop stops at exactly 16384 entries, the
  // largest accepted count, and one more is refused.
  auto counters = jvm_heap_counters("17", PerfGc::serial);
  while (counters.size() < 16384) counters.push_back(perf_number("x." + std::to_string(counters.size()), 1, 1, 1));
  EXPECT_EQ(decoded(writer_of(counters)), "ok");
  counters.push_back(perf_number("x.last", 1, 1, 1));
  EXPECT_EQ(decoded(writer_of(counters)), kRefused);
}

TEST(PerfdataDecode, CountersOutsideTheLayoutAreRefused) {
  // Takes the list by value, so `serial` stays intact from one call to the next.
  const auto with = [](std::vector<PerfCounter> counters, PerfCounter extra) {
    counters.push_back(std::move(extra));
    return decoded(writer_of(std::move(counters)));
  };
  auto g1 = jvm_heap_counters("17", PerfGc::g1);
  // The opposite fault to the ones below: a counter that the G1 layout needs is absent.
  remove_counter(g1, "sun.gc.collector.2.name");
  EXPECT_EQ(decoded(writer_of(g1)), kRefused);
  const auto serial = jvm_heap_counters("11", PerfGc::serial);
  // Serial on 11 has no collector 2, no generation 2, no second space in the old generation and no
  // fourth in the young one, so a counter naming one of them contradicts the layout. Names that
  // claim no such part, like maxCapacity or the policy counter, are ignored.
  EXPECT_EQ(with(serial, perf_number("sun.gc.collector.2.time", 0, 3, 2)), kRefused);
  EXPECT_EQ(with(serial, perf_string("sun.gc.generation.2.name", "perm")), kRefused);
  EXPECT_EQ(with(serial, perf_number("sun.gc.generation.1.space.1.used", 0, 2, 3)), kRefused);
  EXPECT_EQ(with(serial, perf_number("sun.gc.generation.0.space.3.used", 0, 2, 3)), kRefused);
  EXPECT_EQ(with(serial, perf_number("sun.gc.generation.0.maxCapacity", 0, 2, 3)), "ok");
  EXPECT_EQ(with(serial, perf_number("sun.gc.policy.x", 0, 2, 3)), "ok");
  // A counter read with other units or variability, or negative, is refused.
  auto units = serial;
  for (auto& c : units) {
    if (c.name == "sun.gc.collector.0.invocations") c.variability = 3;
  }
  EXPECT_EQ(decoded(writer_of(units)), kRefused);
  PerfHeap negative;
  negative.full_count = -1;
  EXPECT_EQ(decoded(writer_of(jvm_heap_counters("11", PerfGc::serial, negative))), kRefused);
}

TEST(PerfdataDecode, SpacesAndCollectorTime) {
  PerfHeap heap;
  // A completely full space is valid; one byte more is not.
  heap.old_used = heap.old_capacity;
  EXPECT_EQ(decoded(writer_of(jvm_heap_counters("17", PerfGc::serial, heap))), "ok");
  heap.old_used = heap.old_capacity + 1;
  EXPECT_EQ(decoded(writer_of(jvm_heap_counters("17", PerfGc::serial, heap))), kRefused);

  PerfHeap ticks;
  // At 1 GHz one tick is a nanosecond, which still rounds up to 1 ms, while zero ticks stay 0. Any
  // collection time at all is therefore visible in the result.
  ticks.ticks[0] = 1;
  ticks.ticks[1] = 0;
  EXPECT_EQ(decode(writer_of(jvm_heap_counters("17", PerfGc::serial, ticks)).build())->gc_time_ms, 1U);
  ticks.ticks[0] = 0;
  EXPECT_EQ(decode(writer_of(jvm_heap_counters("17", PerfGc::serial, ticks)).build())->gc_time_ms, 0U);
  // The ticks are still zero here, so a zero frequency is refused even when there is nothing to
  // divide.
  ticks.frequency = 0;
  EXPECT_EQ(decoded(writer_of(jvm_heap_counters("17", PerfGc::serial, ticks))), kRefused);
  // Sums far beyond 64 bits before the division.
  PerfHeap huge;
  // The two sum to 2^64 - 2, which just fits 64 bits unsigned, but turning them into milliseconds
  // multiplies by 1000 before dividing by 1,000,000. The exact quotient is
  // 18,446,744,073,709,551.614, rounded up to end in 552.
  huge.ticks[0] = huge.ticks[1] = INT64_MAX;
  huge.frequency = 1'000'000;
  EXPECT_EQ(decode(writer_of(jvm_heap_counters("17", PerfGc::serial, huge)).build())->gc_time_ms,
            18'446'744'073'709'552U);
  PerfHeap empty;
  empty.eden_used = empty.s0_used = empty.old_used = 0;
  // Zero use fits zero capacity, so the used-against-capacity rule is met; the refusal is for a
  // heap with no capacity.
  empty.eden_capacity = empty.s0_capacity = empty.s1_capacity = empty.old_capacity = 0;
  EXPECT_EQ(decoded(writer_of(jvm_heap_counters("17", PerfGc::serial, empty))), kRefused);
}

TEST(PerfdataHeader, ParsesTheSizeTheCallerHolds) {
  const std::string buffer = writer_of(jvm_heap_counters("17", PerfGc::serial)).build();
  // The second argument is the file size, given apart from the 32 header bytes. It is refused
  // below 32, above 16 MiB (16,777,216), or when it is too small for the data the header
  // describes, here by one byte.
  EXPECT_TRUE(Header::parse(buffer.substr(0, 32), 32768));
  EXPECT_EQ(testing::outcome_text(Header::parse(buffer.substr(0, 32), 31)), kRefused);
  EXPECT_EQ(testing::outcome_text(Header::parse(buffer.substr(0, 32), 16'777'217)), kRefused);
  EXPECT_EQ(testing::outcome_text(Header::parse(buffer.substr(0, 31), 32768)), kRefused);
  EXPECT_EQ(testing::outcome_text(Header::parse(buffer.substr(0, 32), buffer.size() - 1)), kRefused);
  // Big-endian: 1 * 256 + 2 = 258. In the little-endian case the 0x80 is the top byte, which makes
  // the number negative, and negatives are refused.
  EXPECT_EQ(Endian::int_value(false, {0, 0, 1, 2}).value(), 258U);
  EXPECT_EQ(testing::outcome_text(Endian::int_value(true, {0, 0, 0, 0x80})), kRefused);
  // The explicit length 5 keeps the embedded NUL in the view. Text ends at the first NUL, and text
  // without one is an error, not taken whole.
  EXPECT_EQ(c_string(std::string_view("ab\0cd", 5)).value(), "ab");
  EXPECT_EQ(testing::outcome_text(c_string("ab")), kRefused);
}

}  // namespace
}  // namespace velmora::server_memory_monitor::perfdata_format
