#pragma once
// A writer of HotSpot performance-data buffers (format 2.0) for tests: any counters in either
// byte order, with the heap counters of the Serial, Parallel and G1 layouts of JDK 11 and of
// JDK 17 and later ready-made. Knobs break single rules of the format on purpose.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::testing {

struct PerfCounter {
  std::string name;
  bool is_string = false;
  std::string text;         // a string counter's value (written with its NUL)
  std::int64_t number = 0;  // a number counter's value
  std::uint8_t units = 1;
  std::uint8_t variability = 1;
};

inline PerfCounter perf_string(std::string name, std::string text) {
  return {std::move(name), true, std::move(text), 0, 5, 1};
}
inline PerfCounter perf_number(std::string name, std::int64_t value, std::uint8_t units, std::uint8_t variability) {
  return {std::move(name), false, {}, value, units, variability};
}

enum class PerfGc { serial, parallel, g1 };

struct PerfHeap {
  std::int64_t eden_used = 8 << 20, eden_capacity = 32 << 20;
  std::int64_t s0_used = 1 << 20, s0_capacity = 4 << 20;
  std::int64_t s1_used = 0, s1_capacity = 4 << 20;
  std::int64_t old_used = 20 << 20, old_capacity = 64 << 20;
  std::int64_t young_count = 7, full_count = 2;
  std::int64_t ticks[3] = {1'500'000, 2'000'000, 500'000};
  std::int64_t frequency = 1'000'000'000;
};

// The counters a JVM of `version` ("11", "17", "25", ...) with collector `gc` publishes about
// its heap, in name order of no importance.
inline std::vector<PerfCounter> jvm_heap_counters(const std::string& version, PerfGc gc, const PerfHeap& heap = {}) {
  const bool jdk11 = version == "11";
  std::string young, full, third, young_generation = "new", old_space = "old";
  switch (gc) {
    case PerfGc::serial:
      young = jdk11 ? "Copy" : "Serial young collection pauses";
      full = jdk11 ? "MSC" : "Serial full collection pauses";
      break;
    case PerfGc::parallel:
      young = jdk11 ? "PSScavenge" : "Parallel young collection pauses";
      full = jdk11 ? "PSParallelCompact" : "Parallel full collection pauses";
      break;
    case PerfGc::g1:
      young = jdk11 ? "G1 incremental collections" : "G1 young collection pauses";
      full = jdk11 ? "G1 stop-the-world full collections" : "G1 full collection pauses";
      third = jdk11 ? "G1 stop-the-world phases" : "G1 concurrent cycle pauses";
      young_generation = "young";
      old_space = "space";
      break;
  }
  std::vector<PerfCounter> c = {
      perf_string("java.property.java.vm.specification.version", version),
      perf_string("java.property.java.vm.name", "OpenJDK 64-Bit Server VM"),
      perf_number("sun.gc.generation.0.spaces", 3, 1, 1),
      perf_number("sun.gc.generation.1.spaces", 1, 1, 1),
      perf_string("sun.gc.generation.0.name", young_generation),
      perf_string("sun.gc.generation.1.name", "old"),
      perf_string("sun.gc.generation.0.space.0.name", "eden"),
      perf_string("sun.gc.generation.0.space.1.name", "s0"),
      perf_string("sun.gc.generation.0.space.2.name", "s1"),
      perf_string("sun.gc.generation.1.space.0.name", old_space),
      perf_number("sun.gc.generation.0.space.0.used", heap.eden_used, 2, 3),
      perf_number("sun.gc.generation.0.space.0.capacity", heap.eden_capacity, 2, 3),
      perf_number("sun.gc.generation.0.space.1.used", heap.s0_used, 2, 3),
      perf_number("sun.gc.generation.0.space.1.capacity", heap.s0_capacity, 2, 3),
      perf_number("sun.gc.generation.0.space.2.used", heap.s1_used, 2, 3),
      perf_number("sun.gc.generation.0.space.2.capacity", heap.s1_capacity, 2, 3),
      perf_number("sun.gc.generation.1.space.0.used", heap.old_used, 2, 3),
      perf_number("sun.gc.generation.1.space.0.capacity", heap.old_capacity, 2, 3),
      perf_number("sun.gc.generation.0.capacity", heap.eden_capacity + heap.s0_capacity + heap.s1_capacity, 2, 3),
      perf_number("sun.os.hrt.frequency", heap.frequency, 6, 1),
      perf_string("sun.gc.collector.0.name", young),
      perf_string("sun.gc.collector.1.name", full),
      perf_number("sun.gc.collector.0.time", heap.ticks[0], 3, 2),
      perf_number("sun.gc.collector.1.time", heap.ticks[1], 3, 2),
      perf_number("sun.gc.collector.0.invocations", heap.young_count, 4, 2),
      perf_number("sun.gc.collector.1.invocations", heap.full_count, 4, 2),
      perf_string("sun.rt.javaCommand", "com.example.Main"),
  };
  if (!third.empty()) {
    c.push_back(perf_string("sun.gc.collector.2.name", third));
    c.push_back(perf_number("sun.gc.collector.2.time", heap.ticks[2], 3, 2));
    c.push_back(perf_number("sun.gc.collector.2.invocations", 0, 4, 2));
  }
  return c;
}

struct PerfDataWriter {
  std::vector<PerfCounter> counters;
  bool little_endian = true;
  std::uint8_t accessible = 1;
  bool misalign_numbers = false;     // put 'J' data 4 bytes off an 8-byte boundary
  std::int32_t extra_used = 0;       // added to `used` after the entries
  std::int32_t count_override = -1;  // the header's entry count, when not -1
  std::size_t file_size = 0;         // pad the buffer with zeros to this size (0: no padding)

  std::string build() const {
    std::string entries;
    const std::size_t entry_start = 32;
    for (const PerfCounter& counter : counters) {
      const std::size_t at = entry_start + entries.size();
      std::string name = counter.name;
      name.push_back('\0');
      std::size_t data_offset = 20 + name.size();
      std::string data;
      if (counter.is_string) {
        data = counter.text;
        data.push_back('\0');
      } else {
        std::size_t misalign = misalign_numbers ? 4 : 0;
        while ((at + data_offset) % 8 != misalign) ++data_offset;
        data.resize(8);
        for (int i = 0; i < 8; ++i) {
          const auto byte = static_cast<char>((static_cast<std::uint64_t>(counter.number) >> (8 * i)) & 0xFF);
          data[static_cast<std::size_t>(little_endian ? i : 7 - i)] = byte;
        }
      }
      std::size_t length = data_offset + data.size();
      while (length % 4 != 0) ++length;
      std::string entry(length, '\0');
      put32(entry, 0, static_cast<std::int32_t>(length));
      put32(entry, 4, 20);
      put32(entry, 8, counter.is_string ? static_cast<std::int32_t>(data.size()) : 0);
      entry[12] = counter.is_string ? 'B' : 'J';
      entry[13] = 0;
      entry[14] = static_cast<char>(counter.units);
      entry[15] = static_cast<char>(counter.variability);
      put32(entry, 16, static_cast<std::int32_t>(data_offset));
      std::memcpy(entry.data() + 20, name.data(), name.size());
      std::memcpy(entry.data() + data_offset, data.data(), data.size());
      entries += entry;
    }
    std::string buffer(32, '\0');
    buffer[0] = static_cast<char>(0xCA);
    buffer[1] = static_cast<char>(0xFE);
    buffer[2] = static_cast<char>(0xC0);
    buffer[3] = static_cast<char>(0xC0);
    buffer[4] = little_endian ? 1 : 0;
    buffer[5] = 2;
    buffer[6] = 0;
    buffer[7] = static_cast<char>(accessible);
    const auto used = static_cast<std::int32_t>(32 + entries.size()) + extra_used;
    put32(buffer, 8, used);
    put32(buffer, 12, 0);
    buffer[little_endian ? 16 : 23] = 1;  // a modification time stamp
    put32(buffer, 24, 32);
    put32(buffer, 28, count_override >= 0 ? count_override : static_cast<std::int32_t>(counters.size()));
    buffer += entries;
    if (extra_used > 0) buffer.resize(buffer.size() + static_cast<std::size_t>(extra_used), '\0');
    if (buffer.size() < file_size) buffer.resize(file_size, '\0');
    return buffer;
  }

  void put32(std::string& out, std::size_t at, std::int32_t value) const {
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFF);
      out[at + static_cast<std::size_t>(little_endian ? i : 3 - i)] = byte;
    }
  }
};

}  // namespace velmora::testing
