/*
 * Splits a byte stream of unknown length into a head that fills first and a ring that keeps the
 * latest bytes after it, then turns both into text that fits a budget. Chunks enter through
 * retain, which tops up the head before handing the rest to retain_rolling_tail; render flattens
 * the ring and picks either the joined text or head, marker and tail. The running total is what
 * reveals that bytes were lost in between. Text budgets are applied after decoding, because one
 * invalid byte can grow into the three bytes of U+FFFD.
 */
#include "process/bounded_capture.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "text/text.hpp"

namespace velmora::process {

namespace {

constexpr std::size_t up_front_reservation = 8'192;

}  // namespace

void ByteRing::reserve(std::size_t capacity) {
  if (capacity <= buffer_.size()) return;
  std::vector<char> grown(capacity);
  // The contents may wrap, so the piece from start_ to the end of the old storage is copied first
  // and the piece at its beginning second. With 8 bytes of storage, start_ 6 and size_ 5, first is
  // 2 and the other 3 come from offset 0.
  const std::size_t first = std::min(size_, buffer_.size() - start_);
  if (size_ > 0) {
    std::memcpy(grown.data(), buffer_.data() + start_, first);
    std::memcpy(grown.data() + first, buffer_.data(), size_ - first);
  }
  buffer_ = std::move(grown);
  start_ = 0;
}

void ByteRing::drop_front(std::size_t count) noexcept {
  // Also catches a ring without storage, whose size_ is 0, so the modulo below never divides by
  // zero.
  if (count >= size_) {
    clear();
    return;
  }
  start_ = (start_ + count) % buffer_.size();
  size_ -= count;
}

void ByteRing::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t needed = size_ + bytes.size();
  // Must come before end is computed: growing moves the contents to offset 0, and it guarantees a
  // non-zero cap.
  if (needed > buffer_.size()) reserve(std::max(needed, buffer_.size() * 2));
  const std::size_t cap = buffer_.size();
  const std::size_t end = (start_ + size_) % cap;
  const std::size_t first = std::min(bytes.size(), cap - end);
  std::memcpy(buffer_.data() + end, bytes.data(), first);
  std::memcpy(buffer_.data(), bytes.data() + first, bytes.size() - first);
  size_ = needed;
}

std::string ByteRing::contiguous() const {
  std::string out;
  out.reserve(size_);
  const std::size_t first = std::min(size_, buffer_.size() - start_);
  out.append(buffer_.data() + start_, first);
  out.append(buffer_.data(), size_ - first);
  return out;
}

void retain_rolling_tail(ByteRing& ring, std::string_view bytes, std::size_t limit) {
  if (bytes.empty() || limit == 0) return;
  if (bytes.size() < limit) {
    const std::size_t after = ring.size() + bytes.size();
    // With a limit of 8, 6 bytes held and 5 arriving, after is 11, so the oldest 3 go and 3 + 5
    // fill the limit exactly.
    if (after > limit) ring.drop_front(after - limit);
    // Grow the storage here, never beyond the limit, so memory stays within the bound.
    const std::size_t needed = ring.size() + bytes.size();
    if (needed > ring.capacity()) ring.reserve(std::min(limit, std::max(needed, ring.capacity() * 2)));
    ring.append(bytes);
  } else {
    // The chunk alone fills the limit, so nothing older survives; clearing first leaves reserve no
    // contents to copy.
    ring.clear();
    ring.reserve(limit);
    ring.append(bytes.substr(bytes.size() - limit));
  }
}

std::string lossy_prefix(std::string_view bytes, std::size_t budget) {
  std::string decoded = text::lossy_utf8(bytes);
  if (decoded.size() <= budget) return decoded;
  // Backs up to a character start: a budget of 2 on "aé" (3 bytes) lands inside the second
  // character, so cut becomes 1.
  std::size_t cut = budget;
  while (cut > 0 && !text::is_char_boundary(decoded, cut)) --cut;
  decoded.resize(cut);
  return decoded;
}

std::string lossy_suffix(std::string_view bytes, std::size_t budget) {
  std::string decoded = text::lossy_utf8(bytes);
  if (decoded.size() <= budget) return decoded;
  // Moves forward rather than back, so a split character is left out and the suffix stays within
  // the budget.
  std::size_t start = decoded.size() - budget;
  while (start < decoded.size() && !text::is_char_boundary(decoded, start)) ++start;
  return decoded.substr(start);
}

std::string render_bounded_head_and_tail(std::string_view head, std::string_view tail, std::size_t limit) {
  const std::size_t marker = middle_output_marker.size();
  if (limit <= marker) return lossy_prefix(middle_output_marker_short, limit);
  // A limit of 101 leaves 65 bytes beside the marker: 32 for the head and 33 for the tail, which
  // gets the odd byte.
  const std::size_t head_budget = (limit - marker) / 2;
  std::string out = lossy_prefix(head, head_budget);
  out.append(middle_output_marker);
  out.append(lossy_suffix(tail, limit - marker - head_budget));
  return out;
}

std::string render_bounded_output(std::string_view head, std::string_view tail, std::uint64_t total,
                                  std::size_t limit) {
  const std::uint64_t kept = static_cast<std::uint64_t>(head.size()) + static_cast<std::uint64_t>(tail.size());
  if (kept < total) return render_bounded_head_and_tail(head, tail, limit);
  // Joined before decoding, so a character whose bytes are divided between head and tail still
  // decodes whole.
  std::string joined;
  joined.reserve(head.size() + tail.size());
  joined.append(head);
  joined.append(tail);
  std::string decoded = text::lossy_utf8(joined);
  if (decoded.size() <= limit) return decoded;
  const std::string_view all(joined);
  const std::size_t half = all.size() / 2;
  return render_bounded_head_and_tail(all.substr(0, half), all.substr(half), limit);
}

std::string combine_streams(std::string stdout_text, std::string stderr_text) {
  if (stdout_text.empty()) return stderr_text;
  if (stderr_text.empty()) return stdout_text;
  stderr_text.push_back('\n');
  stderr_text.append(stdout_text);
  return stderr_text;
}

BoundedOutputCapture::BoundedOutputCapture(std::size_t byte_limit) : limit(byte_limit) {
  const std::size_t head_limit = limit / 2;
  head.reserve(std::min(head_limit, up_front_reservation));
  tail.reserve(std::min(limit - head_limit, up_front_reservation));
}

void BoundedOutputCapture::retain(std::string_view chunk) {
  const std::uint64_t n = chunk.size();
  // Clamped because a wrapped, small total would make render take truncated output for complete.
  total_bytes = total_bytes > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                            : total_bytes + n;
  const std::size_t head_limit = limit / 2;
  // With a limit of 10, 3 bytes in the head and a chunk of 8, room is 2: the head takes 2 bytes
  // and the tail keeps the last 5 of the other 6.
  const std::size_t room = head.size() < head_limit ? head_limit - head.size() : 0;
  const std::size_t to_head = std::min(room, chunk.size());
  if (head.size() + to_head > head.capacity()) {
    head.reserve(std::min(head_limit, std::max(head.size() + to_head, head.capacity() * 2)));
  }
  head.append(chunk.substr(0, to_head));
  if (to_head == chunk.size()) return;
  const std::size_t tail_limit = limit - head_limit;
  if (tail_limit == 0) return;
  retain_rolling_tail(tail, chunk.substr(to_head), tail_limit);
}

std::string BoundedOutputCapture::render(std::optional<std::string_view> note) const {
  if (note && note->size() >= limit) return lossy_suffix(*note, limit);
  // The test above keeps this subtraction from wrapping, and the text plus the note stays within
  // the limit.
  const std::size_t budget = limit - (note ? note->size() : 0);
  std::string out = render_bounded_output(head, tail.contiguous(), total_bytes, budget);
  if (note) out.append(*note);
  return out;
}

}  // namespace velmora::process
