/*
 * Turns JSON text into a tree of values, each carrying the line and column of its last character.
 * `parse` first tries a recursive one-pass reader that reports only success or failure; when it
 * fails, its partial tree is dropped and `parse_with_library` reads the same text again from the
 * first byte. On that second path the library pulls characters through an iterator that updates a
 * shared Progress, which the event handler reads to place values and its own errors. A change to
 * one path's values, end positions or refusals has to be matched in the other, because a caller
 * cannot tell which one answered.
 */
#include "json/parse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace velmora::json {

namespace {

using nlohmann_json = nlohmann::json;

// Where the JSON library has got to: the line and column of the last character it consumed,
// the position before that one, and that character itself.
struct Progress {
  // Column 0 means that nothing of the line has been consumed yet; its first character brings the
  // column to 1.
  Position position{1, 0};
  Position previous{1, 0};
  char last = '\0';
};

// A forward iterator over the text that keeps the library's progress, so errors found by our
// own handler can name where they are.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  // A null `progress` makes an iterator that counts nothing, as used for the end of the text.
  // Otherwise the Progress is shared by every copy and must outlive them.
  TrackingIterator(const char* at, Progress* progress) : at_(at), progress_(progress) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    if (progress_ != nullptr) {
      progress_->previous = progress_->position;
      progress_->last = *at_;
      if (*at_ == '\n') {
        ++progress_->position.line;
        progress_->position.column = 0;
      } else {
        ++progress_->position.column;
      }
    }
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // Compares the text pointer alone, so a counting iterator can meet an end iterator that has no
  // Progress.
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  Progress* progress_ = nullptr;
};

std::string at_position(std::string_view message, Position at) {
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

// A direct reader for the plain documents nearly every record is: strings without a \u escape,
// integers, literals. It builds the same tree with the same end positions as the library's
// reader, several times faster, and gives up on anything else (a fraction, an exponent, a \u
// escape, a repeated key, very deep nesting, any fault), which the library's reader then reads
// and, where it is a fault, names as it does.
class DirectReader {
 public:
  // Each nested array or object costs a few stack frames here, so the depth is capped at 256 even
  // when the caller allows more. Deeper documents go to the library path, which keeps its open
  // containers in a vector.
  DirectReader(std::string_view text, std::size_t max_depth)
      : at_(text.data()), end_(text.data() + text.size()), line_start_(text.data()),
        max_depth_(std::min<std::size_t>(max_depth, 256)) {}

  std::optional<Value> read() {
    Value root;
    if (!value(root, 0)) return std::nullopt;
    skip_white_space();
    if (at_ != end_) return std::nullopt;
    return root;
  }

 private:
  // Where the library's progress stands once `last` is consumed.
  Position consumed(const char* last) const {
    // Columns count bytes from the start of the line: in `{"a":12}` the `2` is at offset 6, so the
    // number ends at column 7.
    return Position{line_, static_cast<std::uint32_t>(last - line_start_ + 1)};
  }

  void skip_white_space() {
    while (at_ != end_) {
      const char c = *at_;
      if (c == '\n') {
        ++line_;
        // Line starts need tracking only here, since a raw newline inside a string is a control
        // character and makes `string` fail.
        line_start_ = at_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    // The length is compared first so that the view never reaches past the end of the text. What
    // follows the word is left to the caller: in `truex` the literal is taken and the `x` then
    // fails as neither a separator nor the end.
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // On success `at_` stands just past the value. On failure `at_` and `out` may be left half-way,
  // which is harmless because every caller passes the failure up until `read` drops the whole
  // tree.
  bool value(Value& out, std::size_t depth) {
    skip_white_space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s), consumed(at_ - 1));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = Value(true, consumed(at_ - 1));
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value(false, consumed(at_ - 1));
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Value(nullptr, consumed(at_ - 1));
        return true;
      default:
        return integer(out);
    }
  }

  // An integer that fits without doubt: up to 19 digits unsigned, 18 with a minus sign.
  bool integer(Value& out) {
    // Any character that starts no other kind of value also lands here, and is refused below
    // because it gives no digits.
    const bool negative = *at_ == '-';
    const char* digits = negative ? at_ + 1 : at_;
    const char* after = digits;
    while (after != end_ && *after >= '0' && *after <= '9') ++after;
    const auto count = static_cast<std::size_t>(after - digits);
    // The digit limits make overflow impossible without testing each step: nineteen nines are
    // below 2^64 and eighteen nines are below 2^63. Longer numbers are left to the library even if
    // they would fit. A leading zero, as in `012`, is refused too.
    if (count == 0 || count > (negative ? 18u : 19u) || (*digits == '0' && count > 1)) return false;
    if (after != end_ && (*after == '.' || *after == 'e' || *after == 'E')) return false;
    std::uint64_t magnitude = 0;
    for (const char* d = digits; d != after; ++d) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*d - '0');
    const Position end = consumed(after - 1);
    at_ = after;
    // The sign picks the stored type, signed after a minus and unsigned otherwise, which is also
    // how the library splits its integer events.
    if (negative) {
      out = Value(-static_cast<std::int64_t>(magnitude), end);
    } else {
      out = Value(magnitude, end);
    }
    return true;
  }

  bool string(std::string& out) {
    ++at_;  // the opening quote
    while (true) {
      const char* run = at_;
      // Eight plain bytes at a time: none a control byte, a quote, a backslash or non-ASCII.
      while (end_ - at_ >= 8) {
        // Copied with memcpy because the text has no particular alignment.
        std::uint64_t word = 0;
        std::memcpy(&word, at_, sizeof word);
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
        // Each test leaves a high bit set if some byte matches. The XOR turns a matching byte into
        // zero, so for a quote 0x22 ^ 0x22 = 0, which `has_zero` detects. Only whether there is a
        // match matters, not which byte, so byte order plays no part.
        if (((word - 0x20 * kOnes) & ~word & kHigh) != 0 || (word & kHigh) != 0 || has_zero(word ^ ('"' * kOnes)) ||
            has_zero(word ^ ('\\' * kOnes))) {
          break;
        }
        at_ += 8;
      }
      // Finds the exact stopping byte within the block that broke the loop above, or walks the
      // last few bytes when fewer than eight remain.
      while (at_ != end_) {
        const auto c = static_cast<unsigned char>(*at_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++at_;
      }
      out.append(run, static_cast<std::size_t>(at_ - run));
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // Well-formed UTF-8 only, as the library takes.
        const std::size_t length = text::decode_one(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), nullptr);
        if (length == 0) return false;
        out.append(at_, length);
        at_ += length;
        continue;
      }
      // A backslash as the last byte of the text has no escape letter to look at.
      if (end_ - at_ < 2) return false;
      switch (at_[1]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false;
      }
      at_ += 2;
    }
  }

  bool array(Value& out, std::size_t depth) {
    if (depth >= max_depth_) return false;
    ++at_;
    Value::Array items;
    skip_white_space();
    if (at_ != end_ && *at_ == ']') {
      out = Value(std::move(items), consumed(at_));
      ++at_;
      return true;
    }
    while (true) {
      // The item is read in place. The reference stays valid during the recursion because nested
      // calls fill their own lists, never this one. In `[1,]` the item after the comma starts with
      // `]`, which `integer` refuses.
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_white_space();
      if (at_ == end_) return false;
      if (*at_ == ']') break;
      if (*at_ != ',') return false;
      ++at_;
    }
    out = Value(std::move(items), consumed(at_));
    ++at_;
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    if (depth >= max_depth_) return false;
    ++at_;
    Value::Object members;
    skip_white_space();
    if (at_ != end_ && *at_ == '}') {
      out = Value(std::move(members), consumed(at_));
      ++at_;
      return true;
    }
    // Repeats are looked for among the members so far, through a set of their keys once there are many.
    std::unordered_set<std::string> many;
    while (true) {
      skip_white_space();
      if (at_ == end_ || *at_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      if (members.size() < 64) {
        for (const Member& member : members)
          if (member.key == key) return false;
      } else {
        // The set is empty only on the first pass with 64 members, when the keys so far are copied
        // in; from then on each new key costs one lookup. The insertion has to come before the key
        // is moved into `members`.
        if (many.empty())
          for (const Member& member : members) many.insert(member.key);
        if (!many.insert(key).second) return false;
      }
      skip_white_space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      if (members.empty()) members.reserve(16);
      members.push_back(Member{std::move(key), Value()});
      if (!value(members.back().value, depth + 1)) return false;
      skip_white_space();
      if (at_ == end_) return false;
      if (*at_ == '}') break;
      if (*at_ != ',') return false;
      ++at_;
    }
    out = Value(std::move(members), consumed(at_));
    ++at_;
    return true;
  }

  const char* at_;
  const char* end_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  std::size_t max_depth_;
};

}  // namespace

// Builds the tree from the library's SAX events, refusing repeated keys and deep nesting.
class TreeBuilder {
 public:
  TreeBuilder(const Progress& progress, std::size_t max_depth) : progress_(progress), max_depth_(max_depth) {}

  bool null() { return complete(Value(nullptr, here())); }
  bool boolean(bool b) { return complete(Value(b, here())); }
  bool number_integer(nlohmann_json::number_integer_t i) { return complete(Value(std::int64_t{i}, number_end())); }
  bool number_unsigned(nlohmann_json::number_unsigned_t u) { return complete(Value(std::uint64_t{u}, number_end())); }
  bool number_float(nlohmann_json::number_float_t d, const nlohmann_json::string_t&) {
    return complete(Value(double{d}, number_end()));
  }
  bool string(nlohmann_json::string_t& s) { return complete(Value(std::move(s), here())); }
  bool binary(nlohmann_json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!open()) return false;
    open_.push_back(Frame{Value(Value::Object{}, {}), {}, {}});
    return true;
  }
  bool start_array(std::size_t) {
    if (!open()) return false;
    open_.push_back(Frame{Value(Value::Array{}, {}), {}, {}});
    return true;
  }
  bool key(nlohmann_json::string_t& key) {
    Frame& frame = open_.back();
    // The set takes a copy, so the key can still be moved below. The error is placed at the
    // repeated key's closing quote: `{"a":1,"a":2}` gives column 10.
    if (!frame.keys.insert(key).second) return fail(fmt::format("duplicate field `{}`", key));
    frame.pending_key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its position and reason.
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // No position is added, unlike in `fail`, because the library's own text already holds one.
    error_ = std::string(what);
    return false;
  }

  // Moves the tree out, so it is meant to be called once, after parsing has ended.
  std::optional<Value> take_root() { return std::move(root_); }
  std::optional<std::string> take_error() { return std::move(error_); }

 private:
  struct Frame {
    Value value;
    // Waits here while the member's value is read, even through nested containers, until
    // `complete` attaches that value to this frame.
    std::string pending_key;
    std::unordered_set<std::string> keys;  // of an object; empty for an array
  };

  Position here() const { return progress_.position; }
  // The library reads one character past a number (unless the text ends with it).
  Position number_end() const {
    // For `12,` the last character is the comma, so the number ended at the position before it;
    // for a text ending in `12` the last character is the digit itself.
    return progress_.last >= '0' && progress_.last <= '9' ? progress_.position : progress_.previous;
  }

  bool open() {
    // The limit counts containers already open: with a limit of 1, `[1]` passes and `[[1]]` fails
    // at the second bracket. `DirectReader` counts the same way.
    if (open_.size() >= max_depth_) return fail("recursion limit exceeded");
    return true;
  }

  bool close() {
    // The frame must be popped before `complete` runs, or the finished container would be attached
    // to itself instead of its parent.
    Frame frame = std::move(open_.back());
    open_.pop_back();
    frame.value.end_ = here();
    return complete(std::move(frame.value));
  }

  // Every finished value passes through here, scalar or container: it becomes the root when
  // nothing is open, and otherwise goes to the innermost open container.
  bool complete(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& parent = open_.back();
    if (parent.value.kind() == Value::Kind::array) {
      parent.value.mutable_items().push_back(std::move(value));
    } else {
      parent.value.mutable_members().push_back(Member{std::move(parent.pending_key), std::move(value)});
    }
    return true;
  }

  // Returning false from an event stops the library's parser, so this message is the one
  // `parse_with_library` reports.
  bool fail(std::string message) {
    error_ = at_position(message, here());
    return false;
  }

  const Progress& progress_;
  std::size_t max_depth_;
  std::vector<Frame> open_;
  std::optional<Value> root_;
  std::optional<std::string> error_;
};

Result<Value> parse(std::string_view text, ParseLimits limits) {
  try {
    // An empty result only means that the direct reader gave up. An exception, such as a failed
    // allocation, becomes an error at once without a second reading.
    if (auto direct = DirectReader(text, limits.max_depth).read()) return std::move(*direct);
  } catch (const std::exception& e) {
    return JsonError{e.what()};
  }
  return parse_with_library(text, limits);
}

Result<Value> parse_with_library(std::string_view text, ParseLimits limits) {
  Progress progress;
  TreeBuilder builder(progress, limits.max_depth);
  bool parsed = false;
  try {
    // The last argument asks for the whole text to be consumed, so anything but white space after
    // the root value is an error, as in `DirectReader::read`.
    parsed = nlohmann_json::sax_parse(TrackingIterator(text.data(), &progress),
                                      TrackingIterator(text.data() + text.size(), nullptr), &builder,
                                      nlohmann_json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return JsonError{e.what()};
  }
  if (!parsed) return JsonError{builder.take_error().value_or("the JSON reader stopped without a reason")};
  auto root = builder.take_root();
  if (!root) return JsonError{at_position("EOF while parsing a value", progress.position)};
  return std::move(*root);
}

}  // namespace velmora::json
