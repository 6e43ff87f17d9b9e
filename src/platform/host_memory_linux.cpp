/*
 * Turns the text of procfs and cgroup v2 files into byte counts, page counters and a pressure
 * level. Small parsers cut the text into views and give nothing on malformed input; the readers
 * built on them turn that into an invalid_data error or, for pressure, into Unknown. The cgroup
 * limit is the shared piece: it caps the host total, bounds the available amount and decides which
 * pressure file is read. Helpers that take meminfo text and a computed limit let one combined
 * reading use a single snapshot of both. The only state kept between calls is the cached host
 * total.
 */
#include "platform/host_memory_linux.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_file.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSmallFileBound = 256 * 1024;
// memory.max values from here on mean "no limit" (the kernel's own "max" is 2^63 - page).
constexpr std::uint64_t kUnlimitedFrom = std::uint64_t{1} << 62;

IoError invalid_data(std::string text) { return IoError::custom(IoKind::invalid_data, std::move(text)); }

// The views point into `text`, so its buffer must outlive the result. A final newline adds no
// empty last line, but blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // Must leave before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A run of blanks counts as one separator and a blank line gives no fields. The views share the
// lifetime of `line`.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    // Trailing blanks leave `start` at the end of the line; without this test they would add an
    // empty field and upset the field counts that callers check.
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) { return text::parse_decimal<std::uint64_t>(text); }

// Nothing on overflow instead of a wrapped value: 2^54 KiB is the first amount whose byte count no
// longer fits in 64 bits.
std::optional<std::uint64_t> kib_to_bytes(std::uint64_t kib) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(kib, std::uint64_t{1024}, &bytes)) return std::nullopt;
  return bytes;
}

// For files a reading cannot do without: an absent text becomes a not_found error, while a failed
// read passes its own error through.
Result<std::string> read_required(const fs::path& path) {
  auto text = TRY(read_proc_file(path.string(), kSmallFileBound));
  if (!text) return IoError::custom(IoKind::not_found, fmt::format("{} is unavailable", path.string()));
  return std::move(*text);
}

// The value of a "Name:   N kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view name) {
  for (const std::string_view line : split_lines(text)) {
    // The colon must follow directly, so a longer key that merely starts with `name` does not
    // match. The size test comes first to keep the index in range.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    const auto fields = split_fields(line.substr(name.size() + 1));
    // "MemTotal:   16384 kB" leaves the fields "16384" and "kB" and gives 16777216. A matching
    // line of another shape ends the search with nothing.
    if (fields.size() != 2 || fields[1] != "kB") return std::nullopt;
    const auto kib = parse_u64(fields[0]);
    return kib ? kib_to_bytes(*kib) : std::nullopt;
  }
  return std::nullopt;
}

// The value of a "name N" line (/proc/vmstat, memory.stat).
std::optional<std::uint64_t> keyed_value(std::string_view text, std::string_view name) {
  // Steps through the text by offset, with no vector of lines, and stops at the first match. After
  // a last line without a newline `at` is one past the size, which ends the loop.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The space after the name rules out longer keys that share the prefix.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
      return parse_u64(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash; a shorter tail is copied as it stands. For
    // example "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view octal = field.substr(i + 1, 3);
      if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
        // With the loop's own increment this skips all four characters of the escape.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct Cgroup2Mount {
  std::string root;         // the mounted subtree of the cgroup file system
  std::string mount_point;  // where it is mounted
};

// A mountinfo line has a varying number of optional fields before its "-" separator, so the file
// system type is found relative to that separator. The first cgroup2 mount in file order is taken.
std::optional<Cgroup2Mount> find_cgroup2_mount(std::string_view mountinfo) {
  for (const std::string_view line : split_lines(mountinfo)) {
    const auto fields = split_fields(line);
    std::size_t separator = 0;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // A separator at index 5 or later guarantees that fields 3 and 4, the root and the mount
    // point, exist. A line without one leaves `separator` at the field count and is skipped by the
    // second test.
    if (separator < 5 || separator + 1 >= fields.size() || fields[separator + 1] != "cgroup2") continue;
    // Unescaping comes after splitting, so a space inside a mount point cannot cut the field in
    // two.
    return Cgroup2Mount{unescape_mount_field(fields[3]), unescape_mount_field(fields[4])};
  }
  return std::nullopt;
}

// The components of an absolute path; nothing for ".." (a cgroup outside our view).
std::optional<std::vector<std::string_view>> components(std::string_view path) {
  // "/a//b/./c" gives a, b and c. "/" gives an empty list, which is a valid path and differs from
  // the nothing returned for "..".
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return out;
}

// This process's cgroup v2 directory and its mount directory, or nothing.
Result<std::optional<std::pair<fs::path, fs::path>>> cgroup_directories(const LinuxMemoryRoots& roots) {
  using Answer = std::optional<std::pair<fs::path, fs::path>>;
  // The mount table grows with the number of mounts, hence a larger bound than for the other
  // files.
  auto mountinfo = TRY(read_proc_file((roots.proc / "self" / "mountinfo").string(), 4 * 1024 * 1024));
  auto membership = TRY(read_proc_file((roots.proc / "self" / "cgroup").string(), kSmallFileBound));
  if (!mountinfo || !membership) return Answer();
  const auto mount = find_cgroup2_mount(*mountinfo);
  if (!mount) return Answer();
  std::optional<std::string_view> cgroup;
  for (const std::string_view line : split_lines(*membership)) {
    // The v2 entry reads "0::/path"; lines of v1 hierarchies carry another prefix and are passed
    // over.
    if (line.starts_with("0::")) cgroup = line.substr(3);
  }
  if (!cgroup) return Answer();
  const auto group_parts = components(*cgroup);
  const auto root_parts = components(mount->root);
  // A mount may expose only a subtree, so its root must be a prefix of our cgroup path; otherwise
  // our directory cannot be reached through this mount and the answer is nothing.
  if (!group_parts || !root_parts || group_parts->size() < root_parts->size()) return Answer();
  for (std::size_t i = 0; i < root_parts->size(); ++i) {
    if ((*group_parts)[i] != (*root_parts)[i]) return Answer();
  }
  // relative_path drops the leading slash; appending an absolute path would replace roots.root
  // instead of extending it.
  const fs::path mount_directory = roots.root / fs::path(mount->mount_point).relative_path();
  fs::path directory = mount_directory;
  // Only the part below the mount's root is appended: cgroup "/a/b/c" under mount root "/a" at
  // "/sys/fs/cgroup" gives "/sys/fs/cgroup/b/c".
  for (std::size_t i = root_parts->size(); i < group_parts->size(); ++i) directory /= fs::path((*group_parts)[i]);
  return Answer(std::pair{directory, mount_directory});
}

// The numeric memory.max of one cgroup directory; nothing for none or "max".
Result<std::optional<std::uint64_t>> memory_max(const fs::path& directory) {
  auto text = TRY(read_proc_file((directory / "memory.max").string(), kSmallFileBound));
  // The root cgroup has no memory.max, so an absent file means no limit here, not a failure.
  if (!text) return std::optional<std::uint64_t>();
  const auto fields = split_fields(*text);
  // The newline counts as a blank in split_fields, so a normal file yields exactly one field.
  if (fields.size() != 1)
    return invalid_data(fmt::format("{} is not a memory limit", (directory / "memory.max").string()));
  if (fields[0] == "max") return std::optional<std::uint64_t>();
  const auto value = parse_u64(fields[0]);
  if (!value) return invalid_data(fmt::format("{} is not a memory limit", (directory / "memory.max").string()));
  if (*value >= kUnlimitedFrom) return std::optional<std::uint64_t>();
  return value;
}

// avg10 of the given PSI line kind ("some", "full") in hundredths of a percent.
std::optional<std::uint64_t> psi_avg10_hundredths(std::string_view text, std::string_view kind) {
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split_fields(line);
    if (fields.size() < 2 || fields[0] != kind || !fields[1].starts_with("avg10=")) continue;
    std::string_view value = fields[1].substr(6);
    const std::size_t dot = value.find('.');
    // Without a dot, `dot` is npos and substr takes the whole value.
    const auto whole = parse_u64(value.substr(0, dot));
    if (!whole) return std::nullopt;
    std::uint64_t hundredths = *whole * 100;
    if (dot != std::string_view::npos) {
      const std::string_view fraction = value.substr(dot + 1);
      if (fraction.empty() || fraction.size() > 2 || !parse_u64(fraction)) return std::nullopt;
      // One fraction digit means tenths, two mean hundredths: "5.3" gives 500 + 30 = 530 and
      // "5.03" gives 500 + 3 = 503.
      hundredths += *parse_u64(fraction) * (fraction.size() == 1 ? 10 : 1);
    }
    return hundredths;
  }
  return std::nullopt;
}

}  // namespace

// The kernel enforces the limits of ancestor cgroups too, so the walk goes from our cgroup up to
// the mount and keeps the smallest. On a tie the strict comparison keeps the deeper directory. A
// malformed or failed read at any level fails the whole call.
Result<std::optional<CgroupMemoryLimit>> cgroup_memory_limit(const LinuxMemoryRoots& roots) {
  const auto directories = TRY(cgroup_directories(roots));
  if (!directories) return std::optional<CgroupMemoryLimit>();
  const auto& [directory, mount_directory] = *directories;
  std::optional<CgroupMemoryLimit> smallest;
  for (fs::path at = directory;; at = at.parent_path()) {
    if (const auto limit = TRY(memory_max(at)); limit && (!smallest || *limit < smallest->limit_bytes)) {
      smallest = CgroupMemoryLimit{at, *limit};
    }
    // Tested after the read, so the mount directory itself is included. The second test ends the
    // walk at the top, where parent_path returns the same path again.
    if (at == mount_directory || at == at.parent_path()) break;
  }
  return smallest;
}

// With 16 GiB of MemTotal and a 4 GiB cgroup limit the result is 4 GiB. A failed limit lookup
// fails the call and does not fall back to MemTotal.
Result<std::uint64_t> read_physical_memory_bytes(const LinuxMemoryRoots& roots) {
  const std::string meminfo = TRY(read_required(roots.proc / "meminfo"));
  const auto total = meminfo_bytes(meminfo, "MemTotal");
  if (!total || *total == 0) return invalid_data("/proc/meminfo has no usable MemTotal");
  const auto limit = TRY(cgroup_memory_limit(roots));
  return limit ? std::min(*total, limit->limit_bytes) : *total;
}

Result<std::uint64_t> read_physical_memory_bytes() {
  // Zero marks a total that has not been read yet.
  static std::atomic<std::uint64_t> cached{0};
  if (const std::uint64_t known = cached.load(std::memory_order_acquire); known != 0) return known;
  const std::uint64_t total = TRY(read_physical_memory_bytes(LinuxMemoryRoots{}));
  std::uint64_t expected = 0;
  // Threads racing on the first call may each read the files, but only the first value is stored.
  // Loading again afterwards makes the losers return that value too, so callers agree exactly.
  cached.compare_exchange_strong(expected, total, std::memory_order_acq_rel);
  return cached.load(std::memory_order_acquire);
}

namespace {

using Limit = Result<std::optional<CgroupMemoryLimit>>;

// Takes the limit as a Result so that a caller can look it up once and share it with
// pressure_from; its error surfaces here. Example: with a 4 GiB limit, 3 GiB current and 1 GiB
// inactive_file, 2 GiB count as used and at most 2 GiB are available, even if MemAvailable says 8
// GiB.
Result<std::uint64_t> available_from(std::string_view meminfo, const Limit& limit, std::uint64_t total_bytes) {
  const auto available = meminfo_bytes(meminfo, "MemAvailable");
  if (!available) return invalid_data("/proc/meminfo has no MemAvailable");
  if (!limit) return limit.error();
  std::uint64_t out = std::min(*available, total_bytes);
  if (*limit) {
    const CgroupMemoryLimit& cgroup = **limit;
    const std::string current_text = TRY(read_required(cgroup.directory / "memory.current"));
    const auto current_fields = split_fields(current_text);
    const std::optional<std::uint64_t> current =
        current_fields.size() == 1 ? parse_u64(current_fields[0]) : std::nullopt;
    // inactive_file is page cache the kernel can reclaim, so it is not counted as used.
    const std::optional<std::uint64_t> inactive_file =
        keyed_value(TRY(read_required(cgroup.directory / "memory.stat")), "inactive_file");
    if (!current.has_value() || !inactive_file.has_value()) {
      return invalid_data(fmt::format("the memory use of cgroup {} is unreadable", cgroup.directory.string()));
    }
    const std::uint64_t current_bytes = current.value_or(0);
    const std::uint64_t inactive_bytes = inactive_file.value_or(0);
    // The two files are read one after the other, so the cache figure can exceed the current use;
    // the test keeps the unsigned subtraction from wrapping.
    const std::uint64_t used = current_bytes > inactive_bytes ? current_bytes - inactive_bytes : 0;
    const std::uint64_t room = cgroup.limit_bytes > used ? cgroup.limit_bytes - used : 0;
    out = std::min(out, room);
  }
  return out;
}

Result<SwapCounters> swap_from(std::string_view meminfo, const LinuxMemoryRoots& roots) {
  const auto total = meminfo_bytes(meminfo, "SwapTotal");
  const auto free = meminfo_bytes(meminfo, "SwapFree");
  if (!total || !free) return invalid_data("/proc/meminfo had no readable swap totals");
  SwapCounters counters{*total, *free};
  const auto swaps = TRY(read_proc_file((roots.proc / "swaps").string(), kSmallFileBound));
  // Without a swaps file the meminfo totals stand as they are.
  if (!swaps) return counters;
  const auto lines = split_lines(*swaps);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = split_fields(lines[i]);
    if (fields.size() < 4 || !fields[0].starts_with("/dev/zram")) continue;
    const auto size = parse_u64(fields[2]);
    const auto used = parse_u64(fields[3]);
    // Skipping a zram entry that cannot be parsed would count RAM as swap backing, so the reading
    // fails instead.
    if (!size || !used) return invalid_data("/proc/swaps has an unreadable zram entry");
    // An overflowing size becomes the largest value, so the subtractions below end at 0.
    const std::uint64_t size_bytes = kib_to_bytes(*size).value_or(UINT64_MAX);
    const std::uint64_t unused_bytes = kib_to_bytes(*size > *used ? *size - *used : 0).value_or(UINT64_MAX);
    // With 8 GiB of swap in total and a 2 GiB zram device of which 0.5 GiB is used, the total
    // drops to 6 GiB and the free amount by 1.5 GiB.
    counters.total_bytes = counters.total_bytes > size_bytes ? counters.total_bytes - size_bytes : 0;
    counters.free_bytes = counters.free_bytes > unused_bytes ? counters.free_bytes - unused_bytes : 0;
  }
  // meminfo and swaps are separate snapshots, so free could come out above total; this keeps it
  // within the total.
  counters.free_bytes = std::min(counters.free_bytes, counters.total_bytes);
  return counters;
}

MemoryPressureLevel pressure_from(const Limit& limit, const LinuxMemoryRoots& roots) {
  if (!limit) return MemoryPressureLevel::Unknown;
  const fs::path file = *limit ? (*limit)->directory / "memory.pressure" : roots.proc / "pressure" / "memory";
  const auto text = read_proc_file(file.string(), kSmallFileBound);
  // Covers both a failed read and an absent file.
  if (!text || !*text) return MemoryPressureLevel::Unknown;
  const auto some = psi_avg10_hundredths(**text, "some");
  const auto full = psi_avg10_hundredths(**text, "full");
  if (!some || !full) return MemoryPressureLevel::Unknown;
  // The critical test comes first, so a reading over both thresholds is Critical. A full avg10 of
  // "5.00" parses to 500 and already counts.
  if (*full >= kPsiCriticalFullAvg10Hundredths) return MemoryPressureLevel::Critical;
  if (*some >= kPsiWarningSomeAvg10Hundredths) return MemoryPressureLevel::Warning;
  return MemoryPressureLevel::Normal;
}

}  // namespace

Result<std::uint64_t> read_available_physical_bytes(const LinuxMemoryRoots& roots, std::uint64_t total_bytes) {
  const std::string meminfo = TRY(read_required(roots.proc / "meminfo"));
  return available_from(meminfo, cgroup_memory_limit(roots), total_bytes);
}

Result<SwapCounters> read_swap_counters(const LinuxMemoryRoots& roots) {
  const std::string meminfo = TRY(read_required(roots.proc / "meminfo"));
  return swap_from(meminfo, roots);
}

// Both counters run from boot, so a rate needs the difference of two readings.
Result<SwapTrafficPages> read_swap_traffic_pages(const LinuxMemoryRoots& roots) {
  const std::string vmstat = TRY(read_required(roots.proc / "vmstat"));
  const auto in = keyed_value(vmstat, "pswpin");
  const auto out = keyed_value(vmstat, "pswpout");
  if (!in || !out) return invalid_data("/proc/vmstat has no swap traffic counters");
  return SwapTrafficPages{*in, *out};
}

MemoryPressureLevel read_memory_pressure(const LinuxMemoryRoots& roots) {
  return pressure_from(cgroup_memory_limit(roots), roots);
}

Result<HostMemoryReading> read_host_memory(const LinuxMemoryRoots& roots, std::uint64_t total_bytes) {
  const std::string meminfo = TRY(read_required(roots.proc / "meminfo"));
  const Limit limit = cgroup_memory_limit(roots);
  HostMemoryReading reading;
  reading.available_physical_bytes = TRY(available_from(meminfo, limit, total_bytes));
  // A failure here or in the next step leaves the optional empty and the reading goes on.
  if (auto swap = swap_from(meminfo, roots)) reading.swap = *swap;
  if (auto traffic = read_swap_traffic_pages(roots)) reading.swap_traffic = *traffic;
  // `limit` holds a value by now, since available_from has already returned its error otherwise.
  reading.pressure = pressure_from(limit, roots);
  return reading;
}

Result<std::uint64_t> page_size_bytes() {
  const long size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the cast below would turn into a huge size.
  if (size <= 0) return invalid_data("the system reported an invalid physical page size");
  return static_cast<std::uint64_t>(size);
}

}  // namespace velmora::platform
