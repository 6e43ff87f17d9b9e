/*
 * Cuts a byte source into lines while holding only a bounded part of each in memory.
 * open_bound_log_reader picks the start offset and wraps a duplicated descriptor in a
 * BoundedLineReader; read_line then refills one fixed buffer from its source and moves bytes into
 * the line being built. That line's kept text, byte count and running digest live in the reader,
 * so they survive calls that return without a line and start afresh once it completes.
 */
#include "logs/bounded_line_reader.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "text/text.hpp"

namespace velmora::logs {
namespace {

constexpr std::size_t kInputBufferBytes = 8192;

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
void cut_at_char_boundary(std::string& text, std::uint64_t limit) {
  if (text.size() <= limit) return;
  std::size_t cut = static_cast<std::size_t>(limit);
  while (cut > 0 && !text::is_char_boundary(text, cut)) --cut;
  text.resize(cut);
}

std::string shape_text(const std::string& retained, bool truncated, std::uint64_t limit) {
  std::string text = text::lossy_utf8(retained);
  if (truncated) {
    const std::uint64_t marker = truncated_line_marker.size();
    // The marker's room comes off the limit first: 262144 leaves at most 262123 bytes of text plus
    // the 21 of the marker. A limit of 21 or less leaves the marker alone.
    cut_at_char_boundary(text, limit > marker ? limit - marker : 0);
    text.append(truncated_line_marker);
  } else {
    // Replacement characters take three bytes, so decoding can grow the text.
    cut_at_char_boundary(text, limit);
  }
  return text;
}

// Builds the result in place: converting a finished variant trips a false
// maybe-uninitialized warning of GCC 12 under the sanitizers.
template <class T, class... A>
Result<ReadLineResult> read_line_result(A&&... args) {
  return Result<ReadLineResult>(std::in_place, std::in_place_type<T>, std::forward<A>(args)...);
}

}  // namespace

Result<std::size_t> DescriptorByteSource::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return VelmoraError::io_last();
  }
}

Result<std::size_t> FileSnapshotReader::read(std::span<char> buffer) {
  if (position_ >= limit_) return std::size_t{0};
  const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), limit_ - position_);
  if (position_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), static_cast<std::size_t>(want), static_cast<off_t>(position_));
    if (n >= 0) {
      const auto got = static_cast<std::uint64_t>(n);
      position_ = position_ > std::numeric_limits<std::uint64_t>::max() - got
                      ? std::numeric_limits<std::uint64_t>::max()
                      : position_ + got;
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return VelmoraError::io_last();
  }
}

BoundedLineReader::BoundedLineReader(std::unique_ptr<LogByteSource> source, std::uint64_t retention_limit)
    : source_(std::move(source)), input_(kInputBufferBytes), retention_limit_(retention_limit) {
  retained_.reserve(kInputBufferBytes);
}

Result<ReadLineResult> BoundedLineReader::read_line(std::optional<std::uint64_t> work_budget) {
  const std::uint64_t budget = work_budget.value_or(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t work = 0;
  for (;;) {
    // Checked before any refill, so a budget of 0 reads nothing. A line whose line feed is the
    // budget's last byte has already been returned below and does not end here.
    if (work >= budget) return read_line_result<BudgetReached>();
    if (input_begin_ == input_end_) {
      input_begin_ = input_end_ = 0;
      input_end_ = TRY(source_->read(std::span<char>(input_.data(), input_.size())));
      // The unfinished line stays as it is and both indexes are 0, so the next call asks the
      // source again and goes on where this one stopped.
      if (input_end_ == 0) return read_line_result<NoLineYet>();
    }
    const char* begin = input_.data() + input_begin_;
    const std::size_t available = input_end_ - input_begin_;
    const void* newline = std::memchr(begin, '\n', available);
    const std::uint64_t remaining = budget - work;
    std::size_t take = 0;
    bool ends = false;
    if (newline != nullptr) {
      const std::size_t with_newline = static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1;
      // With 12 bytes up to and including the line feed but 10 left in the budget, 10 are taken
      // and ends stays false; the other 2 wait in input_ for the next call.
      take = static_cast<std::size_t>(std::min<std::uint64_t>(with_newline, remaining));
      ends = take == with_newline;
    } else {
      take = static_cast<std::size_t>(std::min<std::uint64_t>(available, remaining));
    }

    const std::size_t content = ends ? take - 1 : take;
    // With a limit of 262144 and 262000 bytes kept, 500 more bytes of content find room for 144;
    // the rest are dropped and the line counts as truncated.
    const std::uint64_t room = retention_limit_ - std::min<std::uint64_t>(retention_limit_, retained_.size());
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(content, room));
    retained_.append(begin, keep);
    if (keep < content) truncated_ = true;

    // Hashes dropped bytes and the line feed too, since this digest must match the line's whole
    // file range when it is re-read.
    line_digest_.update(std::string_view(begin, take));
    input_begin_ += take;

    if (consumed_ > std::numeric_limits<std::uint64_t>::max() - take) {
      return IoError::custom(IoKind::invalid_data, "log line consumed-byte accounting overflowed");
    }
    consumed_ += take;
    if (work > std::numeric_limits<std::uint64_t>::max() - take) {
      return IoError::custom(IoKind::invalid_data, "log read work accounting overflowed");
    }
    work += take;
    if (!ends) continue;

    LogLine line;
    line.consumed = consumed_;
    // Nothing else here resets the hasher, so finish() has to leave it ready for the next line.
    line.line_digest = line_digest_.finish();
    line.retained_len = retained_.size();
    line.retained_digest = digest::sha256(retained_);
    line.text = shape_text(retained_, truncated_, retention_limit_);
    consumed_ = 0;
    truncated_ = false;
    retained_ = std::string();
    retained_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(retention_limit_, kInputBufferBytes)));
    return read_line_result<LogLine>(std::move(line));
  }
}

Result<OpenedBoundLogReader> open_bound_log_reader(const BoundServerLog& bound) {
  std::uint64_t start = 0;
  bool skip_first_line = false;
  if (const auto* live = std::get_if<BoundServerLogSource::LiveLog4j>(&bound.source.value)) {
    if (!live->attach_boundary) {
      return VelmoraError::coded(ErrorCode::unbound_log_source, "live log4j attach boundary was not finalized");
    }
    start = live->attach_boundary->attach_offset;
    // Only handed on to the caller; the reader itself still returns the rest of that line as its
    // first.
    skip_first_line = live->attach_boundary->starts_mid_line;
  }
  // The duplicate can be closed on its own, yet it shares its file offset with bound.file: the
  // seek below moves both, and a later seek or plain read on either one shifts this reader.
  platform::UniqueFd fd(::fcntl(bound.file.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return VelmoraError::io_last();
  if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return VelmoraError::io_errno(EINVAL);
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return VelmoraError::io_last();
  return OpenedBoundLogReader{
      BoundedLineReader(std::make_unique<DescriptorByteSource>(std::move(fd)), stream_line_retention_limit), start,
      skip_first_line};
}

}  // namespace velmora::logs
