#pragma once
// Who holds a log file open for writing, and the judgements built on that evidence: one
// live, exclusive writer whose descriptor sits where the source's kind requires. Also the
// parentage of processes (one parent pid, the pid-to-parent table and its ancestry walk).
//
// The writer evidence is read from /proc: each process's descriptor links (device, inode and
// size of the open file) and fdinfo (the offset `pos`, the access mode and O_APPEND of
// `flags`). Processes whose descriptors the engine may not read are not seen, as with any
// unprivileged inspection. Parent pids come from `/bin/ps`.
//
// All calls run on the caller's thread and hold no lock. Another process can open or close
// the file at any moment: callers repeat a lookup where it matters rather than trusting an
// earlier one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "logs/bound_server_log.hpp"

namespace velmora::logs {

// One open descriptor of the target file with write or read-write access.
struct WriterDescriptor {
  std::uint64_t offset = 0;  // the descriptor's file offset
  std::uint64_t size = 0;    // the file's size when the descriptor was inspected
  std::uint32_t pid = 0;
  bool append = false;  // opened with O_APPEND
  friend bool operator==(const WriterDescriptor&, const WriterDescriptor&) = default;
};

struct LsofWriterLookup {
  std::vector<WriterDescriptor> descriptors;  // in pid order, then descriptor order
  std::set<std::uint32_t> writer_pids;
  std::set<std::uint32_t> append_pids;
  std::uint64_t write_descriptor_count = 0;  // saturating
  bool inspected_target = false;             // some listed descriptor (any access) is the target file
  bool other_file_seen = false;              // some listed descriptor is another file now at the path
  friend bool operator==(const LsofWriterLookup&, const LsofWriterLookup&) = default;
};

// The descriptors of every process that refer to the file now at `path` (not following a
// final link). Nothing at the path gives an empty lookup. Fails with "unbound_log_source:
// bound log writer ownership cannot be inspected" when /proc cannot be read or a descriptor
// keeps changing under inspection.
Result<LsofWriterLookup> app_owned_log_writer_lookup(const std::filesystem::path& path, std::int32_t device,
                                                     std::uint64_t inode);

// The lookup for the bound file, after checking that the bound descriptor is still the
// bound device and inode; a lookup that saw another file, or not the bound one, is
// "log_source_replaced".
Result<LsofWriterLookup> bound_log_writer_lookup(const BoundServerLog& bound);

// Waits (500 ms steps, at most 5 s) for some writer of the bound file, then requires it to be
// exactly the binding's expected writer with the right descriptor boundary.
Status wait_for_exclusive_log_writer(const BoundServerLog& bound);

// One writer pid, the expected one, and the descriptor boundary of the source kind.
Status validate_expected_exclusive_writer(BoundServerLogSourceKind kind, bool early_file,
                                          const LsofWriterLookup& lookup, std::uint32_t expected_pid);

// App-owned: accepted. IDE console, and Gradle when the daemon log predates the daemon: the
// current-generation console rule. Live log4j: one writer descriptor, appending or at the
// file's end.
Status validate_writer_descriptor_boundary(BoundServerLogSourceKind kind, bool early_file,
                                           const LsofWriterLookup& lookup);

// Exactly one writer descriptor, not appending, at offset == size: the writer opened the
// file for this launch and wrote all of it through that descriptor.
Status validate_current_generation_console_writer_descriptor_boundary(const LsofWriterLookup& lookup);

// The parent pid `/bin/ps` reports for `pid`; none when ps fails or prints no positive pid.
// A failure to start ps is an I/O error.
Result<std::optional<std::uint32_t>> process_parent_pid(std::uint32_t pid);

using ProcessParentTable = std::map<std::uint32_t, std::uint32_t>;

// "pid ppid" lines (blank lines skipped, a later line for a pid wins); anything else is
// "unbound_log_source: malformed IDE console process ancestry snapshot".
Result<ProcessParentTable> parse_process_parent_snapshot(std::string_view text);

// Whether `ancestor` is a strict ancestor of `descendant` in the snapshot, within 32 steps.
Result<bool> parse_process_ancestry_snapshot(std::string_view text, std::uint32_t descendant, std::uint32_t ancestor);

inline constexpr int process_ancestry_safety_depth = 32;

}  // namespace velmora::logs
