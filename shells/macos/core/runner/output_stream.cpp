/*
 * Drains a pipe until its end and turns the bytes into captured text and live callbacks. Each
 * chunk in readText goes raw to the data callback, then separately for capture and stream through
 * a line filter and a UTF-8 decoder. Filter and decoder hold back bytes they cannot settle yet, so
 * lines and characters may straddle chunks, and both must be finished at the end, filter first.
 * readBoundedData skips filtering and decoding and keeps the newest raw bytes.
 */
#include "runner/output_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "runner/output_retention.hpp"
#include "text/text.hpp"

namespace velmora::mac {

ExcludedLineDataFilter::ExcludedLineDataFilter(const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (!p.empty()) prefixes_.push_back(p);
  }
}

// Bytes at a line start are held until they equal a prefix or can no longer become one. With the
// prefix "warn", the chunk "wa" yields nothing; "rn: x\nok" then completes the match, drops up to
// and including the newline, and yields "ok".
std::string ExcludedLineDataFilter::consume(std::string_view chunk) {
  if (prefixes_.empty() || chunk.empty()) return std::string(chunk);
  std::string out;
  out.reserve(chunk.size() + 64);
  std::size_t i = 0;
  while (i < chunk.size()) {
    // Once a line is decided, the rest of it is copied or skipped in one step, including its
    // newline, which makes the next line undecided.
    if (std::holds_alternative<Keeping>(state_) || std::holds_alternative<Dropping>(state_)) {
      const bool keep = std::holds_alternative<Keeping>(state_);
      const void* nl = std::memchr(chunk.data() + i, '\n', chunk.size() - i);
      const std::size_t end =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) + 1 : chunk.size();
      if (keep) out.append(chunk.substr(i, end - i));
      if (nl) state_ = Undecided{};
      i = end;
      continue;
    }
    std::string& held = std::get<Undecided>(state_).bytes;
    const char b = chunk[i++];
    held += b;
    bool matched = false;
    bool proper = false;
    for (const auto& p : prefixes_) {
      if (p == held) {
        matched = true;
        break;
      }
      // A longer prefix that begins with the held bytes keeps the line undecided.
      if (p.size() > held.size() && std::string_view(p).starts_with(held)) proper = true;
    }
    if (matched) {
      state_ = Dropping{};
    } else if (!proper) {
      // held lives inside state_, so it must be copied out before Keeping replaces it.
      out += held;
      // The undecided bytes ended with the line. Switching to Keeping here would let the next line
      // through unchecked.
      if (b == '\n') {
        held.clear();
      } else {
        state_ = Keeping{};
      }
    }
  }
  return out;
}

std::string ExcludedLineDataFilter::finish() {
  std::string out;
  // Input ended before a prefix was complete, so the held bytes are ordinary output. An unfinished
  // dropped line yields nothing.
  if (auto* undecided = std::get_if<Undecided>(&state_)) out = std::move(undecided->bytes);
  state_ = Undecided{};
  return out;
}

std::size_t IncrementalUTF8TextDecoder::incompleteValidSequenceSuffixCount(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // An incomplete sequence has at most 3 bytes, so looking at the last 3 is enough. The bytes E2
  // 82 give 2; the complete E2 82 AC gives 0.
  for (std::size_t i = n > 3 ? n - 3 : 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = n - i;
    bool candidate = false;
    if (c >= 0xC2 && c <= 0xDF) candidate = length == 1;
    if (c >= 0xE0 && c <= 0xEF) candidate = length <= 2;
    if (c >= 0xF0 && c <= 0xF4) candidate = length <= 3;
    if (!candidate) continue;
    if (length == 1) return 1;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    // The second byte has a narrower range after some lead bytes, which rules out overlong forms,
    // surrogates and values above U+10FFFF. ED A0 can never become valid, so it counts as 0 and is
    // not held back.
    unsigned char low = 0x80, high = 0xBF;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
    bool fits = second >= low && second <= high;
    for (std::size_t k = i + 2; fits && k < n; ++k) {
      const auto b = static_cast<unsigned char>(bytes[k]);
      fits = b >= 0x80 && b <= 0xBF;
    }
    if (fits) return length;
  }
  return 0;
}

std::string decodeUTF8Lossy(std::string_view bytes) {
  // Leading ASCII eight bytes at a time; the rest through the shared decoder.
  std::size_t i = 0;
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // Tests the high bit of all eight bytes at once; the byte loop after it finds the exact first
    // non-ASCII position, which is a character boundary.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == bytes.size()) return std::string(bytes);
  if (text::is_valid_utf8(bytes.substr(i))) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  out += text::lossy_utf8(bytes.substr(i));
  return out;
}

std::string IncrementalUTF8TextDecoder::consume(std::string_view chunk) {
  if (chunk.empty()) return {};
  if (pending_.empty()) {
    const std::size_t k = incompleteValidSequenceSuffixCount(chunk);
    // Keeps at most 3 bytes for the next call: E2 82 waits here until AC arrives, instead of being
    // decoded as broken text.
    pending_.assign(chunk.substr(chunk.size() - k));
    return decodeUTF8Lossy(chunk.substr(0, chunk.size() - k));
  }
  pending_ += chunk;
  const std::size_t k = incompleteValidSequenceSuffixCount(pending_);
  // The view points into pending_, so decoding has to come before the erase.
  std::string out = decodeUTF8Lossy(std::string_view(pending_).substr(0, pending_.size() - k));
  pending_.erase(0, pending_.size() - k);
  return out;
}

std::string IncrementalUTF8TextDecoder::finish() {
  std::string out = decodeUTF8Lossy(pending_);
  pending_.clear();
  return out;
}

// The view points into the buffer and lasts until the next read into it. End of input and any
// error but EINTR both give an empty view, which the callers take as the end.
std::string_view readChunk(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) return std::string_view(buffer.data(), static_cast<std::size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    return {};
  }
}

namespace {

void appendCapture(std::string& captured, std::string_view text, const std::optional<std::int64_t>& limit) {
  if (!limit) {
    captured += text;
  } else if (!text.empty() || static_cast<std::int64_t>(captured.size()) > *limit) {
    captured = CommandOutputRetention::appending(text, captured, *limit);
  }
}

}  // namespace

std::string readText(int fd, std::optional<std::int64_t> captureLimit, const TextStream& streamOutput,
                     const DataStream& dataStreamOutput, const std::vector<std::string>& captureExcludedLinePrefixes,
                     const std::vector<std::string>& streamExcludedLinePrefixes) {
  std::string captured;
  // Capture and stream have their own prefixes, so a line may be held or dropped in one and pass
  // in the other; neither can share a filter or decoder.
  ExcludedLineDataFilter captureFilter(captureExcludedLinePrefixes);
  ExcludedLineDataFilter streamFilter(streamExcludedLinePrefixes);
  IncrementalUTF8TextDecoder captureDecoder;
  IncrementalUTF8TextDecoder streamDecoder;
  // 64 KiB a read, left uninitialised: most runs print far less. A buffer above the allocator's
  // mapping threshold would, once freed, have it keep that much in every thread's arena.
  constexpr std::size_t kBufferSize = 1 << 16;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    const std::string_view chunk = readChunk(fd, std::span(buffer.get(), kBufferSize));
    if (chunk.empty()) break;
    if (dataStreamOutput) dataStreamOutput(chunk);
    appendCapture(captured, captureDecoder.consume(captureFilter.consume(chunk)), captureLimit);
    if (streamOutput) {
      const std::string text = streamDecoder.consume(streamFilter.consume(chunk));
      // A chunk may be wholly dropped or held back, and the callback is not called for it.
      if (!text.empty()) streamOutput(text);
    }
  }
  // Bytes released by the filter may complete a character pending in the decoder, so they pass
  // through consume before the decoder is finished.
  std::string tail = captureDecoder.consume(captureFilter.finish());
  tail += captureDecoder.finish();
  appendCapture(captured, tail, captureLimit);
  if (streamOutput) {
    std::string text = streamDecoder.consume(streamFilter.finish());
    text += streamDecoder.finish();
    if (!text.empty()) streamOutput(text);
  }
  return captured;
}

std::string readBoundedData(int fd, std::int64_t captureLimit, const DataStream& streamOutput) {
  std::string buffer;
  std::vector<char> chunkBuffer(1 << 16);
  for (;;) {
    const std::string_view chunk = readChunk(fd, chunkBuffer);
    if (chunk.empty()) break;
    if (streamOutput) streamOutput(chunk);
    // Without a capture the pipe is still read to its end, so the writing process does not block
    // on a full pipe.
    if (captureLimit < 1) continue;
    buffer += chunk;
    const auto limit = static_cast<std::size_t>(captureLimit);
    // Drops the oldest bytes: with a limit of 10, 8 held bytes plus a chunk of 6 lose the first 4.
    // The cut ignores UTF-8 boundaries, so the result may start inside a character.
    if (buffer.size() > limit) buffer.erase(0, buffer.size() - limit);
  }
  return buffer;
}

}  // namespace velmora::mac
