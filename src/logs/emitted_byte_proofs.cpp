/*
 * Re-reads a bound log file and compares it with digests and identities taken earlier, to notice a
 * file that was replaced, rewritten or cut short. validate_pending_line_file_proofs checks the
 * ranges of a batch, then hands it to a line-by-line proof or, for one very long line, to a proof
 * of its shown prefix and final line feed. validate_source_file_proof checks the file against what
 * its kind of source recorded. The hashing loops go through read_at, which may return fewer bytes
 * than asked, and continue until their range is covered.
 */
#include "logs/emitted_byte_proofs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::logs {
namespace {

constexpr std::size_t kChunkBytes = 65536;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// One positioned read of up to `want` bytes at `offset`; 0 at the end of the file.
Result<std::size_t> read_at(int file, char* buffer, std::size_t want, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::pread(file, buffer, want, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return VelmoraError::io_last();
  }
}

// Needs ranges already checked as contiguous from begin to end. Chunks and lines need not line up:
// with lines [0, 10) and [10, 25), one read of 25 bytes is hashed in steps of 10 and 15, and a
// line longer than a chunk keeps its hasher running across reads.
Status prove_contiguous_lines(int file, std::span<const PendingLogLine> lines, std::uint64_t begin, std::uint64_t end) {
  std::string buffer(kChunkBytes, '\0');
  std::size_t index = 0;
  std::uint64_t position = begin;
  digest::Sha256Hasher hasher;
  std::uint64_t offset = begin;
  while (offset < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, end - offset));
    const std::size_t got = TRY(read_at(file, buffer.data(), want, offset));
    if (got == 0)
      return VelmoraError::coded(ErrorCode::log_source_truncated, "live log4j output ended during batch proof");
    std::size_t used = 0;
    while (used < got) {
      if (index >= lines.size())
        return VelmoraError::coded(ErrorCode::log_read_failed, "emitted log proof crossed its final range");
      const PendingLogLine& line = lines[index];
      if (position >= line.end || position < line.start) {
        return VelmoraError::coded(ErrorCode::log_read_failed, "emitted log proof left its expected range");
      }
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(got - used, line.end - position));
      hasher.update(std::string_view(buffer.data() + used, step));
      used += step;
      if (position > kU64Max - step)
        return VelmoraError::coded(ErrorCode::log_read_failed, "emitted log proof position overflowed");
      position += step;
      if (position == line.end) {
        if (hasher.finish() != line.raw_digest) {
          return VelmoraError::coded(ErrorCode::log_source_replaced, "live log4j bytes changed before emission");
        }
        ++index;
      }
    }
    if (offset > kU64Max - got)
      return VelmoraError::coded(ErrorCode::log_read_failed, "emitted log proof offset overflowed");
    offset += got;
  }
  if (index != lines.size())
    return VelmoraError::coded(ErrorCode::log_source_truncated, "live log4j batch proof was incomplete");
  return ok();
}

Status prove_oversized_line(int file, const PendingLogLine& line) {
  if (line.end < line.start)
    return VelmoraError::coded(ErrorCode::log_read_failed, "oversized log line range is invalid");
  // Only a line that read_line would truncate at the stream limit fits: over 4194304 bytes long,
  // 262144 of them retained, its text closed by the marker. The bound on start keeps start +
  // 262144 within 64 bits.
  const bool shaped = line.end - line.start > emitted_batch_validation_limit &&
                      line.start < kU64Max - stream_line_retention_limit + 1 &&
                      line.retained_len == stream_line_retention_limit && line.line.size() > 20 &&
                      line.line.ends_with(truncated_line_marker);
  if (!shaped) return VelmoraError::coded(ErrorCode::log_read_failed, "oversized log line proof is invalid");
  // The bytes between this prefix and the final line feed are not re-read, which caps the work at
  // 262144 bytes plus one however long the line is.
  if (TRY(sha256_file_range(file, line.start, stream_line_retention_limit)) != line.retained_digest) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "live log4j displayed bytes changed before emission");
  }
  char last = 0;
  const std::size_t got = TRY(read_at(file, &last, 1, line.end - 1));
  if (got != 1 || last != '\n')
    return VelmoraError::coded(ErrorCode::log_source_replaced, "live log4j line boundary changed before emission");
  return ok();
}

}  // namespace

Status validate_pending_line_file_proofs(int file, std::span<const PendingLogLine> lines) {
  if (lines.empty()) return ok();
  const std::uint64_t begin = lines.front().start;
  std::uint64_t previous_end = begin;
  std::uint64_t total = 0;
  for (const PendingLogLine& line : lines) {
    // Each line must begin where the one before ended, and none may be empty;
    // prove_contiguous_lines relies on both to know which line a byte belongs to.
    if (line.start != previous_end || line.start >= line.end) {
      return VelmoraError::coded(ErrorCode::log_read_failed, "emitted log byte ranges are not contiguous");
    }
    const std::uint64_t length = line.end - line.start;
    if (total > kU64Max - length)
      return VelmoraError::coded(ErrorCode::log_read_failed, "emitted log byte range overflowed");
    total += length;
    previous_end = line.end;
  }
  // A batch of exactly 4194304 bytes is still re-read in full. More than that is accepted for a
  // single line alone, as a line can grow over several read_line calls and so exceed one call's
  // budget.
  if (total <= emitted_batch_validation_limit) return prove_contiguous_lines(file, lines, begin, previous_end);
  if (lines.size() != 1)
    return VelmoraError::coded(ErrorCode::log_read_failed, "emitted log batch exceeds the bounded validation limit");
  return prove_oversized_line(file, lines.front());
}

Status validate_source_file_proof(const BoundServerLogSource& source, int file) {
  if (const auto* console = std::get_if<BoundServerLogSource::IdeConsole>(&source.value)) {
    const struct stat st = TRY(platform::fstat_fd(file));
    if (static_cast<std::int32_t>(st.st_dev) != console->capture_device ||
        static_cast<std::uint64_t>(st.st_ino) != console->capture_inode) {
      return VelmoraError::coded(ErrorCode::log_source_replaced,
                                 "IDE console capture no longer matches the proof-opened inode");
    }
    return ok();
  }
  if (const auto* gradle = std::get_if<BoundServerLogSource::Gradle>(&source.value)) {
    // A file shorter than proof_end already fails here as log_source_truncated. The size test
    // below runs after the hashing and so also notices a file cut in the meantime; bytes added
    // past proof_end do not matter.
    const FileSnapshotDigest snapshot = TRY(digest_file_snapshot(file, gradle->proof_end));
    const struct stat st = TRY(platform::fstat_fd(file));
    const bool same = static_cast<std::uint64_t>(st.st_size) >= gradle->proof_end &&
                      static_cast<std::int32_t>(st.st_dev) == gradle->proof_device &&
                      static_cast<std::uint64_t>(st.st_ino) == gradle->proof_inode &&
                      snapshot.total_digest == gradle->total_digest && snapshot.block_digests == gradle->block_digests;
    if (!same) {
      return VelmoraError::coded(ErrorCode::log_source_replaced,
                                 "Gradle launch proof no longer matches the opened log");
    }
    return ok();
  }
  if (const auto* live = std::get_if<BoundServerLogSource::LiveLog4j>(&source.value)) {
    // With no boundary there is nothing to compare yet; open_bound_log_reader refuses such a
    // source, so it gives no reader for its lines.
    if (!live->attach_boundary) return ok();
    const LiveLog4jAttachBoundary& boundary = *live->attach_boundary;
    const LiveLog4jAnchor& anchor = boundary.anchor;
    // Tested before the sum, as a wrapped anchor_end would come out small and could pass the size
    // test.
    if (anchor.offset > kU64Max - anchor.length) {
      return VelmoraError::coded(ErrorCode::log_source_replaced, "live log4j attach anchor overflowed");
    }
    const std::uint64_t anchor_end = anchor.offset + anchor.length;
    const struct stat st = TRY(platform::fstat_fd(file));
    // The device is narrowed to signed 32 bits and widened again to match how boundary.device is
    // held: low 32 bits of all ones compare as -1.
    const bool same_file = static_cast<std::uint64_t>(st.st_size) >= anchor_end &&
                           static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev)) == boundary.device &&
                           static_cast<std::uint64_t>(st.st_ino) == boundary.inode;
    if (!same_file) {
      return VelmoraError::coded(ErrorCode::log_source_replaced,
                                 "live log4j attach boundary no longer matches the opened inode");
    }
    // The length test comes first, so a bad anchor cannot cause a read of more than 65536 bytes.
    // The anchor may move forward with written batches but must not end before attach_offset: with
    // an attach at 5000, one covering [4000, 5000) passes this test and one ending at 4999 does
    // not.
    if (anchor.length > live_log4j_anchor_max_length || anchor_end < boundary.attach_offset ||
        TRY(sha256_file_range(file, anchor.offset, anchor.length)) != anchor.digest) {
      return VelmoraError::coded(ErrorCode::log_source_replaced, "live log4j attach generation boundary changed");
    }
    return ok();
  }
  return ok();  // app-owned sources carry no file proof of their own
}

Result<Sha256Digest> sha256_file_range(int file, std::uint64_t offset, std::uint64_t length) {
  digest::Sha256Hasher hasher;
  if (length == 0) return hasher.finish();
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, length)), '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    if (offset > kU64Max - done)
      return VelmoraError::coded(ErrorCode::log_source_truncated, "Gradle log proof block ended during validation");
    const std::size_t got = TRY(read_at(file, buffer.data(), want, offset + done));
    if (got == 0)
      return VelmoraError::coded(ErrorCode::log_source_truncated, "Gradle log proof block ended during validation");
    hasher.update(std::string_view(buffer.data(), got));
    done += got;
  }
  return hasher.finish();
}

// A prefix of 2621440 bytes gives three block digests, over 1048576, 1048576 and 524288 bytes.
Result<FileSnapshotDigest> digest_file_snapshot(int file, std::uint64_t length) {
  FileSnapshotDigest out;
  digest::Sha256Hasher total;
  digest::Sha256Hasher block;
  std::uint64_t in_block = 0;
  std::string buffer(kChunkBytes, '\0');
  std::uint64_t offset = 0;
  while (offset < length) {
    // Never let a chunk cross a block border, so each block digest covers exactly its block.
    const std::uint64_t want = std::min<std::uint64_t>({kChunkBytes, length - offset, snapshot_block_bytes - in_block});
    const std::size_t got = TRY(read_at(file, buffer.data(), static_cast<std::size_t>(want), offset));
    if (got == 0) return VelmoraError::coded(ErrorCode::log_source_truncated, "Gradle log snapshot ended during proof");
    const std::string_view bytes(buffer.data(), got);
    total.update(bytes);
    block.update(bytes);
    in_block += got;
    offset += got;
    if (in_block == snapshot_block_bytes) {
      out.block_digests.push_back(block.finish());
      in_block = 0;
    }
  }
  // An exact multiple of the block size has nothing left over and adds no empty block; a length of
  // 0 gives no block digests at all.
  if (in_block > 0) out.block_digests.push_back(block.finish());
  out.total_digest = total.finish();
  return out;
}

// For a file holding ab, a line feed and cd, offset 3 looks at the line feed and gives false,
// while offset 4 looks at c and gives true, meaning it lies inside a line.
Result<bool> byte_before_offset_is_not_newline(int file, std::uint64_t offset) {
  if (offset == 0) return false;
  if (offset - 1 > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return VelmoraError::io_errno(EINVAL);
  // Duplicating does not give a separate offset: the seek and the read move that of file too,
  // leaving it at offset on success.
  platform::UniqueFd duplicate(::fcntl(file, F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return VelmoraError::io_last();
  if (::lseek(duplicate.get(), static_cast<off_t>(offset - 1), SEEK_SET) < 0) return VelmoraError::io_last();
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(duplicate.get(), &byte, 1);
    if (n == 1) return byte != '\n';
    if (n == 0) return IoError::custom(IoKind::unexpected_eof, "failed to fill whole buffer");
    if (errno != EINTR) return VelmoraError::io_last();
  }
}

}  // namespace velmora::logs
