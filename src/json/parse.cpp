#include "json/parse.hpp"

#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::json {

namespace {

using nlohmann_json = nlohmann::json;

// Where the JSON library has got to: the line and column of the last character it consumed,
// the position before that one, and that character itself.
struct Progress {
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
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  Progress* progress_ = nullptr;
};

std::string at_position(std::string_view message, Position at) {
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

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
    error_ = std::string(what);
    return false;
  }

  std::optional<Value> take_root() { return std::move(root_); }
  std::optional<std::string> take_error() { return std::move(error_); }

 private:
  struct Frame {
    Value value;
    std::string pending_key;
    std::unordered_set<std::string> keys;  // of an object; empty for an array
  };

  Position here() const { return progress_.position; }
  // The library reads one character past a number (unless the text ends with it).
  Position number_end() const {
    return progress_.last >= '0' && progress_.last <= '9' ? progress_.position : progress_.previous;
  }

  bool open() {
    if (open_.size() >= max_depth_) return fail("recursion limit exceeded");
    return true;
  }

  bool close() {
    Frame frame = std::move(open_.back());
    open_.pop_back();
    frame.value.end_ = here();
    return complete(std::move(frame.value));
  }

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
  Progress progress;
  TreeBuilder builder(progress, limits.max_depth);
  bool parsed = false;
  try {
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
