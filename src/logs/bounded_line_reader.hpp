#pragma once
// Turns a growing log file into lines with hard bounds: at most `retention_limit` bytes of a
// line are kept for display (longer lines are marked truncated), one call consumes at most
// its work budget, and every consumed byte is hashed so that the emitted byte proofs can
// re-read the same range later. Any byte sequence yields lines; only reads fail.
//
// A reader is single-threaded and belongs to one bound file. An unfinished line (no line
// feed yet, or longer than one budget) stays in the reader and is completed by later calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "digest/sha256_hasher.hpp"
#include "error/result.hpp"
#include "logs/bound_server_log.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::logs {

inline constexpr std::uint64_t stream_line_retention_limit = 262144;
inline constexpr std::uint64_t gradle_proof_line_retention_limit = 65536;
inline constexpr std::uint64_t stream_read_work_budget = 4194304;
// " … [line truncated]": 21 bytes.
inline constexpr std::string_view truncated_line_marker = " \u2026 [line truncated]";

// Where a reader's bytes come from. read() fills at most buffer.size() bytes and returns how
// many; 0 means nothing more for now.
class LogByteSource {
 public:
  virtual ~LogByteSource() = default;
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Reads an owned descriptor from its current offset (EINTR retried).
class DescriptorByteSource final : public LogByteSource {
 public:
  explicit DescriptorByteSource(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  platform::UniqueFd fd_;
};

// A fixed prefix [position, limit) of a file read with positioned reads on a borrowed
// descriptor; the descriptor's own offset is never moved. At or past the limit it gives 0.
class FileSnapshotReader final : public LogByteSource {
 public:
  FileSnapshotReader(int fd, std::uint64_t position, std::uint64_t limit)
      : fd_(fd), position_(position), limit_(limit) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  int fd_;
  std::uint64_t position_;
  std::uint64_t limit_;
};

// One completed line.
struct LogLine {
  std::string text;                // shaped display text (valid UTF-8, carriage return kept)
  std::uint64_t consumed = 0;      // bytes of the line, its line feed included
  Sha256Digest line_digest{};      // over all consumed bytes
  std::uint64_t retained_len = 0;  // bytes kept for display, from the line's first byte
  Sha256Digest retained_digest{};  // over the retained bytes
};
struct NoLineYet {
  friend bool operator==(NoLineYet, NoLineYet) = default;
};
struct BudgetReached {
  friend bool operator==(BudgetReached, BudgetReached) = default;
};
using ReadLineResult = std::variant<LogLine, NoLineYet, BudgetReached>;

class BoundedLineReader {
 public:
  BoundedLineReader(std::unique_ptr<LogByteSource> source, std::uint64_t retention_limit);

  // The next line, or why there is none yet. `work_budget` bounds the bytes this call may
  // consume (none: no bound). Read errors of the source and the accounting overflows are
  // I/O errors.
  Result<ReadLineResult> read_line(std::optional<std::uint64_t> work_budget);

  // Bytes already consumed of the unfinished line (0 right after a completed one).
  std::uint64_t unfinished_consumed() const noexcept { return consumed_; }

 private:
  std::unique_ptr<LogByteSource> source_;
  std::vector<char> input_;
  std::size_t input_begin_ = 0;
  std::size_t input_end_ = 0;
  std::string retained_;
  std::uint64_t retention_limit_;
  std::uint64_t consumed_ = 0;
  digest::Sha256Hasher line_digest_;
  bool truncated_ = false;
};

// One completed line waiting in a stream batch: the file range [start, end) it came from
// (line feed included) with its digests.
struct PendingLogLine {
  std::string line;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Sha256Digest raw_digest{};
  std::uint64_t retained_len = 0;
  Sha256Digest retained_digest{};
};

struct OpenedBoundLogReader {
  BoundedLineReader reader;
  std::uint64_t start_offset = 0;
  bool skip_first_line = false;  // the start lies inside a line: its rest is not shown
};

// A reader over a duplicate of the bound file's descriptor, positioned where reading
// starts: a finalized live log4j source starts at its attach offset (an unfinalized one is
// refused), every other source at 0. Retention limit 262,144.
Result<OpenedBoundLogReader> open_bound_log_reader(const BoundServerLog& bound);

}  // namespace velmora::logs
