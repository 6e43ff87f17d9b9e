#pragma once
// Bounded output capture: per stream, keep the first half and the most recent half of a
// byte budget while counting everything, and render that as UTF-8 text of at most the
// budget, with a marker where the middle was dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::process {

// "\n[middle output omitted by Velmora]\n" (36 bytes) and its short form for budgets that
// cannot hold it.
inline constexpr std::string_view middle_output_marker = "\n[middle output omitted by Velmora]\n";
inline constexpr std::string_view middle_output_marker_short = "middle output omitted by Velmora";

// A ring of bytes (oldest first) whose storage grows on demand, doubling unless told otherwise.
class ByteRing {
 public:
  ByteRing() = default;
  // Grows the storage to at least `capacity` bytes (keeping the contents).
  void reserve(std::size_t capacity);
  std::size_t capacity() const noexcept { return buffer_.size(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { start_ = size_ = 0; }
  void drop_front(std::size_t count) noexcept;
  void append(std::string_view bytes);
  // The bytes in order, oldest first.
  std::string contiguous() const;

 private:
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// Keeps in the ring the last at most `limit` bytes of everything that passed through it.
// Nothing happens for empty bytes or a limit of 0.
void retain_rolling_tail(ByteRing& ring, std::string_view bytes, std::size_t limit);

// The bytes decoded as UTF-8 (each maximal invalid subpart becomes U+FFFD), cut to the
// longest prefix (suffix) of at most `budget` bytes that doesn't split a character.
std::string lossy_prefix(std::string_view bytes, std::size_t budget);
std::string lossy_suffix(std::string_view bytes, std::size_t budget);

// Head, marker, tail within `limit` bytes (head and tail decoded separately); when the
// limit can't hold the marker, the start of its short form.
std::string render_bounded_head_and_tail(std::string_view head, std::string_view tail, std::size_t limit);

// The text of a stream that produced `total` bytes of which head and tail were kept: the
// whole decoded output when nothing was dropped and it fits in `limit`, otherwise head,
// marker and tail within `limit`.
std::string render_bounded_output(std::string_view head, std::string_view tail, std::uint64_t total, std::size_t limit);

// One text for error reports: stderr, a line feed, stdout; only the non-empty one when
// the other is empty.
std::string combine_streams(std::string stdout_text, std::string stderr_text);

struct BoundedOutputCapture {
  std::string head;               // first bytes, at most limit / 2
  ByteRing tail;                  // most recent bytes beyond the head, at most limit - limit / 2
  std::size_t limit = 0;          // byte budget of the rendered text
  std::uint64_t total_bytes = 0;  // every byte seen, saturating

  // An empty capture; reserves at most 8,192 bytes up front in each part.
  explicit BoundedOutputCapture(std::size_t limit);

  // Adds one chunk read from the stream.
  void retain(std::string_view chunk);

  // The text of the capture; with a note, the note is appended and the capture's share
  // of the budget shrinks by its length (a note of at least `limit` bytes renders as the
  // end of the note alone). Leaves the capture unchanged.
  std::string render(std::optional<std::string_view> note = std::nullopt) const;
};

}  // namespace velmora::process
