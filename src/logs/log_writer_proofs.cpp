/*
 * Finds the processes that hold a log open for writing by walking /proc, and decides whether they
 * prove that one expected process owns it. The lookup matches descriptors by device and inode,
 * reads each one's offset and flags, and gathers the result in an LsofWriterLookup. The waiting
 * function repeats that lookup until a writer appears, then passes it to the validators, which
 * check first the pid and then, depending on the kind of log, the write position. Separate helpers
 * ask ps for a parent pid and follow a process snapshot upwards to test ancestry. An inspection
 * that fails unexpectedly is reported as an error, not as an absence of writers.
 */
#include "logs/log_writer_proofs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <unordered_set>

#include "platform/dir_stream.hpp"
#include "platform/directory_reader.hpp"
#include "platform/proc_file.hpp"
#include "platform/proc_pids.hpp"
#include "platform/unique_fd.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "rt/wait.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::logs {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCannotInspect = "bound log writer ownership cannot be inspected";
constexpr std::string_view kMalformedSnapshot = "malformed IDE console process ancestry snapshot";
constexpr std::size_t kFdinfoBound = 4096;
constexpr int kDescriptorAttempts = 3;
constexpr std::size_t kPsOutputLimit = 1 << 20;
// A wait of 5 s with 500 ms pauses gives about ten pauses at most, and fewer when the lookups
// themselves are slow.
constexpr auto kWriterWait = std::chrono::seconds(5);
constexpr auto kWriterPoll = std::chrono::milliseconds(500);

VelmoraError unbound(std::string_view detail) { return VelmoraError::coded(ErrorCode::unbound_log_source, detail); }

// A decimal pid: positive, fits a signed 32-bit number.
std::optional<std::uint32_t> parse_positive_pid(std::string_view s) {
  const auto value = text::parse_decimal<std::uint32_t>(s, text::PlusSign::accepted);
  // Zero is refused, and the largest pid accepted is 2147483647.
  if (!value || *value == 0 || *value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return value;
}

// Tells a process that has gone, or that may not be read, from a real failure. The walk skips the
// former and gives up on the latter.
bool means_unseen(int error_number) {
  return error_number == ENOENT || error_number == ESRCH || error_number == EACCES || error_number == EPERM;
}

// The decimal names of an open directory stream, in numeric order.
Result<std::vector<std::uint32_t>> numeric_entries(DIR* dir) {
  std::vector<std::uint32_t> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // it has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && errno != ENOENT && errno != ESRCH) return VelmoraError::io_last();
      break;
    }
    // Names that are not numbers, such as `self` in /proc, are dropped here.
    if (const auto n = text::parse_decimal<std::uint32_t>(entry->d_name)) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One fdinfo text in parsed form. `inode` stays empty when the text has no readable `ino` line,
// and the caller then has to rely on its stats alone.
struct FdInfo {
  std::uint64_t pos = 0;
  unsigned flags = 0;
  std::optional<std::uint64_t> inode;
};

// Reads `key: value` lines in any order and ignores keys it does not know. A text with `pos: 120`
// and `flags: 02001` gives the offset 120 and the flags 1025, since flags are written in octal. A
// missing or malformed `pos` or `flags` makes the whole result empty.
std::optional<FdInfo> parse_fdinfo(std::string_view text) {
  FdInfo info;
  bool have_pos = false;
  bool have_flags = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
    if (key == "pos") {
      const auto v = text::parse_decimal<std::uint64_t>(value, text::PlusSign::accepted);
      if (!v) return std::nullopt;
      info.pos = *v;
      have_pos = true;
    } else if (key == "flags") {
      const auto v = text::parse_unsigned_in_base<unsigned>(value, 8);
      if (!v) return std::nullopt;
      info.flags = *v;
      have_flags = true;
    } else if (key == "ino") {
      info.inode = text::parse_decimal<std::uint64_t>(value, text::PlusSign::accepted);
    }
  }
  if (!have_pos || !have_flags) return std::nullopt;
  return info;
}

// The offset comes from fdinfo and the size from the stat made after it, so the two may belong to
// slightly different moments.
struct DescriptorFacts {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  FdInfo info;
};

// The open file behind one descriptor of another process, read through that process's pinned
// descriptor directory (`fd_dir`, /proc/<pid>/fd; its fdinfo folder beside it), so that every
// reading is of the one process instance listed, and bracketed by two stats so that a
// descriptor closed or reused meanwhile is not mistaken for the file it held when listed.
// Nothing when the descriptor or its process is gone, not ours to read, or now holds another
// file: it is then no descriptor of the listed file, as for a listing made a moment later.
//
// A bracket whose size did not move gives an offset and a size read at one moment, and a few
// are tried for one. A file its writer keeps growing may never hold still that long; then the
// last reading gives the offset and the size read after it, as `lsof`'s own separate readings
// would.
Result<std::optional<DescriptorFacts>> inspect_descriptor(int fd_dir, std::uint32_t fd, const struct stat& first) {
  const std::string name = std::to_string(fd);
  const std::string info_name = "../fdinfo/" + name;
  struct stat before = first;
  std::optional<DescriptorFacts> growing;
  for (int attempt = 0; attempt < kDescriptorAttempts; ++attempt) {
    const auto text = TRY(platform::read_proc_file_at(fd_dir, info_name.c_str(), kFdinfoBound));
    if (!text) return std::optional<DescriptorFacts>();
    const auto info = parse_fdinfo(*text);
    // Text that was read but cannot be understood is an error, not a skipped descriptor, because
    // skipping could hide a writer.
    if (!info) return unbound(kCannotInspect);
    struct stat after {};
    if (::fstatat(fd_dir, name.c_str(), &after, 0) != 0) return std::optional<DescriptorFacts>();
    if (after.st_dev != first.st_dev || after.st_ino != first.st_ino) return std::optional<DescriptorFacts>();
    // The offset and flags read may still be those of a file held in between.
    const bool held_throughout = !info->inode || *info->inode == static_cast<std::uint64_t>(after.st_ino);
    if (held_throughout) {
      const DescriptorFacts facts{after.st_dev, after.st_ino, static_cast<std::uint64_t>(after.st_size), *info};
      // If the size is 100 before and after the reading, the facts are returned at once. With
      // sizes 100, 120, 140 and 160 around three readings no pair agrees, and the last reading is
      // returned with size 160.
      if (before.st_size == after.st_size) return std::optional(facts);
      growing = facts;
    }
    before = after;
  }
  if (growing) return growing;
  // Reached when in each attempt fdinfo named a different inode from the stat that followed it, so
  // no reading can be tied to the file.
  return unbound(kCannotInspect);
}

void add_descriptor(LsofWriterLookup& lookup, const DescriptorFacts& facts, std::uint32_t pid, std::int32_t device,
                    std::uint64_t inode) {
  // The device is narrowed to 32 bits on this side because the expected value is held in that
  // width; comparing the full number could reject the right file.
  if (static_cast<std::int32_t>(facts.device) != device || static_cast<std::uint64_t>(facts.inode) != inode) {
    lookup.other_file_seen = true;
    return;
  }
  // Set for readers too, so that a file which was found but has no writer can be told from one
  // that was not found at all.
  lookup.inspected_target = true;
  // The access mode is a small number inside the flags, not a set of bits: O_RDONLY is 0, so it
  // must be masked out and compared.
  const unsigned access = facts.info.flags & O_ACCMODE;
  if (access != O_WRONLY && access != O_RDWR) return;
  const bool append = (facts.info.flags & O_APPEND) != 0;
  // One entry per descriptor, while `writer_pids` holds a process once. A process with the log
  // open twice for writing therefore looks exclusive by pid but shows two descriptors.
  lookup.descriptors.push_back(WriterDescriptor{facts.info.pos, facts.size, pid, append});
  lookup.writer_pids.insert(pid);
  if (append) lookup.append_pids.insert(pid);
  if (lookup.write_descriptor_count != std::numeric_limits<std::uint64_t>::max()) ++lookup.write_descriptor_count;
}

Result<process::ProcessOutput> run_ps(std::vector<std::string> arguments) {
  platform::SpawnRequest command = process::credential_free_std_command("/bin/ps");
  for (auto& a : arguments) command.argv.push_back(std::move(a));
  return process::run_std_command_bounded(std::move(command), "/bin/ps", kPsOutputLimit);
}

}  // namespace

Result<LsofWriterLookup> app_owned_log_writer_lookup(const fs::path& path, std::int32_t device, std::uint64_t inode) {
  LsofWriterLookup lookup;
  struct stat at_path {};
  // lstat does not follow a symbolic link, so a link put in the log's place is judged as itself
  // and not as the file it points to.
  if (::lstat(path.c_str(), &at_path) != 0) {
    // A missing path gives an empty lookup, not an error; the caller decides what the absence
    // means.
    if (errno == ENOENT || errno == ENOTDIR) return lookup;
    return unbound(kCannotInspect);
  }
  const platform::DirStream proc(::opendir("/proc"));
  if (!proc) return unbound(kCannotInspect);
  const auto pids = numeric_entries(proc.get());
  if (!pids) return unbound(kCannotInspect);
  // The kernel's own processes hold no descriptors.
  const std::unordered_set<std::uint32_t> kernel_own = platform::kernel_own_pids();
  std::vector<std::uint32_t> fds;
  for (const std::uint32_t pid : *pids) {
    if (kernel_own.contains(pid)) continue;
    // Each process through its descriptor folder, which pins that one process: once it has
    // ended nothing under it can be read, even when another process has taken its pid.
    const std::string folder = std::to_string(pid) + "/fd";
    platform::UniqueFd opened(::openat(::dirfd(proc.get()), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
      if (means_unseen(errno)) continue;
      return unbound(kCannotInspect);
    }
    platform::DirectoryReader fd_dir(std::move(opened));
    // The vector is shared by all rounds of the loop, so numbers left from the previous process
    // must go.
    fds.clear();
    for (;;) {
      const auto entry = fd_dir.next();
      if (!entry) {
        // A process that ends while its folder is listed reads as gone from there on.
        const auto* io = entry.error().as<VelmoraError::Io>();
        if (io && io->error.os_errno && (*io->error.os_errno == ENOENT || *io->error.os_errno == ESRCH)) break;
        return unbound(kCannotInspect);
      }
      if (!*entry) break;
      if (const auto fd = text::parse_decimal<std::uint32_t>((*entry)->name)) fds.push_back(*fd);
    }
    std::sort(fds.begin(), fds.end());
    for (const std::uint32_t fd : fds) {
      struct stat st {};
      // Flags of 0 make the stat follow the /proc link to the open file itself.
      if (::fstatat(fd_dir.descriptor(), std::to_string(fd).c_str(), &st, 0) != 0) continue;  // closed meanwhile
      // Matching by identity and not by name leaves out a descriptor that still holds an older
      // file once found at this path.
      if (st.st_dev != at_path.st_dev || st.st_ino != at_path.st_ino) continue;  // not listed for this path
      const auto facts = TRY(inspect_descriptor(fd_dir.descriptor(), fd, st));
      if (facts) add_descriptor(lookup, *facts, pid, device, inode);
    }
  }
  return lookup;
}

// Proves identity twice: first for the file already open in `bound`, then for whatever the path
// names now. A log renamed away and created anew passes the first check and fails the second.
Result<LsofWriterLookup> bound_log_writer_lookup(const BoundServerLog& bound) {
  struct stat st {};
  if (::fstat(bound.file.get(), &st) != 0) return VelmoraError::io_last();
  if (static_cast<std::int32_t>(st.st_dev) != bound.device || static_cast<std::uint64_t>(st.st_ino) != bound.inode) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "opened server log identity changed");
  }
  LsofWriterLookup lookup = TRY(app_owned_log_writer_lookup(bound.log_path, bound.device, bound.inode));
  // This process has the log open itself, so the walk should meet at least that descriptor while
  // the path names the same file. Meeting none means that the path leads elsewhere.
  if (lookup.other_file_seen || !lookup.inspected_target) {
    return VelmoraError::coded(ErrorCode::log_source_replaced,
                               "writer lookup did not inspect the opened server log inode");
  }
  return lookup;
}

// Waits just for a writer to exist. The first lookup that shows one is final: if it is the wrong
// process or there are several, the error is returned without another try.
Status wait_for_exclusive_log_writer(const BoundServerLog& bound) {
  const std::uint32_t expected = expected_writer_pid(bound);
  const auto deadline = rt::Deadline::after(kWriterWait);
  for (;;) {
    const LsofWriterLookup lookup = TRY(bound_log_writer_lookup(bound));
    if (!lookup.writer_pids.empty()) {
      return validate_expected_exclusive_writer(bound.source.kind(), bound.source.early_file(), lookup, expected);
    }
    // Tested after the lookup, so at least one lookup is made. The pause below is cut at the
    // deadline, which leaves room for a last lookup when the time is up.
    if (deadline.passed()) {
      return VelmoraError::coded(ErrorCode::unbound_log_source, "no live writer owns the bound log");
    }
    rt::sleep_until(rt::Deadline::after(kWriterPoll).earliest(deadline), rt::Interrupt::none());
  }
}

Status validate_expected_exclusive_writer(BoundServerLogSourceKind kind, bool early_file,
                                          const LsofWriterLookup& lookup, std::uint32_t expected_pid) {
  if (lookup.writer_pids.empty())
    return VelmoraError::coded(ErrorCode::unbound_log_source, "bound log no longer has a live writer");
  // A single writer with another pid fails in the same way as several writers: both end in the
  // shared-log error below.
  if (lookup.writer_pids.size() == 1 && *lookup.writer_pids.begin() == expected_pid) {
    return validate_writer_descriptor_boundary(kind, early_file, lookup);
  }
  return VelmoraError::coded(ErrorCode::shared_log_source, "bound log writer ownership is not exclusive");
}

// Adds the proof that depends on where the log comes from; the pid has already been checked by the
// caller above. An app-owned log needs nothing more, and a gradle log needs the console proof only
// when it is an early file.
Status validate_writer_descriptor_boundary(BoundServerLogSourceKind kind, bool early_file,
                                           const LsofWriterLookup& lookup) {
  switch (kind) {
    case BoundServerLogSourceKind::app_owned:
      return ok();
    case BoundServerLogSourceKind::ide_console:
      return validate_current_generation_console_writer_descriptor_boundary(lookup);
    case BoundServerLogSourceKind::gradle:
      if (early_file) return validate_current_generation_console_writer_descriptor_boundary(lookup);
      return ok();
    case BoundServerLogSourceKind::live_log4j: {
      if (lookup.descriptors.size() != 1) {
        return VelmoraError::coded(ErrorCode::capture_unavailable_for_existing_ide_launch,
                                   "the configured DailyFileLog is not held through one writer descriptor");
      }
      const WriterDescriptor& d = lookup.descriptors.front();
      // An appending writer adds at the end whatever its offset says. Without O_APPEND the offset
      // must equal the size: 4096 of 4096 passes, 4000 of 4096 does not.
      if (lookup.write_descriptor_count != 1 || !(d.append || d.offset == d.size)) {
        return VelmoraError::coded(ErrorCode::capture_unavailable_for_existing_ide_launch,
                                   "the configured DailyFileLog writer boundary cannot be proved");
      }
      return ok();
    }
  }
  return ok();
}

Status validate_current_generation_console_writer_descriptor_boundary(const LsofWriterLookup& lookup) {
  if (lookup.descriptors.size() != 1) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "console log is not held by one current-generation writer");
  }
  const WriterDescriptor& d = lookup.descriptors.front();
  // If an earlier launch left 5000 bytes and the new writer has put 1200 over them, the offset is
  // 1200 and the size 5000, so 3800 old bytes remain and the log is refused. Append mode is
  // refused too, because writing at the end says nothing about what lies before it.
  if (lookup.write_descriptor_count != 1 || d.append || d.offset != d.size) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "console writer has not proved that no earlier-launch tail remains");
  }
  return ok();
}

Result<std::optional<std::uint32_t>> process_parent_pid(std::uint32_t pid) {
  // The empty heading in `ppid=` makes ps print the number without a title line.
  const process::ProcessOutput out = TRY(run_ps({"-o", "ppid=", "-p", std::to_string(pid)}));
  if (out.status != 0) return std::optional<std::uint32_t>();
  // A parent of 0, as the first process has, also comes back empty because the parser takes
  // positive numbers only.
  return parse_positive_pid(text::trim(out.stdout_text));
}

// Turns lines of pid and parent pid into a table: `412 1` stores 1 under 412. Blank lines are
// skipped, and a pid listed twice keeps its last parent. One malformed line rejects the whole
// snapshot, since a lost row could break a chain without notice.
Result<ProcessParentTable> parse_process_parent_snapshot(std::string_view text) {
  ProcessParentTable table;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line).empty()) continue;
    const auto fields = text::split_white_space(line);
    if (fields.size() != 2) return unbound(kMalformedSnapshot);
    const auto pid = parse_positive_pid(fields[0]);
    // Unlike the pid, the parent may be 0, which marks the top of a chain.
    const auto parent = text::parse_decimal<std::uint32_t>(fields[1], text::PlusSign::accepted);
    if (!pid || !parent || *parent > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      return unbound(kMalformedSnapshot);
    }
    table[*pid] = *parent;
  }
  return table;
}

// Climbs from the descendant one parent at a time. With rows 30 to 20 and 20 to 10, asking whether
// 10 is an ancestor of 30 moves to 20 in the first step and answers true in the second.
Result<bool> parse_process_ancestry_snapshot(std::string_view text, std::uint32_t descendant, std::uint32_t ancestor) {
  // A process does not count as its own ancestor; this is answered before the text is parsed, so a
  // malformed snapshot goes unreported here.
  if (descendant == ancestor) return false;
  const ProcessParentTable table = TRY(parse_process_parent_snapshot(text));
  std::set<std::uint32_t> visited;
  std::uint32_t current = descendant;
  for (int step = 0; step < process_ancestry_safety_depth; ++step) {
    // Rows 5 to 6 and 6 to 5 would circle for ever; the third step meets 5 again and ends with an
    // error.
    if (!visited.insert(current).second)
      return VelmoraError::coded(ErrorCode::unbound_log_source, "cycle in IDE console process ancestry");
    const auto it = table.find(current);
    // A pid without a row ends the chain, and the answer is a plain no, not an error.
    if (it == table.end()) return false;
    if (it->second == ancestor) return true;
    if (it->second == 0) return false;
    current = it->second;
  }
  return VelmoraError::coded(ErrorCode::unbound_log_source, "IDE console process ancestry exceeds the safety depth");
}

}  // namespace velmora::logs
