#pragma once
// Proofs that the bytes about to be emitted are still in the bound file as they were read,
// and the file digests those proofs and the source-specific proofs share.
//
// Every function takes the bound file's descriptor. All but the line test read with
// positioned reads only, so the shared file offset (and with it the stream reader's
// position) is left untouched. Nothing here changes a file. Runs on the caller's thread;
// blocks only in file reads.

#include <cstdint>
#include <span>
#include <vector>

#include "error/result.hpp"
#include "logs/bound_server_log.hpp"
#include "logs/bounded_line_reader.hpp"

namespace velmora::logs {

inline constexpr std::uint64_t emitted_batch_validation_limit = 4194304;
inline constexpr std::uint64_t snapshot_block_bytes = 1048576;

struct FileSnapshotDigest {
  std::vector<Sha256Digest> block_digests;  // one per 1 MiB block, the last possibly shorter
  Sha256Digest total_digest{};
  friend bool operator==(const FileSnapshotDigest&, const FileSnapshotDigest&) = default;
};

// Every line of a contiguous batch still has its raw digest in the file. A batch above the
// validation limit must be one oversized line, proved by its displayed prefix and its final
// line feed.
Status validate_pending_line_file_proofs(int file, std::span<const PendingLogLine> lines);

// The source's own proof still holds on the open descriptor (console capture identity,
// Gradle proved prefix, live log4j rolling anchor); app-owned sources need none.
Status validate_source_file_proof(const BoundServerLogSource& source, int file);

// SHA-256 of [offset, offset + length); the file ending first is "log_source_truncated".
Result<Sha256Digest> sha256_file_range(int file, std::uint64_t offset, std::uint64_t length);

// Per-1 MiB-block and total SHA-256 of the prefix [0, length).
Result<FileSnapshotDigest> digest_file_snapshot(int file, std::uint64_t length);

// Whether the byte just before `offset` is something other than a line feed (false at 0).
// Seeks a duplicate of the descriptor, which shares its offset: use it only before a stream
// reader is positioned on the file.
Result<bool> byte_before_offset_is_not_newline(int file, std::uint64_t offset);

}  // namespace velmora::logs
