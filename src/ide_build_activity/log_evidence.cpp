/*
 * Works out whether a project's build is active or idle from the last lifecycle markers in its
 * IDEA and JPS logs. The rotated files of each stream are listed newest position first and scanned
 * backwards until a started or finished marker turns up, with JPS ready lines collected on the
 * way. The two streams are then combined into one state with the event that decided it. Since the
 * files may change meanwhile, the inspection is bracketed by two snapshots of paths and
 * fingerprints, and its result counts only if they are equal. Failures travel as error texts.
 */
#include "ide_build_activity/log_evidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "error/io_error.hpp"
#include "paths/display.hpp"
#include "platform/calendar.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::ide_build_activity {
namespace {

namespace fs = std::filesystem;
using Text = std::expected<std::string, std::string>;

constexpr std::size_t kChunkBytes = 65'536;
// The longest line that is assembled in memory and parsed. A longer one is only searched for
// markers, and finding one is an error, since its event would otherwise be lost.
constexpr std::size_t kLineBound = 65 * kChunkBytes;  // 4,259,840
// How long after IDEA's start marker a JPS start marker may come and still count as the same
// build, the limit included.
constexpr std::uint64_t kMergedStartWindowMs = 15'000;
constexpr std::int32_t kLargestUtcOffsetSeconds = 93'599;

constexpr std::string_view kIdeaFinished = "#c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD PROCESS);";
constexpr std::string_view kIdeaStarted = "#c.i.c.i.CompileDriver - COMPILATION STARTED (BUILD PROCESS)";
constexpr std::string_view kJpsFinished = "#o.j.j.c.BuildSession - build completed:";
constexpr std::string_view kJpsStarted = "#o.j.j.i.IncProjectBuilder - Building project; isRebuild:";
constexpr std::string_view kJpsReady = "#o.j.j.c.BuildMain - Pre-loaded process ready";

struct Marker {
  BuildEventKind kind;
  std::string_view text;
};

// The order matters only for a line that holds several marker texts: `marker_kind` takes the first
// match, so finished wins over started.
std::vector<Marker> markers_of(BuildLogStream stream) {
  if (stream == BuildLogStream::Idea)
    return {{BuildEventKind::Finished, kIdeaFinished}, {BuildEventKind::Started, kIdeaStarted}};
  return {{BuildEventKind::Finished, kJpsFinished},
          {BuildEventKind::Started, kJpsStarted},
          {BuildEventKind::HelperReady, kJpsReady}};
}

std::string shown(const fs::path& path) { return paths::display(path); }

std::string os_text(int error_number) { return IoError::from_errno(error_number).text(); }

std::optional<BuildEventKind> marker_kind(std::string_view line, BuildLogStream stream) {
  for (const Marker& marker : markers_of(stream)) {
    if (line.find(marker.text) != std::string_view::npos) return marker.kind;
  }
  return std::nullopt;
}

// A fixed-width decimal field: all of `field` must be digits (a sign only where allowed).
template <class T>
std::optional<T> fixed_number(std::string_view field) {
  // The width comes from the caller's `substr`. `from_chars` takes a minus sign for signed types
  // only and never a plus sign, and an empty field or an overflow gives nothing.
  T value{};
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> line_timestamp(std::string_view line, std::int32_t utc_offset_seconds) {
  // The length test must come first, as it makes the indexing and the `substr` calls below valid.
  if (line.size() < 23 || line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' || line[16] != ':' ||
      line[19] != ',') {
    return std::nullopt;
  }
  const auto year = fixed_number<std::int32_t>(line.substr(0, 4));
  const auto month = fixed_number<unsigned>(line.substr(5, 2));
  const auto day = fixed_number<unsigned>(line.substr(8, 2));
  const auto hour = fixed_number<unsigned>(line.substr(11, 2));
  const auto minute = fixed_number<unsigned>(line.substr(14, 2));
  const auto second = fixed_number<unsigned>(line.substr(17, 2));
  const auto millis = fixed_number<unsigned>(line.substr(20, 3));
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  // The month is checked before `days_in_month` is called with it. A leap second, written as 60,
  // is refused.
  if (*year < -9999 || *year > 9999 || *month < 1 || *month > 12 || *day < 1 ||
      *day > platform::days_in_month(*year, *month) || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const std::int64_t days = platform::days_from_civil(*year, *month, *day);
  const std::int64_t wall_ms =
      ((days * 24 + *hour) * 60 + *minute) * 60'000 + static_cast<std::int64_t>(*second) * 1000 + *millis;
  // Local time minus the offset gives UTC. For `1970-01-02 00:00:01,500` at an offset of 3,600
  // seconds, 86,401,500 ms of wall time become 82,801,500 ms.
  const std::int64_t utc_ms = wall_ms - static_cast<std::int64_t>(utc_offset_seconds) * 1000;
  // A negative value would wrap to a huge time in the unsigned result.
  if (utc_ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(utc_ms);
}

std::optional<std::uint64_t> elapsed_ms(std::string_view line) {
  // The search starts behind the 23 characters of the timestamp and takes the first bracketed
  // field, whose padding is trimmed: `[   4321]` gives 4321.
  const std::size_t open = line.find('[', 23);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view number = text::trim(line.substr(open + 1, close - open - 1));
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.front() == '+' || number.front() == '-') return std::nullopt;
  return fixed_number<std::uint64_t>(number);
}

// One line of a stream: nothing without a marker, else its event or the error text.
std::expected<std::optional<BuildEvent>, std::string> parse_line(std::string_view raw, const fs::path& path,
                                                                 BuildLogStream stream, std::int32_t offset) {
  std::string line = text::lossy_utf8(raw);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  const auto kind = marker_kind(line, stream);
  if (!kind) return std::nullopt;
  const auto timestamp = line_timestamp(line, offset);
  // Only lines with a marker get this far, so stack traces and other continuation lines need no
  // timestamp. A marker without one is an error rather than skipped, because an older event would
  // then pass for the latest.
  if (!timestamp) return std::unexpected(fmt::format("build-state marker in `{}` has no valid timestamp", shown(path)));
  BuildEvent event{std::nullopt, path, *timestamp, stream, *kind};
  if (const auto elapsed = elapsed_ms(line)) {
    // The elapsed time counts back to the start of the process: a line stamped 1,000,000 with
    // 4,000 elapsed gives 996,000. An elapsed time beyond the timestamp gives 0 instead of
    // wrapping.
    event.process_start_estimate_ms = *elapsed >= *timestamp ? 0 : *timestamp - *elapsed;
  } else if (*kind == BuildEventKind::HelperReady) {
    // A ready line serves as evidence of when the builder started, so it needs the elapsed time;
    // started and finished events go without an estimate.
    return std::unexpected(fmt::format("JPS ready marker in `{}` has no valid elapsed time", shown(path)));
  }
  return event;
}

bool contains_any_marker(std::string_view bytes, BuildLogStream stream) {
  for (const Marker& marker : markers_of(stream)) {
    if (bytes.find(marker.text) != std::string_view::npos) return true;
  }
  return false;
}

std::size_t longest_marker(BuildLogStream stream) {
  std::size_t longest = 0;
  for (const Marker& marker : markers_of(stream)) longest = std::max(longest, marker.text.size());
  return longest;
}

// The first bytes of the text that follows a chunk, so that a marker split across two chunks is
// still found.
std::string leading_overlap(std::string_view following, std::size_t longest) {
  // A marker that is split has at least one byte in the earlier chunk, so at most `longest - 1` of
  // its bytes can follow.
  return std::string(following.substr(0, std::min(following.size(), longest - 1)));
}

std::string file_io_reason(std::string_view verb, const fs::path& path, int error_number) {
  return fmt::format("cannot {} canonical build log `{}`: {}", verb, shown(path), os_text(error_number));
}

// Reads [offset, offset + length) whole.
std::expected<std::string, std::string> read_chunk(int fd, const fs::path& path, std::uint64_t offset,
                                                   std::size_t length) {
  // Each call seeks for itself, so chunks may be read in any order from the same descriptor.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(file_io_reason("seek", path, errno));
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, bytes.data() + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_io_reason("read", path, errno));
    }
    // The end of the file before `length` bytes means that it shrank after its size was taken.
    // That is reported as an I/O error, because the callers compute positions from a full chunk.
    if (n == 0) return std::unexpected(file_io_reason("read", path, EIO));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// A line too long to hold: only whether it carries a marker matters. `tail` is its part already
// read; the rest lies before `position` up to the previous line feed, read backwards chunk by
// chunk, each searched with the first bytes of the text after it. Returns the position of that
// line feed (where the earlier lines end), or nothing when the line starts the file.
std::expected<std::optional<std::uint64_t>, std::string> reject_overlong_build_marker(int fd, const fs::path& path,
                                                                                      BuildLogStream stream,
                                                                                      const std::string& tail,
                                                                                      std::uint64_t position) {
  const auto overlong = [&] {
    return std::unexpected(fmt::format("canonical build log `{}` contains an overlong {} build-state line", shown(path),
                                       stream_label(stream)));
  };
  if (contains_any_marker(tail, stream)) return overlong();
  const std::size_t longest = longest_marker(stream);
  std::string following = leading_overlap(tail, longest);
  while (position > 0) {
    const std::uint64_t start = position > kChunkBytes ? position - kChunkBytes : 0;
    auto chunk = read_chunk(fd, path, start, static_cast<std::size_t>(position - start));
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    const std::size_t line_feed = chunk->rfind('\n');
    // Only the bytes after the last line feed belong to the overlong line; what lies before it is
    // left to the normal scan.
    const std::string_view part =
        line_feed == std::string::npos ? std::string_view(*chunk) : std::string_view(*chunk).substr(line_feed + 1);
    if (contains_any_marker(std::string(part) + following, stream)) return overlong();
    // The line feed itself is outside the range that is read next, so the scan resumes with the
    // end of the line before it.
    if (line_feed != std::string::npos) return start + line_feed;
    // Reached only when the whole chunk belongs to the line. Unless it begins the file, it has
    // 65,536 bytes, more than any marker, so the overlap needs nothing from later chunks.
    following = leading_overlap(part, longest);
    position = start;
  }
  return std::nullopt;
}

// Scans one file from its end. Helper-ready events go to `evidence.ready`; the first started or
// finished event becomes `evidence.latest` and ends the scan (true).
std::expected<bool, std::string> scan_file(const fs::path& path, BuildLogStream stream, std::int32_t offset,
                                           StreamEvidence& evidence) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(fmt::format("cannot open canonical build log `{}`: {}", shown(path), os_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(fmt::format("cannot inspect canonical build log `{}`: {}", shown(path), os_text(errno)));
  }
  // The size is taken once. Lines appended during the scan are not seen here, but they change the
  // fingerprint that the caller compares afterwards.
  std::uint64_t position = static_cast<std::uint64_t>(st.st_size);
  std::string carry;  // the end of the line being assembled; it reaches up to a line feed or the file's end
  while (position > 0) {
    const std::uint64_t start = position > kChunkBytes ? position - kChunkBytes : 0;
    auto chunk = read_chunk(fd.get(), path, start, static_cast<std::size_t>(position - start));
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    position = start;
    // The carried text directly follows this chunk in the file, so joining them restores a line
    // that was cut at the chunk border.
    std::string buffer = std::move(*chunk) + carry;
    carry.clear();
    std::size_t lines_begin = 0;
    // Unless the chunk begins the file, its first line may have started earlier. That piece is
    // carried to the next round and only the lines after the first line feed are handled now.
    if (start > 0) {
      const std::size_t first_line_feed = buffer.find('\n');
      if (first_line_feed == std::string::npos) {
        carry = std::move(buffer);
        // Without this limit a file with no line feeds would be gathered in memory whole, and
        // copied again for each chunk.
        if (carry.size() > kLineBound) {
          auto earlier = reject_overlong_build_marker(fd.get(), path, stream, carry, position);
          if (!earlier) return std::unexpected(std::move(earlier.error()));
          carry.clear();
          // The overlong line reaches back to the start of the file and has no marker, so nothing
          // is left to scan here and the caller goes on to the next file.
          if (!*earlier) return false;
          position = **earlier;
        }
        continue;
      }
      carry = buffer.substr(0, first_line_feed);
      lines_begin = first_line_feed + 1;
    }
    std::size_t line_end = buffer.size();
    while (true) {
      // An empty first line has nothing before it to search. At position 0, `line_end - 1` would
      // wrap and make `rfind` search the whole buffer.
      const std::size_t line_feed = line_end == lines_begin ? std::string::npos : buffer.rfind('\n', line_end - 1);
      // A line feed before `lines_begin` is the one that ends the carried piece, so the line
      // starts at `lines_begin`. With `x\nab\ncd` and an earlier chunk to come, `x` is carried,
      // then `cd` and `ab` are handled in that order.
      const std::size_t line_start =
          line_feed == std::string::npos || line_feed < lines_begin ? lines_begin : line_feed + 1;
      const std::string_view line = std::string_view(buffer).substr(line_start, line_end - line_start);
      // A carried piece within the bound can exceed it once joined with its beginning, so complete
      // lines are measured as well. Without a marker such a line is passed over.
      if (line.size() > kLineBound) {
        if (contains_any_marker(line, stream)) {
          return std::unexpected(fmt::format("canonical build log `{}` contains an overlong {} build-state line",
                                             shown(path), stream_label(stream)));
        }
      } else {
        auto event = parse_line(line, path, stream, offset);
        if (!event) return std::unexpected(std::move(event.error()));
        if (*event) {
          if ((*event)->kind == BuildEventKind::HelperReady) {
            evidence.ready.push_back(std::move(**event));
          } else {
            // Reading backwards makes the first started or finished event the last one written.
            // Ready lines above it are not collected, so `evidence.ready` holds only those written
            // after it.
            evidence.latest = std::move(**event);
            return true;
          }
        }
      }
      if (line_start == lines_begin) break;
      // Steps over the line feed that separates this line from the one before.
      line_end = line_start - 1;
    }
  }
  return false;
}

// For the stem `idea`, `idea.log` is position 0 and `idea.1.log` to `idea.64.log` are 1 to 64.
// `idea.0.log`, `idea.65.log` and `idea.old.log` are not part of the rotation.
std::optional<std::uint16_t> rotation_position(std::string_view name, std::string_view stem) {
  if (name == std::string(stem) + ".log") return 0;
  const std::string prefix = std::string(stem) + ".";
  // The 4 is the length of `.log`. Requiring more than prefix and suffix leaves at least one
  // character between them and keeps the subtraction below from wrapping.
  if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (!middle.empty() && middle.front() == '+') middle.remove_prefix(1);
  if (middle.empty() || middle.front() == '+' || middle.front() == '-') return std::nullopt;
  const auto number = fixed_number<std::uint16_t>(middle);
  if (!number || *number < 1 || *number > 64) return std::nullopt;
  return *number;
}

std::expected<LogFileFingerprint, std::string> fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot inspect canonical build log `{}`: {}", shown(path), os_text(errno)));
  }
  // `stat` follows symbolic links, so a link to a regular file passes, while a directory or a pipe
  // with a log's name fails the inspection.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("canonical build log `{}` is not a regular file", shown(path)));
  }
  LogFileFingerprint print;
  print.path = path;
  print.size = static_cast<std::uint64_t>(st.st_size);
  // A modification time before the epoch does not fit the unsigned pair and is left unset.
  if (st.st_mtim.tv_sec >= 0) {
    print.modified =
        std::make_pair(static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  }
  // Device and inode tell a file from another that has taken over its name, even if size and
  // modification time agree.
  print.file_identity = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  return print;
}

std::optional<std::int32_t> local_utc_offset_seconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // `time` reports failure as -1, which must not be converted as if it were a moment.
  if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr) return std::nullopt;
  const long offset = local.tm_gmtoff;
  if (offset < std::numeric_limits<std::int32_t>::min() || offset > std::numeric_limits<std::int32_t>::max() ||
      offset > kLargestUtcOffsetSeconds || offset < -kLargestUtcOffsetSeconds) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(offset);
}

}  // namespace

std::string_view stream_label(BuildLogStream stream) noexcept {
  return stream == BuildLogStream::Idea ? "idea" : "jps";
}

// Gives text of the form `jps:<path>:<milliseconds>`, which becomes the detail of a decided
// activity.
std::string event_source(const BuildEvent& event) {
  return fmt::format("{}:{}:{}", stream_label(event.stream), shown(event.source_path), event.timestamp_ms);
}

fs::path ide_log_directory(const fs::path& project_root) { return project_root / ".idea/settings/system/log"; }
fs::path jps_log_directory(const fs::path& project_root) { return ide_log_directory(project_root) / "build-log"; }

std::expected<std::vector<fs::path>, std::string> canonical_rotated_logs(const fs::path& directory,
                                                                         std::string_view stem) {
  const auto failure = [&](const std::error_code& error) {
    return std::unexpected(fmt::format("cannot enumerate canonical build-log directory `{}`: {}", shown(directory),
                                       os_text(error.value())));
  };
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) {
    // A project without this directory simply has no logs of that stream; other errors must not
    // look like that and are returned.
    if (error == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
    return failure(error);
  }
  std::vector<std::pair<std::uint16_t, fs::path>> found;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return failure(error);
    const std::string name = entries->path().filename().native();
    if (!text::is_valid_utf8(name)) continue;
    if (const auto position = rotation_position(name, stem)) found.emplace_back(*position, entries->path());
  }
  // A failed `increment` turns the iterator into the end iterator and so leaves the loop. Without
  // this check a partial listing would pass for a complete one.
  if (error) return failure(error);
  // Sorts by rotation position, which the scan relies on to meet the newest file first. Equal
  // positions, as with `idea.1.log` and `idea.01.log`, are ordered by path.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& [position, path] : found) paths.push_back(std::move(path));
  return paths;
}

std::expected<LogInputSnapshot, std::string> capture_log_input_snapshot(const fs::path& project_root) {
  LogInputSnapshot snapshot;
  auto idea = canonical_rotated_logs(ide_log_directory(project_root), "idea");
  if (!idea) return std::unexpected(std::move(idea.error()));
  auto jps = canonical_rotated_logs(jps_log_directory(project_root), "build");
  if (!jps) return std::unexpected(std::move(jps.error()));
  snapshot.idea_paths = std::move(*idea);
  snapshot.jps_paths = std::move(*jps);
  for (const auto* list : {&snapshot.idea_paths, &snapshot.jps_paths}) {
    for (const fs::path& path : *list) {
      // A file that vanishes between the listing and this call fails the whole capture.
      auto print = fingerprint(path);
      if (!print) return std::unexpected(std::move(print.error()));
      snapshot.fingerprints.push_back(std::move(*print));
    }
  }
  std::sort(snapshot.fingerprints.begin(), snapshot.fingerprints.end(),
            [](const LogFileFingerprint& a, const LogFileFingerprint& b) { return a.path < b.path; });
  return snapshot;
}

std::expected<StreamEvidence, std::string> latest_stream_evidence(const std::vector<fs::path>& paths,
                                                                  BuildLogStream stream,
                                                                  std::int32_t utc_offset_seconds) {
  StreamEvidence evidence;
  for (const fs::path& path : paths) {
    auto found = scan_file(path, stream, utc_offset_seconds, evidence);
    if (!found) return std::unexpected(std::move(found.error()));
    // Older rotations are not opened once a file has given a started or finished event. Ready
    // events gathered from the newer files stay in the evidence.
    if (*found) break;
  }
  return evidence;
}

ActivityInspection combine_stream_evidence(StreamEvidence idea, StreamEvidence jps) {
  IdeBuildActivityEvidence evidence;
  evidence.idle_baselines = std::move(idea.ready);
  evidence.idle_baselines.insert(evidence.idle_baselines.end(), jps.ready.begin(), jps.ready.end());
  evidence.idea = idea.latest;
  evidence.jps = jps.latest;
  const auto state_of = [](BuildEventKind kind) {
    return kind == BuildEventKind::Started ? IdeBuildActivityKind::Active : IdeBuildActivityKind::Idle;
  };
  // One build started from the IDE leaves a start marker in both logs. With IDEA at 10,000 and JPS
  // at 12,000, the JPS event represents both. At equal timestamps it is also chosen, where the
  // branch below would take IDEA's, which is listed first. The `>=` test must precede the
  // subtraction, which is unsigned.
  if (idea.latest && jps.latest && idea.latest->kind == BuildEventKind::Started &&
      jps.latest->kind == BuildEventKind::Started && jps.latest->timestamp_ms >= idea.latest->timestamp_ms &&
      jps.latest->timestamp_ms - idea.latest->timestamp_ms <= kMergedStartWindowMs) {
    evidence.marker = jps.latest;
    evidence.state = IdeBuildActivityKind::Active;
  } else {
    std::vector<const BuildEvent*> present;
    for (const auto* event : {&idea.latest, &jps.latest}) {
      if (*event) present.push_back(&**event);
    }
    if (!present.empty()) {
      std::uint64_t newest = 0;
      for (const BuildEvent* event : present) newest = std::max(newest, event->timestamp_ms);
      std::vector<const BuildEvent*> newest_events;
      for (const BuildEvent* event : present) {
        if (event->timestamp_ms == newest) newest_events.push_back(event);
      }
      for (const BuildEvent* event : newest_events) {
        // A start and a finish in the same millisecond cannot be put in order, so neither state is
        // chosen.
        if (event->kind != newest_events.front()->kind) {
          return std::unexpected(std::string("conflicting build lifecycle markers have the same timestamp"));
        }
      }
      evidence.marker = *newest_events.front();
      evidence.state = state_of(evidence.marker->kind);
    }
  }
  if (evidence.marker) {
    evidence.detail = event_source(*evidence.marker);
  } else {
    // Ready lines alone show that a builder was loaded, not what the last build did, so they
    // change the detail but not the state.
    evidence.state = IdeBuildActivityKind::Indeterminate;
    evidence.detail = evidence.idle_baselines.empty() ? "no project build lifecycle markers are available"
                                                      : "only JPS idle baselines are available";
  }
  return evidence;
}

ActivityInspection resolve_project_ide_build_activity_with_offset(const fs::path& project_root,
                                                                  std::int32_t utc_offset_seconds) {
  // Rotation during the scan could make it miss a file or read one twice, so a result is kept only
  // when nothing changed around it. One change is forgiven by a second attempt; a project whose
  // logs keep growing ends in the error below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto before = capture_log_input_snapshot(project_root);
    if (!before) return std::unexpected(std::move(before.error()));
    ActivityInspection result = [&]() -> ActivityInspection {
      auto idea = latest_stream_evidence(before->idea_paths, BuildLogStream::Idea, utc_offset_seconds);
      if (!idea) return std::unexpected(std::move(idea.error()));
      auto jps = latest_stream_evidence(before->jps_paths, BuildLogStream::Jps, utc_offset_seconds);
      if (!jps) return std::unexpected(std::move(jps.error()));
      return combine_stream_evidence(std::move(*idea), std::move(*jps));
    }();
    auto after = capture_log_input_snapshot(project_root);
    if (!after) return std::unexpected(std::move(after.error()));
    // `result` may itself be an error. It is returned only if the files stood still, so a read
    // that failed because of a rotation is tried again.
    if (*after == *before) return result;
  }
  return std::unexpected(std::string("project build logs rotated or grew during inspection"));
}

ActivityInspection resolve_project_ide_build_activity(const fs::path& project_root) {
  const auto offset = local_utc_offset_seconds();
  // Log lines carry local time without a zone, so no timestamp can be placed without the offset.
  if (!offset) return std::unexpected(std::string("local UTC offset is unavailable for IDEA build-log correlation"));
  return resolve_project_ide_build_activity_with_offset(project_root, *offset);
}

std::vector<std::uint64_t> jps_generation_evidence(const IdeBuildActivityEvidence& evidence) {
  std::vector<std::uint64_t> estimates;
  // Only the latest JPS event and the ready lines count; an estimate on the latest IDEA event is
  // left out.
  if (evidence.jps && evidence.jps->process_start_estimate_ms)
    estimates.push_back(*evidence.jps->process_start_estimate_ms);
  for (const BuildEvent& baseline : evidence.idle_baselines) {
    if (baseline.process_start_estimate_ms) estimates.push_back(*baseline.process_start_estimate_ms);
  }
  std::sort(estimates.begin(), estimates.end());
  // `unique` removes only neighbouring duplicates, hence the sort before it: 900, 500, 900 becomes
  // 500, 900.
  estimates.erase(std::unique(estimates.begin(), estimates.end()), estimates.end());
  return estimates;
}

}  // namespace velmora::ide_build_activity
