#pragma once
// The private transcript of a server-log window: every streamed line is appended to two anonymous
// files in the user's temporary directory (the text, and a fixed-width index of 24 bytes per row:
// sequence, content offset, content length, little-endian), so memory does not grow with the log.
// Readers page through immutable snapshots; a reset starts a new generation and makes older
// snapshots stale. The transcript also keeps the figures a table lays out by: the widest line by
// UTF-16 length and the widest rendered width. One lock serializes every operation; the object is
// shared between the stream delivery, the table and background searches.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_ops/server_log_stream.hpp"

namespace velmora::mac {

// Width of text drawn in the transcript font, in points. Implementations are safe to call from
// any thread.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  virtual double width(std::string_view text) const = 0;
};

struct ServerLogTranscriptError {
  enum class Kind {
    temporaryStorageUnavailable,
    readFailed,
    writeFailed,
    closed,
    staleSnapshot,
    invalidRange,
    nonIncreasingSequence,
    sizeOverflow,
    contentReadLimitExceeded
  };
  Kind kind = Kind::closed;
  std::int32_t errorNumber = 0;  // for the first three kinds; never part of the text
  std::string description() const;
  bool operator==(const ServerLogTranscriptError&) const = default;
};

template <class T>
using TranscriptResult = std::expected<T, ServerLogTranscriptError>;

struct ServerLogTranscriptSnapshot {
  std::string transcriptID;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  std::int64_t lineCount = 0;
  std::int64_t contentByteCount = 0;
  std::optional<std::uint64_t> lastSequence;
  std::optional<std::int64_t> widestLineRow;
  std::int64_t maxUTF16Length = 0;
  double maximumRenderedLineWidth = 0;
  // The oldest lines given up to the storage bound, and their bytes; rows count from the first
  // line kept.
  std::int64_t droppedLineCount = 0;
  std::int64_t droppedContentByteCount = 0;
  bool operator==(const ServerLogTranscriptSnapshot&) const = default;
};

class ServerLogTranscript {
 public:
  // What a transcript keeps on disk (text and index together): the temporary folder is often
  // memory-backed, and a chatty server may stay open for days.
  static constexpr std::int64_t defaultStorageLimit = 512LL * 1024 * 1024;
  // Past the limit whole pages of the oldest rows are dropped.
  static constexpr std::int64_t droppedPageRows = 256;

  // Creates both files; `temporaryStorageUnavailable` when it cannot.
  static TranscriptResult<std::unique_ptr<ServerLogTranscript>> create(std::shared_ptr<const TextMeasurer> measurer,
                                                                       std::int64_t storageLimit = defaultStorageLimit);
  ~ServerLogTranscript() { close(); }
  ServerLogTranscript(const ServerLogTranscript&) = delete;
  ServerLogTranscript& operator=(const ServerLogTranscript&) = delete;

  TranscriptResult<ServerLogTranscriptSnapshot> snapshot();
  // Stores the lines as new rows; their sequences must keep increasing. All or nothing. Then drops
  // the oldest pages while the kept rows take more than the storage limit (never the last page).
  TranscriptResult<ServerLogTranscriptSnapshot> append(const std::vector<ServerLogLine>& lines);
  TranscriptResult<ServerLogTranscriptSnapshot> reset();
  // The first rows of [lowerRow, upperRow): at most `maximumRows`, and at most
  // `maximumContentBytes` of text (always at least one row).
  TranscriptResult<std::vector<ServerLogLine>> lines(std::int64_t lowerRow, std::int64_t upperRow,
                                                     const ServerLogTranscriptSnapshot& snapshot,
                                                     std::int64_t maximumRows, std::int64_t maximumContentBytes);
  TranscriptResult<std::optional<ServerLogLine>> line(std::int64_t row, const ServerLogTranscriptSnapshot& snapshot,
                                                      std::int64_t maximumContentBytes);
  // The row holding the sequence in the snapshot; none on any failure.
  std::optional<std::int64_t> row(std::uint64_t sequence, const ServerLogTranscriptSnapshot& snapshot);
  // Idempotent.
  void close();

  const std::string& transcriptID() const { return transcriptID_; }

 private:
  explicit ServerLogTranscript(std::shared_ptr<const TextMeasurer> measurer);
  bool isOpen() const { return !isClosed_ && contentDescriptor_ >= 0 && indexDescriptor_ >= 0; }
  ServerLogTranscriptSnapshot currentSnapshot() const;
  std::optional<ServerLogTranscriptError> validate(const ServerLogTranscriptSnapshot& snapshot) const;
  TranscriptResult<double> renderedWidth(std::string_view text, bool printableASCII) const;
  void closeLocked();
  std::optional<ServerLogTranscriptError> dropOldestPagesIfNeeded();
  // A snapshot's row as a row of the files, or none when it has been dropped.
  std::optional<std::int64_t> fileRow(std::int64_t row, const ServerLogTranscriptSnapshot& snapshot) const;

  const std::string transcriptID_;
  std::shared_ptr<const TextMeasurer> measurer_;
  double asciiGlyphWidth_ = 0;
  mutable std::mutex lock_;
  int contentDescriptor_ = -1;
  int indexDescriptor_ = -1;
  std::uint64_t generation_ = 1;
  std::uint64_t revision_ = 0;
  std::int64_t lineCount_ = 0;
  std::int64_t contentByteCount_ = 0;
  std::optional<std::uint64_t> lastSequence_;
  std::optional<std::int64_t> widestLineRow_;
  std::int64_t maxUTF16Length_ = 0;
  double maximumRenderedLineWidth_ = 0;
  std::int64_t storageLimit_ = defaultStorageLimit;
  // Rows and bytes at the front of the files that were dropped (their storage released).
  std::int64_t droppedLineCount_ = 0;
  std::int64_t droppedContentByteCount_ = 0;
  bool isClosed_ = false;
};

}  // namespace velmora::mac
