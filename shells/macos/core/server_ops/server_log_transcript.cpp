/*
 * Keeps a growing log in two unlinked temporary files: one holds the text bytes back to back, the
 * other a fixed-size record per line saying where its text lies. An append writes text, then
 * records, then moves the counters, and may then drop the oldest rows to meet the storage limit.
 * Readers pass back a snapshot, whose row numbers become file rows through the dropped-row counts,
 * so paging and lookup go on working while lines are added. Reads, appends and resets share one
 * lock, and a reset starts a new generation that makes earlier snapshots stale.
 */
#include "server_ops/server_log_transcript.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/temp_root.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Kind = ServerLogTranscriptError::Kind;
// Three 8-byte integers. The fixed size lets a row's record be found by multiplication: file row
// 150 starts at byte 3600 of the index.
constexpr std::int64_t kRecordBytes = 24;
constexpr std::int64_t kMaximum = std::numeric_limits<std::int64_t>::max();

ServerLogTranscriptError failure(Kind kind, std::int32_t errorNumber = 0) { return {kind, errorNumber}; }

// Lowest byte first, whatever the machine's byte order: 0x0102 is stored as 02 01 followed by six
// zero bytes.
void putLE(std::string& out, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out.append(bytes, sizeof bytes);
}

// Inverse of putLE. The caller must make sure that eight bytes exist from `at`; the cast to
// unsigned char keeps bytes of 0x80 and above from being sign-extended into the higher bits.
std::uint64_t getLE(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// One index entry, in stored order. The offset counts from the start of the content file,
// including bytes already dropped, so dropping old rows needs no rewriting of the records that
// remain.
struct Record {
  std::uint64_t sequence, offset, length;
};
Record recordAt(std::string_view bytes, std::size_t at) {
  return {getLE(bytes, at), getLE(bytes, at + 8), getLE(bytes, at + 16)};
}

struct TextShape {
  std::int64_t utf16Units = 0;  // one per scalar of valid UTF-8 text, two beyond the BMP
  bool printableASCII = false;  // not empty, and every byte 32 to 126
};

// Counts without decoding: continuation bytes (10xxxxxx) add nothing, and a lead byte of 0xF0 or
// more adds two for its surrogate pair. The bytes C3 A9 give 1 and F0 9F 98 80 give 2. A single
// tab or other control byte is enough to clear printableASCII.
TextShape shapeOf(std::string_view text) {
  TextShape shape;
  bool printable = !text.empty();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    printable = printable && byte >= 32 && byte <= 126;
    if ((byte & 0xC0) != 0x80) shape.utf16Units += byte >= 0xF0 ? 2 : 1;
  }
  shape.printableASCII = printable;
  return shape;
}

// Returns an open descriptor that the caller must close. The name is removed before returning, so
// the file can be reached only through descriptors and the system frees its storage once the last
// one closes, even after a crash.
TranscriptResult<int> createFile(std::string_view suffix) {
  const auto directory = platform::temporary_directory();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path = directory / ("velmora-server-log-" + std::string(suffix) + "-" + makeUUID());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // O_EXCL refuses an existing name, so a collision just tries another UUID, up to 16 times;
      // other errors end the attempt at once.
      if (errno == EEXIST) continue;
      return std::unexpected(failure(Kind::temporaryStorageUnavailable, errno));
    }
    // The mode given to open is filtered by the umask, so it is set again explicitly. Here and
    // below errno is saved first, because the cleanup calls may overwrite it.
    if (::fchmod(fd, 0600) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      ::close(fd);
      return std::unexpected(failure(Kind::temporaryStorageUnavailable, error));
    }
    if (::unlink(path.c_str()) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(failure(Kind::temporaryStorageUnavailable, error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(failure(Kind::temporaryStorageUnavailable, error));
    }
    // Confirms on the descriptor itself that this is a regular file of the effective user, with
    // mode exactly 0600 and no name left.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 || st.st_nlink != 0) {
      ::close(fd);
      return std::unexpected(failure(Kind::temporaryStorageUnavailable, EACCES));
    }
    return fd;
  }
  return std::unexpected(failure(Kind::temporaryStorageUnavailable, EEXIST));
}

// Writes all the data at an absolute offset, or reports an error with part of it possibly written;
// append handles that by truncating. A short write continues where it stopped: if 60 of 100 bytes
// go out, the next call writes 40 at offset + 60.
std::optional<ServerLogTranscriptError> fullWrite(int fd, std::string_view data, std::int64_t offset) {
  if (offset < 0) return failure(Kind::invalidRange);
  std::size_t done = 0;
  while (done < data.size()) {
    // Compared by subtraction so that offset + done cannot overflow in the call below.
    if (offset > kMaximum - static_cast<std::int64_t>(done)) return failure(Kind::sizeOverflow);
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(Kind::writeFailed, errno);
    }
    // No progress without an error would otherwise loop forever.
    if (n == 0) return failure(Kind::writeFailed, EIO);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Returns exactly `count` bytes or an error, never a shorter string. A count of zero gives an
// empty string without touching the file.
TranscriptResult<std::string> exactRead(int fd, std::int64_t count, std::int64_t offset) {
  if (count < 0 || offset < 0) return std::unexpected(failure(Kind::invalidRange));
  std::string buffer(static_cast<std::size_t>(count), '\0');
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (offset > kMaximum - static_cast<std::int64_t>(done)) return std::unexpected(failure(Kind::sizeOverflow));
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(Kind::readFailed, errno));
    }
    // End of file before the count is reached means that the file is shorter than the counters or
    // records say, so it is an error and not a short result.
    if (n == 0) return std::unexpected(failure(Kind::readFailed, EIO));
    done += static_cast<std::size_t>(n);
  }
  return buffer;
}

}  // namespace

std::string ServerLogTranscriptError::description() const {
  switch (kind) {
    case Kind::temporaryStorageUnavailable:
      return "The private temporary log transcript could not be created.";
    case Kind::readFailed:
      return "The private log transcript could not be read.";
    case Kind::writeFailed:
      return "The private log transcript could not be written.";
    case Kind::closed:
      return "The private log transcript is closed.";
    case Kind::staleSnapshot:
      return "The log transcript changed while it was being read.";
    case Kind::invalidRange:
      return "The requested log transcript range is invalid.";
    case Kind::nonIncreasingSequence:
      return "The log stream emitted an out-of-order sequence.";
    case Kind::sizeOverflow:
      return "The log transcript is too large for this process.";
    // Leaves the switch for the message after it, which also gives the function a return value for
    // a kind outside the enumeration.
    case Kind::contentReadLimitExceeded:
      break;
  }
  return "One log transcript row exceeds the bounded read page.";
}

ServerLogTranscript::ServerLogTranscript(std::shared_ptr<const TextMeasurer> measurer)
    : transcriptID_(makeUUID()), measurer_(std::move(measurer)) {}

// On failure no half-built transcript gets out. The measurer must not be null, since it is used at
// once, and a storage limit below 1 is raised to 1.
TranscriptResult<std::unique_ptr<ServerLogTranscript>> ServerLogTranscript::create(
    std::shared_ptr<const TextMeasurer> measurer, std::int64_t storageLimit) {
  std::unique_ptr<ServerLogTranscript> transcript(new ServerLogTranscript(std::move(measurer)));
  transcript->storageLimit_ = std::max<std::int64_t>(storageLimit, 1);
  // Measured once, so that a line of printable ASCII costs one multiplication in renderedWidth.
  // This relies on those glyphs being as wide as "0".
  transcript->asciiGlyphWidth_ = transcript->measurer_->width("0");
  auto content = createFile("content");
  if (!content) return std::unexpected(content.error());
  transcript->contentDescriptor_ = *content;
  auto index = createFile("index");
  if (!index) return std::unexpected(index.error());  // the destructor closes the content file
  transcript->indexDescriptor_ = *index;
  return transcript;
}

// Copies the counters without locking; the callers hold lock_, so that the fields belong to the
// same moment.
ServerLogTranscriptSnapshot ServerLogTranscript::currentSnapshot() const {
  return {transcriptID_,
          generation_,
          revision_,
          lineCount_,
          contentByteCount_,
          lastSequence_,
          widestLineRow_,
          maxUTF16Length_,
          maximumRenderedLineWidth_,
          droppedLineCount_,
          droppedContentByteCount_};
}

// Within one generation the revision and the totals of dropped plus kept rows and bytes only grow,
// so a snapshot that is ahead of them cannot belong to the present state. One with 0 dropped and
// 300 kept rows still passes when 100 are dropped and 250 kept, as 350 covers 300. The
// subtractions from kMaximum come first so that the snapshot's own sums cannot overflow.
std::optional<ServerLogTranscriptError> ServerLogTranscript::validate(const ServerLogTranscriptSnapshot& s) const {
  // A snapshot taken before pages were dropped stays readable in the rows that are still kept.
  if (s.transcriptID != transcriptID_ || s.generation != generation_ || revision_ < s.revision ||
      s.droppedLineCount < 0 || s.droppedContentByteCount < 0 || s.lineCount < 0 || s.contentByteCount < 0 ||
      s.droppedLineCount > kMaximum - s.lineCount || s.droppedContentByteCount > kMaximum - s.contentByteCount ||
      droppedLineCount_ + lineCount_ < s.droppedLineCount + s.lineCount ||
      droppedContentByteCount_ + contentByteCount_ < s.droppedContentByteCount + s.contentByteCount) {
    return failure(Kind::staleSnapshot);
  }
  return std::nullopt;
}

// Turns a snapshot row into a row of the index file, or none if it has been dropped since. With
// 100 rows dropped at snapshot time, row 20 is file row 120; it is gone once droppedLineCount_
// exceeds 120.
std::optional<std::int64_t> ServerLogTranscript::fileRow(std::int64_t row,
                                                         const ServerLogTranscriptSnapshot& snapshot) const {
  const std::int64_t at = snapshot.droppedLineCount + row;
  if (at < droppedLineCount_) return std::nullopt;
  return at;
}

// Drops whole pages of droppedPageRows from the front until text and records fit the limit. With
// pages of 100 rows, a limit of 10000 and 300 rows of 26 bytes, 15000 bytes are stored; one page
// frees 2600 of text and 2400 of records, leaving exactly 10000. The counters change only after
// the loop, so a failed read drops nothing.
std::optional<ServerLogTranscriptError> ServerLogTranscript::dropOldestPagesIfNeeded() {
  const auto stored = [&] { return contentByteCount_ + kRecordBytes * lineCount_; };
  std::int64_t dropRows = 0;
  std::int64_t dropBytes = 0;
  // The second condition keeps at least one row, even above the limit, and so guarantees that the
  // record read below exists.
  while (stored() - dropBytes - kRecordBytes * dropRows > storageLimit_ && lineCount_ - dropRows > droppedPageRows) {
    dropRows += droppedPageRows;
    // The first row to be kept tells where the dropped text ends, so one record per page is read
    // instead of adding up the line lengths.
    const auto record = exactRead(indexDescriptor_, kRecordBytes, kRecordBytes * (droppedLineCount_ + dropRows));
    if (!record) return record.error();
    const Record first = recordAt(*record, 0);
    if (first.offset < static_cast<std::uint64_t>(droppedContentByteCount_) ||
        first.offset > static_cast<std::uint64_t>(droppedContentByteCount_ + contentByteCount_)) {
      return failure(Kind::readFailed, EIO);
    }
    dropBytes = static_cast<std::int64_t>(first.offset) - droppedContentByteCount_;
  }
  if (dropRows == 0) return std::nullopt;
  droppedLineCount_ += dropRows;
  droppedContentByteCount_ += dropBytes;
  lineCount_ -= dropRows;
  contentByteCount_ -= dropBytes;
  // The widest row is numbered from the first kept row, so it moves down with the drop and is
  // cleared if it was dropped itself. The two maximum widths are not lowered.
  if (widestLineRow_) {
    *widestLineRow_ -= dropRows;
    if (*widestLineRow_ < 0) widestLineRow_.reset();
  }
  // The dropped front of each file gives its storage back; a file system that cannot punch holes
  // keeps it, and the rows are gone from view all the same.
  (void)::fallocate(contentDescriptor_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, droppedContentByteCount_);
  (void)::fallocate(indexDescriptor_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kRecordBytes * droppedLineCount_);
  return std::nullopt;
}

// Empty text is measured as one space. A width that is negative or not finite is refused, as it
// would spoil the running maximum in append.
TranscriptResult<double> ServerLogTranscript::renderedWidth(std::string_view text, bool printableASCII) const {
  const double width = printableASCII ? asciiGlyphWidth_ * static_cast<double>(text.size())
                                      : measurer_->width(text.empty() ? std::string_view(" ") : text);
  if (!std::isfinite(width) || width < 0) return std::unexpected(failure(Kind::sizeOverflow));
  return width;
}

TranscriptResult<ServerLogTranscriptSnapshot> ServerLogTranscript::snapshot() {
  std::lock_guard guard(lock_);
  if (!isOpen()) return std::unexpected(failure(Kind::closed));
  return currentSnapshot();
}

// All or nothing: the batch is checked and encoded in memory first, then written, and the counters
// move only when both writes have succeeded. An empty batch returns the present snapshot and
// leaves the revision alone.
TranscriptResult<ServerLogTranscriptSnapshot> ServerLogTranscript::append(const std::vector<ServerLogLine>& lines) {
  std::lock_guard guard(lock_);
  if (!isOpen()) return std::unexpected(failure(Kind::closed));
  if (lines.empty()) return currentSnapshot();
  std::optional<std::uint64_t> previous = lastSequence_;
  // Sequences must rise strictly, also across batches, because row() finds them by binary search.
  // A duplicate rejects the whole batch before anything is written.
  for (const auto& line : lines) {
    if (previous && line.sequence <= *previous) return std::unexpected(failure(Kind::nonIncreasingSequence));
    previous = line.sequence;
  }
  const auto count = static_cast<std::int64_t>(lines.size());
  // File positions include the dropped front, since dropping does not shift later data. With 100
  // rows dropped and 50 kept, the next record goes to file row 150.
  const std::int64_t fileRows = droppedLineCount_ + lineCount_;
  const std::int64_t fileBytes = droppedContentByteCount_ + contentByteCount_;
  // Bounds the row total so that multiplying it by the record size cannot overflow. The count is
  // tested first, which keeps the subtraction from going negative.
  if (count > kMaximum / kRecordBytes || fileRows > kMaximum / kRecordBytes - count) {
    return std::unexpected(failure(Kind::sizeOverflow));
  }

  std::string index;
  std::string content;
  index.reserve(lines.size() * kRecordBytes);
  std::size_t contentSize = 0;
  for (const auto& line : lines) contentSize += line.text.size();
  content.reserve(contentSize);
  std::int64_t running = fileBytes;
  std::optional<std::int64_t> widestRow = widestLineRow_;
  std::int64_t widest = maxUTF16Length_;
  double maximumWidth = maximumRenderedLineWidth_;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& text = lines[i].text;
    const auto bytes = static_cast<std::int64_t>(text.size());
    if (running > kMaximum - bytes) return std::unexpected(failure(Kind::sizeOverflow));
    putLE(index, lines[i].sequence);
    putLE(index, static_cast<std::uint64_t>(running));
    putLE(index, static_cast<std::uint64_t>(bytes));
    content += text;
    running += bytes;
    const TextShape shape = shapeOf(text);
    if (shape.utf16Units > widest) {
      widest = shape.utf16Units;
      // Numbered from the first row kept now; the drop at the end of this function adjusts it if
      // rows leave.
      widestRow = lineCount_ + static_cast<std::int64_t>(i);
    }
    const auto width = renderedWidth(text, shape.printableASCII);
    if (!width) return std::unexpected(width.error());
    maximumWidth = std::max(maximumWidth, *width);
  }

  std::optional<ServerLogTranscriptError> written;
  // Text goes before its records, and both go past the counted ends, so existing rows are
  // untouched while the writes run.
  if (!content.empty()) written = fullWrite(contentDescriptor_, content, fileBytes);
  if (!written) written = fullWrite(indexDescriptor_, index, kRecordBytes * fileRows);
  // Cuts both files back to their former ends, so that a failed batch leaves the transcript
  // usable. If either cut fails, the files can no longer be relied on to match the counters and
  // the transcript is closed.
  if (written) {
    const int contentTruncated = ::ftruncate(contentDescriptor_, fileBytes) == 0 ? 0 : errno;
    const int indexTruncated = ::ftruncate(indexDescriptor_, kRecordBytes * fileRows) == 0 ? 0 : errno;
    if (contentTruncated == 0 && indexTruncated == 0) return std::unexpected(*written);
    closeLocked();
    return std::unexpected(failure(Kind::writeFailed, contentTruncated != 0 ? contentTruncated : indexTruncated));
  }
  lineCount_ += count;
  contentByteCount_ = running - droppedContentByteCount_;
  lastSequence_ = lines.back().sequence;
  widestLineRow_ = widestRow;
  maxUTF16Length_ = widest;
  maximumRenderedLineWidth_ = maximumWidth;
  ++revision_;
  // The lines are stored either way; a failed look at the index only leaves the bound for later.
  (void)dropOldestPagesIfNeeded();
  return currentSnapshot();
}

// Returns a page from the front of the range, possibly shorter than asked: maximumRows and
// maximumContentBytes both end it early, and each counts as at least 1. The caller continues after
// the rows it received.
TranscriptResult<std::vector<ServerLogLine>> ServerLogTranscript::lines(std::int64_t lowerRow, std::int64_t upperRow,
                                                                        const ServerLogTranscriptSnapshot& snapshot,
                                                                        std::int64_t maximumRows,
                                                                        std::int64_t maximumContentBytes) {
  std::lock_guard guard(lock_);
  if (!isOpen()) return std::unexpected(failure(Kind::closed));
  if (auto stale = validate(snapshot)) return std::unexpected(*stale);
  if (lowerRow < 0 || upperRow < lowerRow || upperRow > snapshot.lineCount) {
    return std::unexpected(failure(Kind::invalidRange));
  }
  std::vector<ServerLogLine> out;
  if (upperRow == lowerRow) return out;
  const std::int64_t rows = std::min(upperRow - lowerRow, std::max<std::int64_t>(maximumRows, 1));
  const auto lowerFileRow = fileRow(lowerRow, snapshot);
  // Rows are dropped from the front, so if the lowest row is still kept, the rest of the range is
  // too.
  if (!lowerFileRow) return std::unexpected(failure(Kind::staleSnapshot));
  if (*lowerFileRow > kMaximum / kRecordBytes || rows > kMaximum / kRecordBytes - *lowerFileRow) {
    return std::unexpected(failure(Kind::sizeOverflow));
  }
  const auto records = exactRead(indexDescriptor_, kRecordBytes * rows, kRecordBytes * *lowerFileRow);
  if (!records) return std::unexpected(records.error());

  const auto byteLimit = static_cast<std::uint64_t>(std::max<std::int64_t>(maximumContentBytes, 1));
  std::vector<Record> taken;
  std::uint64_t takenBytes = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const auto at = static_cast<std::size_t>(i * kRecordBytes);
    if (at + kRecordBytes > records->size()) return std::unexpected(failure(Kind::readFailed, EIO));
    const Record record = recordAt(*records, at);
    if (record.length > static_cast<std::uint64_t>(kMaximum)) return std::unexpected(failure(Kind::sizeOverflow));
    // A row that alone exceeds the limit is an error, because stopping before it would give an
    // empty page and a caller that could not advance. It also means the first row is always taken,
    // which taken.front() needs.
    if (record.length > byteLimit) return std::unexpected(failure(Kind::contentReadLimitExceeded));
    // With a limit of 100 and rows of 40, 50 and 30 bytes, the first two make 90 and the third
    // would make 120, so the page has two rows.
    if (takenBytes + record.length > byteLimit) break;
    // Neighbouring texts must touch, since the whole page is fetched with one read and then sliced
    // by length.
    if (!taken.empty()) {
      const Record& before = taken.back();
      if (before.offset > std::numeric_limits<std::uint64_t>::max() - before.length ||
          before.offset + before.length != record.offset) {
        return std::unexpected(failure(Kind::readFailed, EIO));
      }
    }
    taken.push_back(record);
    takenBytes += record.length;
  }

  const std::uint64_t first = taken.front().offset;
  if (first > static_cast<std::uint64_t>(kMaximum) || takenBytes > static_cast<std::uint64_t>(kMaximum) ||
      snapshot.contentByteCount < 0) {
    return std::unexpected(failure(Kind::sizeOverflow));
  }
  // Compares absolute file positions: the page may not reach past the text that existed when the
  // snapshot was taken.
  if (first + takenBytes > static_cast<std::uint64_t>(snapshot.droppedContentByteCount + snapshot.contentByteCount)) {
    return std::unexpected(failure(Kind::readFailed, EIO));
  }
  const auto text =
      exactRead(contentDescriptor_, static_cast<std::int64_t>(takenBytes), static_cast<std::int64_t>(first));
  if (!text) return std::unexpected(text.error());
  out.reserve(taken.size());
  std::size_t at = 0;
  for (const auto& record : taken) {
    if (at + record.length > text->size()) return std::unexpected(failure(Kind::readFailed, EIO));
    const std::string_view slice(text->data() + at, static_cast<std::size_t>(record.length));
    // Stored bytes are returned unchanged when they are valid UTF-8; otherwise the line is
    // converted to a lossy form, so its text can differ from what was appended.
    const bool valid = unicode::isASCII(slice) || text::is_valid_utf8(slice);
    out.push_back({record.sequence, valid ? std::string(slice) : text::lossy_utf8(slice)});
    at += static_cast<std::size_t>(record.length);
  }
  return out;
}

// A row outside the snapshot is an empty success, decided before any check for a closed transcript
// or a stale snapshot. A row inside it that has since been dropped is a staleSnapshot error.
TranscriptResult<std::optional<ServerLogLine>> ServerLogTranscript::line(std::int64_t row,
                                                                         const ServerLogTranscriptSnapshot& snapshot,
                                                                         std::int64_t maximumContentBytes) {
  if (row < 0 || row >= snapshot.lineCount) return std::optional<ServerLogLine>();
  auto page = lines(row, row + 1, snapshot, 1, maximumContentBytes);
  if (!page) return std::unexpected(page.error());
  if (page->empty()) return std::optional<ServerLogLine>();
  return std::optional<ServerLogLine>(std::move(page->front()));
}

// Finds the first row whose sequence is not below the wanted one, then checks for equality. For 5,
// 8, 12 a search for 8 gives row 1, while 9 stops at row 2, finds 12 and gives none. A closed
// transcript, a stale snapshot and a failed read also give none. The result is numbered as in the
// snapshot.
std::optional<std::int64_t> ServerLogTranscript::row(std::uint64_t sequence,
                                                     const ServerLogTranscriptSnapshot& snapshot) {
  std::lock_guard guard(lock_);
  if (!isOpen() || validate(snapshot)) return std::nullopt;
  const auto sequenceAt = [&](std::int64_t r) -> std::optional<std::uint64_t> {
    const std::int64_t at = snapshot.droppedLineCount + r;
    if (at > kMaximum / kRecordBytes) return std::nullopt;
    const auto record = exactRead(indexDescriptor_, kRecordBytes, kRecordBytes * at);
    if (!record) return std::nullopt;
    return getLE(*record, 0);
  };
  // Rows dropped since the snapshot was taken are not searched.
  std::int64_t low = std::max<std::int64_t>(0, droppedLineCount_ - snapshot.droppedLineCount);
  std::int64_t high = snapshot.lineCount;
  while (low < high) {
    const std::int64_t middle = low + (high - low) / 2;
    const auto found = sequenceAt(middle);
    if (!found) return std::nullopt;
    if (*found < sequence) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low >= snapshot.lineCount) return std::nullopt;
  const auto found = sequenceAt(low);
  if (!found || *found != sequence) return std::nullopt;
  return low;
}

// Empties the transcript but keeps its files and identity. The new generation invalidates old
// snapshots, and clearing lastSequence_ lets the next stream start again from any sequence.
TranscriptResult<ServerLogTranscriptSnapshot> ServerLogTranscript::reset() {
  std::lock_guard guard(lock_);
  if (!isOpen()) return std::unexpected(failure(Kind::closed));
  if (::ftruncate(contentDescriptor_, 0) != 0) return std::unexpected(failure(Kind::writeFailed, errno));
  // If the first truncation fails, nothing has changed and the transcript stays open. Here the
  // text is already gone while records may still point at it, so the transcript is closed.
  if (::ftruncate(indexDescriptor_, 0) != 0) {
    const int error = errno;
    closeLocked();
    return std::unexpected(failure(Kind::writeFailed, error));
  }
  ++generation_;
  ++revision_;
  lineCount_ = 0;
  contentByteCount_ = 0;
  droppedLineCount_ = 0;
  droppedContentByteCount_ = 0;
  maxUTF16Length_ = 0;
  maximumRenderedLineWidth_ = 0;
  lastSequence_.reset();
  widestLineRow_.reset();
  return currentSnapshot();
}

// The caller must hold lock_. Setting the descriptors to -1 makes a later close() return early
// instead of closing numbers the system may have reused.
void ServerLogTranscript::closeLocked() {
  isClosed_ = true;
  if (contentDescriptor_ >= 0) ::close(contentDescriptor_);
  if (indexDescriptor_ >= 0) ::close(indexDescriptor_);
  contentDescriptor_ = indexDescriptor_ = -1;
}

// May be called repeatedly. Reads and writes hold the lock throughout, so taking the descriptors
// under it waits for them to finish; the closing itself then runs without blocking other callers.
void ServerLogTranscript::close() {
  int content = -1, index = -1;
  {
    std::lock_guard guard(lock_);
    if (isClosed_ && contentDescriptor_ < 0 && indexDescriptor_ < 0) return;
    isClosed_ = true;
    content = std::exchange(contentDescriptor_, -1);
    index = std::exchange(indexDescriptor_, -1);
  }
  if (content >= 0) ::close(content);
  if (index >= 0) ::close(index);
}

}  // namespace velmora::mac
