/*
 * Turns the kernel's mount table into a list of mount points and finds the one that holds a given
 * path. The table is read whole, split into lines and unescaped; a malformed line fails the entire
 * list, so no partial inventory is returned. Failed reads and empty tables are retried a few
 * times. Nothing is cached, so each query reads the table again.
 */
#include "jps_watch/macos_fsevents_mounts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "jps_state/broker_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps::mount_inventory {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMountTableBytesBound = 4 * 1024 * 1024;

// The table's octal escapes (\040 for a space, \011, \012, \134) back into bytes.
std::string unescape_mount_field(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t at = 0; at < field.size(); ++at) {
    // A backslash without three octal digits after it is kept as it stands. For \040 the sum is
    // 0*64 + 4*8 + 0 = 32, a space. Decoded bytes are not looked at again, so \134040 becomes the
    // literal text \040.
    if (field[at] == '\\' && at + 3 < field.size() && octal(field[at + 1]) && octal(field[at + 2]) &&
        octal(field[at + 3])) {
      out.push_back(static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 + (field[at + 3] - '0')));
      at += 3;
      continue;
    }
    out.push_back(field[at]);
  }
  return out;
}

Result<std::string> read_mount_table() {
  platform::UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return VelmoraError::message(std::strerror(errno));
  std::string table;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::message(std::strerror(errno));
    }
    if (got == 0) return table;
    table.append(buffer, static_cast<std::size_t>(got));
    // Tested after each chunk, so the buffer can exceed the bound by less than one read before the
    // call fails.
    if (table.size() > kMountTableBytesBound) {
      return VelmoraError::message("mounted-filesystem inventory exceeds its safety bound");
    }
  }
}

}  // namespace

Result<std::vector<fs::path>> parse_mountinfo(std::string_view table) {
  std::vector<fs::path> points;
  std::size_t at = 0;
  while (at < table.size()) {
    // Without a final newline, find returns npos and the minimum makes the line end at the table's
    // end.
    const std::size_t end = std::min(table.find('\n', at), table.size());
    const std::string_view line = table.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    // mount id, parent id, major:minor, root, mount point, ...
    std::size_t field_start = 0;
    std::string_view mount_point;
    bool terminated = false;
    // In "25 1 8:2 / /home rw" the loop steps over four fields and takes /home.
    for (int field = 0; field <= 4; ++field) {
      const std::size_t space = line.find(' ', field_start);
      if (field == 4) {
        // A mount point must be followed by a space; a line cut off inside it could otherwise pass
        // as a shorter, valid path.
        terminated = space != std::string_view::npos;
        mount_point =
            line.substr(field_start, space == std::string_view::npos ? line.size() - field_start : space - field_start);
        break;
      }
      if (space == std::string_view::npos) {
        field_start = line.size();
        break;
      }
      field_start = space + 1;
    }
    if (!terminated) return VelmoraError::message("mounted-filesystem inventory contains an unterminated path");
    // Unescaping has to wait until the fields are split, or a space inside a mount point would end
    // it early.
    const std::string point = unescape_mount_field(mount_point);
    if (point.empty()) return VelmoraError::message("mounted-filesystem inventory contains an empty path");
    const auto normalized = TRY(normalize_absolute_path(point));
    if (normalized.native() != point) {
      return VelmoraError::message("mounted-filesystem inventory contains a non-normalized path");
    }
    if (points.size() == kMountInventoryBound) {
      return VelmoraError::message("mounted-filesystem inventory exceeds its safety bound");
    }
    points.emplace_back(point);
  }
  if (points.empty()) return VelmoraError::message("empty mounted-filesystem inventory");
  return points;
}

Result<std::vector<fs::path>> mounted_filesystem_points() {
  std::string last_failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto table = read_mount_table();
    if (table) {
      auto points = parse_mountinfo(*table);
      // The retry decision rests on the exact message texts, here and in the size check below, so
      // they must change together with the places that produce them. A malformed table is returned
      // at once.
      if (points || points.error().text() != "empty mounted-filesystem inventory") return points;
      last_failure = points.error().text();
    } else {
      if (table.error().text() == "mounted-filesystem inventory exceeds its safety bound") return table.error();
      last_failure = table.error().text();
    }
    std::this_thread::yield();
  }
  return VelmoraError::message(fmt::format(
      "cannot enumerate mounted filesystems for FSEvents coverage after bounded retries: {}", last_failure));
}

Result<fs::path> mount_point_holding(const fs::path& canonical_path) {
  const auto points = TRY(mounted_filesystem_points());
  std::optional<fs::path> deepest;
  for (const auto& point : points) {
    if (!path_root_index::lies_under_or_equals(canonical_path, point)) continue;
    // With mounts /, /home and /home/u, a path below /home/u matches all three, and the one with
    // the most components wins. Two matches of equal depth are the same path, so a tie changes
    // nothing.
    if (!deepest || std::distance(point.begin(), point.end()) >= std::distance(deepest->begin(), deepest->end())) {
      deepest = point;
    }
  }
  if (!deepest) return VelmoraError::message("mounted-filesystem inventory has no mount for the project volume");
  return *deepest;
}

}  // namespace velmora::headless_jps::mount_inventory
