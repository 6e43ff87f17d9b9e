#pragma once
// The decoder of one snapshot of a HotSpot performance-data buffer (format 2.0, either byte
// order) into a heap and garbage-collection sample. It checks every structural field before it
// trusts a value and accepts only a 64-bit HotSpot server VM of Java release 11 or 17
// and later, with the Serial, Parallel or G1 heap layout of that version. Everything else is
// refused with one error. Pure: no I/O, no state; names and texts are views into the caller's
// buffer.

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "server_memory_tuning/gc_sample.hpp"

namespace velmora::server_memory_monitor {

using server_memory_tuning::GcSample;

namespace perfdata_format {

inline constexpr std::uint64_t kMaxBufferBytes = 16'777'216;
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::int32_t kMaxEntries = 16384;

// Units and variability codes of an entry.
inline constexpr std::uint8_t kUnitsNone = 1;
inline constexpr std::uint8_t kUnitsBytes = 2;
inline constexpr std::uint8_t kUnitsTicks = 3;
inline constexpr std::uint8_t kUnitsEvents = 4;
inline constexpr std::uint8_t kUnitsString = 5;
inline constexpr std::uint8_t kUnitsHertz = 6;
inline constexpr std::uint8_t kConstant = 1;
inline constexpr std::uint8_t kMonotonic = 2;
inline constexpr std::uint8_t kVariable = 3;

// "unsupported or inconsistent HotSpot performance data": every refusal of this decoder.
VelmoraError invalid();

struct Endian {
  // The signed 32-bit field in the buffer's byte order as a size; a negative value is refused.
  static Result<std::uint32_t> int_value(bool little_endian, std::array<std::uint8_t, 4> raw);
};

// The text before the first NUL; refused without a NUL or when it is not UTF-8.
Result<std::string_view> c_string(std::string_view field);

struct Header {
  std::uint32_t used = 0;
  std::uint32_t entry_offset = 0;
  std::uint32_t entry_count = 0;
  bool little_endian = true;

  // At least the first 32 bytes, and the size the caller holds for the whole buffer.
  static Result<Header> parse(std::string_view bytes, std::uint64_t size);
};

struct CounterEntry {
  std::string_view data;
  std::uint8_t units = 0;
  std::uint8_t variability = 0;
  bool is_string = false;
};

class Counters {
 public:
  explicit Counters(bool little_endian) : little_endian_(little_endian) {}

  // False when the name is already present.
  bool insert(std::string_view name, CounterEntry entry) { return entries_.emplace(name, entry).second; }
  const std::map<std::string_view, CounterEntry>& entries() const noexcept { return entries_; }

  Result<std::uint64_t> number(std::string_view name, std::uint8_t units, std::uint8_t variability) const;
  Result<std::string_view> string(std::string_view name) const;
  // (used, capacity) of sun.gc.generation.<g>.space.<s>; used above capacity is refused.
  Result<std::pair<std::uint64_t, std::uint64_t>> pool(unsigned generation, unsigned space) const;

 private:
  bool little_endian_;
  std::map<std::string_view, CounterEntry> entries_;
};

// One snapshot, from offset 0 to `used`; its length is the buffer size for the header rules.
Result<GcSample> decode(std::string_view buffer);

}  // namespace perfdata_format
}  // namespace velmora::server_memory_monitor
