/*
 * Turns a process's start ticks into Unix time and supplies the kernel's boot id. The boot id, the
 * tick rate and the boot offset sit in function-local statics, so the first call takes the reading
 * and later calls reuse it. A start time is the ticks scaled to nanoseconds plus that offset, and
 * the millisecond form is derived from the nanosecond one, so the two agree.
 */
#include "platform/proc_clock.hpp"

#include <time.h>
#include <unistd.h>

#include <limits>

#include "platform/proc_file.hpp"
#include "text/text.hpp"

namespace velmora::platform {

namespace {

Result<std::string> read_boot_id() {
  auto bytes = TRY(read_proc_file("/proc/sys/kernel/random/boot_id", 128));
  if (!bytes) return IoError::custom(IoKind::not_found, "the kernel boot id is unavailable");
  const auto id = text::trim(*bytes);
  if (id.empty()) return IoError::custom(IoKind::invalid_data, "the kernel boot id is empty");
  return std::string(id);
}

std::int64_t nanos_of(clockid_t clock) noexcept {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t measure_boot_offset() noexcept {
  // The realtime reading is taken between two boottime readings; their midpoint is the
  // boottime that belongs to it.
  const std::int64_t boot_before = nanos_of(CLOCK_BOOTTIME);
  const std::int64_t real = nanos_of(CLOCK_REALTIME);
  const std::int64_t boot_after = nanos_of(CLOCK_BOOTTIME);
  // Boottime readings of 100 and 140 around a realtime of 1000 give the midpoint 120 and the
  // offset 880.
  return real - (boot_before + (boot_after - boot_before) / 2);
}

}  // namespace

Result<std::string> boot_id() {
  // A failed first read is kept as well, so later calls return the same error without trying
  // again.
  static const Result<std::string> id = read_boot_id();
  return id;
}

std::uint64_t clock_ticks_per_second() noexcept {
  static const std::uint64_t ticks = [] {
    const long value = sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{100};
  }();
  return ticks;
}

std::int64_t boot_time_offset_nanos() noexcept {
  static const std::int64_t offset = measure_boot_offset();
  return offset;
}

std::optional<std::int64_t> start_time_unix_nanos(std::uint64_t start_ticks) noexcept {
  const std::uint64_t hz = clock_ticks_per_second();
  // Whole seconds and the remainder are scaled apart: 250 ticks at 100 Hz are 2 seconds plus 50 *
  // 1'000'000'000 / 100 = 500'000'000 ns.
  const std::uint64_t since_boot_u = (start_ticks % hz) * 1'000'000'000 / hz;  // below one second: cannot overflow
  std::int64_t whole_seconds = 0;
  std::int64_t since_boot = 0;
  std::int64_t nanos = 0;
  if (start_ticks / hz > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  whole_seconds = static_cast<std::int64_t>(start_ticks / hz);
  if (__builtin_mul_overflow(whole_seconds, std::int64_t{1'000'000'000}, &since_boot)) return std::nullopt;
  if (__builtin_add_overflow(since_boot, static_cast<std::int64_t>(since_boot_u), &since_boot)) return std::nullopt;
  if (__builtin_add_overflow(boot_time_offset_nanos(), since_boot, &nanos)) return std::nullopt;
  return nanos;
}

std::optional<std::int64_t> start_time_unix_millis(std::uint64_t start_ticks) noexcept {
  const auto nanos = start_time_unix_nanos(start_ticks);
  if (!nanos) return std::nullopt;
  // Floor division, so times before the epoch round down too.
  std::int64_t millis = *nanos / 1'000'000;
  // Integer division truncates toward zero: -1'500'000 ns gives -1, and the negative remainder
  // lowers it to -2.
  if (*nanos % 1'000'000 < 0) --millis;
  return millis;
}

}  // namespace velmora::platform
