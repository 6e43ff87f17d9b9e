/*
 * Turns the raw bytes of a snapshot into heap and collection figures in stages, each relying on
 * the one before. decode has Header::parse check the fixed header, walks the entries through
 * read_entry and stores their views in Counters under their names. Those counters then identify
 * the VM and select one Layout, which fixes the collector and space names that must be present.
 * Last, the pool and collector counters are read, adjusted and summed. TRY passes the first
 * refusal straight up, so a partly filled sample is never returned.
 */
#include "server_memory_monitor/perfdata_format.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::server_memory_monitor::perfdata_format {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {0xCA, 0xFE, 0xC0, 0xC0};
// The fixed fields fill the first 20 bytes of an entry. Its name and data offsets count from the
// start of the entry, not of the buffer.
constexpr std::size_t kEntryFixedBytes = 20;
constexpr std::uint32_t kMaxNameField = 1024;
constexpr std::uint64_t kMebibyte = 1024 * 1024;

// Collector ticks times 1000 exceed 64 bits long before the summed time does.
__extension__ using Wide = unsigned __int128;

// The heap layout of one collector pair. G1 capacities are whole regions; the JDK 17 counters
// add the object alignment to each, so they are read rounded down to whole MiB.
struct Layout {
  std::string_view young_collector;
  std::string_view full_collector;
  std::string_view third_collector;  // empty for two collectors
  std::string_view young_generation;
  std::string_view old_space;
  // Both the upper bound for collector indexes in counter names and the number of time counters
  // that decode sums.
  unsigned collectors;
  bool whole_mebibyte_capacities;
};

constexpr std::array<Layout, 3> kJdk11Layouts = {{
    {"Copy", "MSC", "", "new", "old", 2, false},
    {"PSScavenge", "PSParallelCompact", "", "new", "old", 2, false},
    {"G1 incremental collections", "G1 stop-the-world full collections", "G1 stop-the-world phases", "young", "space",
     3, true},
}};

constexpr std::array<Layout, 3> kJdk17Layouts = {{
    {"Serial young collection pauses", "Serial full collection pauses", "", "new", "old", 2, false},
    {"Parallel young collection pauses", "Parallel full collection pauses", "", "new", "old", 2, false},
    {"G1 young collection pauses", "G1 full collection pauses", "G1 concurrent cycle pauses", "young", "space", 3,
     true},
}};

// Does no bounds check: the caller must have shown that four bytes exist at `at`. Header::parse
// does so with its minimum size, read_entry with its first comparison against `used`.
std::array<std::uint8_t, 4> raw4(std::string_view bytes, std::size_t at) {
  std::array<std::uint8_t, 4> raw{};
  std::memcpy(raw.data(), bytes.data() + at, 4);
  return raw;
}

// Builds the value from the most significant byte down, so the result does not depend on the
// host's byte order. Little-endian input is read from index 7 to 0, so 01 00 00 00 00 00 00 00
// gives 1. The view must hold at least eight bytes.
std::int64_t signed64(bool little, std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[little ? 7 - i : i]);
    value = (value << 8) | byte;
  }
  return static_cast<std::int64_t>(value);
}

Result<std::uint32_t> field(const Header& header, std::string_view bytes, std::size_t at) {
  return Endian::int_value(header.little_endian, raw4(bytes, at));
}

// The layout table of the VM's Java release: "11", or "17" and later.
const std::array<Layout, 3>* layouts_for(std::string_view version) {
  if (version == "11") return &kJdk11Layouts;
  const auto number = text::parse_decimal<std::uint32_t>(version);
  // The check on the first character refuses a leading zero: "17" and "21" select this table,
  // "017" does not.
  if (number && *number >= 17 && version.front() != '0') return &kJdk17Layouts;
  return nullptr;
}

// Whether every sun.gc.collector.* and sun.gc.generation.* name fits the layout.
bool name_fits_layout(std::string_view name, const Layout& layout) {
  constexpr std::string_view kCollector = "sun.gc.collector.";
  constexpr std::string_view kGeneration = "sun.gc.generation.";
  if (name.starts_with(kCollector)) {
    std::string_view rest = name.substr(kCollector.size());
    // Without a dot, find returns npos and the whole rest is taken as the index.
    // sun.gc.collector.2.time is refused for a layout of two collectors and fits one of three.
    const auto index = text::parse_decimal<std::uint64_t>(rest.substr(0, rest.find('.')));
    return index && *index < layout.collectors;
  }
  if (!name.starts_with(kGeneration)) return true;
  const std::string_view rest = name.substr(kGeneration.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view generation = rest.substr(0, dot);
  if (generation != "0" && generation != "1") return false;
  std::string_view tail = rest.substr(dot + 1);
  // Only per-space names are checked further. "spaces" lacks the dot, so
  // sun.gc.generation.0.spaces passes here.
  if (!tail.starts_with("space.")) return true;
  tail.remove_prefix(6);
  const std::size_t space_dot = tail.find('.');
  if (space_dot == std::string_view::npos) return false;
  const std::string_view space = tail.substr(0, space_dot);
  // Generation 0 has spaces 0 to 2 and generation 1 has space 0 alone, so
  // sun.gc.generation.1.space.1.used is refused.
  return space == "0" || (generation == "0" && (space == "1" || space == "2"));
}

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// One entry at `offset`: its name, or the refusal.
Result<std::pair<std::string_view, CounterEntry>> read_entry(const Header& header, std::string_view buffer,
                                                             std::uint32_t offset, std::uint32_t& length) {
  // Must come before the first field read, because raw4 checks nothing. The sum is made in 64 bits
  // so that it cannot wrap.
  if (static_cast<std::uint64_t>(offset) + kEntryFixedBytes > header.used) return invalid();
  length = TRY(field(header, buffer, offset));
  const std::uint32_t name_offset = TRY(field(header, buffer, offset + 4));
  const std::uint32_t vector_length = TRY(field(header, buffer, offset + 8));
  const auto type = static_cast<char>(buffer[offset + 12]);
  const auto units = static_cast<std::uint8_t>(buffer[offset + 14]);
  const auto variability = static_cast<std::uint8_t>(buffer[offset + 15]);
  const std::uint32_t data_offset = TRY(field(header, buffer, offset + 16));
  // A length of at least 20 makes the walk in decode advance with every entry, and the last test
  // keeps the next offset within `used`.
  if (length < kEntryFixedBytes || length % 4 != 0 || static_cast<std::uint64_t>(offset) + length > header.used) {
    return invalid();
  }
  if (name_offset < kEntryFixedBytes) return invalid();
  if (type != 'J' && type != 'B') return invalid();
  if (units < kUnitsNone || units > kUnitsHertz || variability < kConstant || variability > kVariable) {
    return invalid();
  }
  // The name field lies between the two offsets and holds 1 to 1024 bytes, its terminator
  // included. Keeping data_offset at or below length also stops the later subtraction `length -
  // data_offset` from wrapping.
  if (data_offset <= name_offset || data_offset > length || data_offset - name_offset > kMaxNameField) {
    return invalid();
  }
  const std::string_view entry = buffer.substr(offset, length);
  const std::string_view name = TRY(c_string(entry.substr(name_offset, data_offset - name_offset)));
  if (name.empty()) return invalid();
  // Names are held to ASCII, which is tighter than the UTF-8 check that c_string has already made.
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return invalid();
  }
  // A 'J' entry is one 8-byte number whose position in the whole buffer must be a multiple of 8:
  // an entry at 36 with data_offset 44 puts it at 80. A 'B' entry takes its byte count from
  // vector_length and has no alignment rule.
  std::uint64_t data_length = 8;
  if (type == 'B') {
    if (vector_length == 0 || units != kUnitsString) return invalid();
    data_length = vector_length;
  } else if (vector_length != 0 || (static_cast<std::uint64_t>(offset) + data_offset) % 8 != 0) {
    return invalid();
  }
  if (data_length > length - data_offset) return invalid();
  return std::pair{name, CounterEntry{entry.substr(data_offset, data_length), units, variability, type == 'B'}};
}

}  // namespace

VelmoraError invalid() { return VelmoraError::message("unsupported or inconsistent HotSpot performance data"); }

Result<std::uint32_t> Endian::int_value(bool little_endian, std::array<std::uint8_t, 4> raw) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | raw[static_cast<std::size_t>(little_endian ? 3 - i : i)];
  // A value with the top bit set would be negative as a signed field. In little-endian order 20 00
  // 00 00 gives 32, while 00 00 00 80 is refused.
  if (value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return invalid();
  return value;
}

// Bytes after the first NUL are dropped unchecked, so padding behind a name or text does not
// matter. A field that starts with NUL gives an empty text, which read_entry then refuses for
// names.
Result<std::string_view> c_string(std::string_view field) {
  const std::size_t nul = field.find('\0');
  if (nul == std::string_view::npos) return invalid();
  const std::string_view text = field.substr(0, nul);
  if (!text::is_valid_utf8(text)) return invalid();
  return text;
}

Result<Header> Header::parse(std::string_view bytes, std::uint64_t size) {
  if (bytes.size() < kHeaderBytes || size < kHeaderBytes || size > kMaxBufferBytes) return invalid();
  if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) return invalid();
  const auto order = static_cast<std::uint8_t>(bytes[4]);
  if (order > 1) return invalid();
  if (bytes[5] != 2 || bytes[6] != 0 || bytes[7] != 1) return invalid();
  Header header;
  // Set before the first call of field, which takes the byte order from this header.
  header.little_endian = order == 1;
  header.used = TRY(field(header, bytes, 8));
  header.entry_offset = TRY(field(header, bytes, 24));
  header.entry_count = TRY(field(header, bytes, 28));
  // Establishes 32 <= entry_offset <= used <= size, with size at most 16 MiB. The entry walk
  // depends on this: a check against `used` is then also a check against the buffer, and 32-bit
  // offsets cannot overflow.
  if (header.entry_offset % 4 != 0 || header.entry_offset > header.used || header.used > size ||
      header.entry_offset < kHeaderBytes || header.entry_count < 1 ||
      header.entry_count > static_cast<std::uint32_t>(kMaxEntries)) {
    return invalid();
  }
  if (TRY(field(header, bytes, 12)) != 0) return invalid();
  if (signed64(header.little_endian, bytes.substr(16, 8)) < 0) return invalid();
  return header;
}

// A counter must match in type, units and variability as well as in name, so a value of another
// kind is refused instead of being misread. The size test protects signed64, which reads eight
// bytes.
Result<std::uint64_t> Counters::number(std::string_view name, std::uint8_t units, std::uint8_t variability) const {
  const auto found = entries_.find(name);
  if (found == entries_.end()) return invalid();
  const CounterEntry& entry = found->second;
  if (entry.is_string || entry.units != units || entry.variability != variability || entry.data.size() != 8) {
    return invalid();
  }
  const std::int64_t value = signed64(little_endian_, entry.data);
  if (value < 0) return invalid();
  return static_cast<std::uint64_t>(value);
}

Result<std::string_view> Counters::string(std::string_view name) const {
  const auto found = entries_.find(name);
  if (found == entries_.end()) return invalid();
  const CounterEntry& entry = found->second;
  // Only constant strings are accepted, since these texts identify the VM and its layout.
  if (!entry.is_string || entry.units != kUnitsString || entry.variability != kConstant) return invalid();
  return c_string(entry.data);
}

Result<std::pair<std::uint64_t, std::uint64_t>> Counters::pool(unsigned generation, unsigned space) const {
  const std::string prefix = fmt::format("sun.gc.generation.{}.space.{}.", generation, space);
  const std::uint64_t used = TRY(number(prefix + "used", kUnitsBytes, kVariable));
  const std::uint64_t capacity = TRY(number(prefix + "capacity", kUnitsBytes, kVariable));
  if (used > capacity) return invalid();
  return std::pair{used, capacity};
}

Result<GcSample> decode(std::string_view buffer) {
  const Header header = TRY(Header::parse(buffer, buffer.size()));
  if (buffer.size() < header.used) return invalid();
  Counters counters(header.little_endian);
  std::uint32_t offset = header.entry_offset;
  for (std::uint32_t i = 0; i < header.entry_count; ++i) {
    std::uint32_t length = 0;
    const auto [name, entry] = TRY(read_entry(header, buffer, offset, length));
    if (!counters.insert(name, entry)) return invalid();
    // Entries lie back to back, so the next one starts where this one ends. The last may end
    // exactly at `used`; a further read there is refused by read_entry.
    offset += length;
  }
  // The entry count and the lengths must agree with the header: bytes left over after the last
  // counted entry refuse the whole snapshot.
  if (offset != header.used) return invalid();

  const std::string_view version = TRY(counters.string("java.property.java.vm.specification.version"));
  const std::array<Layout, 3>* layouts = layouts_for(version);
  if (layouts == nullptr) return invalid();
  const std::string_view vm = TRY(counters.string("java.property.java.vm.name"));
  if (vm != "Java HotSpot(TM) 64-Bit Server VM" && vm != "OpenJDK 64-Bit Server VM") return invalid();

  if (TRY(counters.number("sun.gc.generation.0.spaces", kUnitsNone, kConstant)) != 3 ||
      TRY(counters.number("sun.gc.generation.1.spaces", kUnitsNone, kConstant)) != 1 ||
      TRY(counters.string("sun.gc.generation.1.name")) != "old" ||
      TRY(counters.string("sun.gc.generation.0.space.0.name")) != "eden" ||
      TRY(counters.string("sun.gc.generation.0.space.1.name")) != "s0" ||
      TRY(counters.string("sun.gc.generation.0.space.2.name")) != "s1") {
    return invalid();
  }

  const std::string_view young_collector = TRY(counters.string("sun.gc.collector.0.name"));
  const std::string_view full_collector = TRY(counters.string("sun.gc.collector.1.name"));
  const Layout* layout = nullptr;
  for (const Layout& candidate : *layouts) {
    // Both names must come from the same row. "Copy" paired with "PSParallelCompact" matches none
    // and is refused.
    if (candidate.young_collector == young_collector && candidate.full_collector == full_collector) layout = &candidate;
  }
  if (layout == nullptr) return invalid();
  // The count is tested first because a layout of two collectors has no third name to look up, and
  // TRY would turn the absent counter into a refusal.
  if (layout->collectors == 3 && TRY(counters.string("sun.gc.collector.2.name")) != layout->third_collector) {
    return invalid();
  }
  if (TRY(counters.string("sun.gc.generation.0.name")) != layout->young_generation ||
      TRY(counters.string("sun.gc.generation.1.space.0.name")) != layout->old_space) {
    return invalid();
  }
  // Runs only once the layout is known, because the permitted collector indexes depend on it. It
  // also catches extra counters that the lookups above never ask for.
  for (const auto& [name, entry] : counters.entries()) {
    if (!name_fits_layout(name, *layout)) return invalid();
  }

  auto [eden_used, eden_capacity] = TRY(counters.pool(0, 0));
  auto [s0_used, s0_capacity] = TRY(counters.pool(0, 1));
  auto [s1_used, s1_capacity] = TRY(counters.pool(0, 2));
  auto [old_used, old_capacity] = TRY(counters.pool(1, 0));
  // A capacity of 1 MiB + 8 bytes becomes 1 MiB. Use is compared again because pool saw the
  // unrounded capacity: 1 MiB + 4 bytes used passes there and is refused here.
  if (layout->whole_mebibyte_capacities) {
    for (std::uint64_t* capacity : {&eden_capacity, &s0_capacity, &s1_capacity, &old_capacity}) {
      *capacity -= *capacity % kMebibyte;
    }
    if (eden_used > eden_capacity || s0_used > s0_capacity || s1_used > s1_capacity || old_used > old_capacity) {
      return invalid();
    }
  }

  GcSample sample;
  const auto survivor_used = add(s0_used, s1_used);
  const auto survivor_committed = add(s0_capacity, s1_capacity);
  if (!survivor_used || !survivor_committed) return invalid();
  const auto young_used = add(*survivor_used, eden_used);
  const auto young_committed = add(*survivor_committed, eden_capacity);
  // An overflow in an earlier sum is carried along as nullopt, so the one test below covers the
  // whole chain. That test also refuses a heap with no committed bytes.
  const auto heap_used = young_used ? add(*young_used, old_used) : std::nullopt;
  const auto heap_committed = young_committed ? add(*young_committed, old_capacity) : std::nullopt;
  if (!heap_used || !heap_committed || *heap_committed == 0) return invalid();

  const std::uint64_t frequency = TRY(counters.number("sun.os.hrt.frequency", kUnitsHertz, kConstant));
  if (frequency == 0) return invalid();
  Wide ticks = 0;
  // Sums the time of every collector in the layout, so for G1 the third collector adds to the time
  // although its invocations are not reported.
  for (unsigned n = 0; n < layout->collectors; ++n) {
    ticks += TRY(counters.number(fmt::format("sun.gc.collector.{}.time", n), kUnitsTicks, kMonotonic));
  }
  // Rounds up to whole milliseconds, so any nonzero time shows as at least 1: one tick at
  // 1,000,000,000 Hz gives (1000 + 999,999,999) / 1,000,000,000 = 1.
  const Wide millis = (ticks * 1000 + frequency - 1) / frequency;
  if (millis > std::numeric_limits<std::uint64_t>::max()) return invalid();

  sample.young_gc_count = TRY(counters.number("sun.gc.collector.0.invocations", kUnitsEvents, kMonotonic));
  sample.full_gc_count = TRY(counters.number("sun.gc.collector.1.invocations", kUnitsEvents, kMonotonic));
  sample.gc_time_ms = static_cast<std::uint64_t>(millis);
  sample.heap_used_bytes = *heap_used;
  sample.heap_committed_bytes = *heap_committed;
  sample.survivor_used_bytes = *survivor_used;
  sample.survivor_committed_bytes = *survivor_committed;
  sample.eden_used_bytes = eden_used;
  sample.eden_committed_bytes = eden_capacity;
  sample.old_used_bytes = old_used;
  sample.old_committed_bytes = old_capacity;
  return sample;
}

}  // namespace velmora::server_memory_monitor::perfdata_format
