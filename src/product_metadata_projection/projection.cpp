/*
 * Reads a few selected fields out of a JSON document in one streaming pass, without building a
 * tree. The parser calls the handler for each value; the handler asks what is expected at that
 * place, stores a bounded result or a reason for its lack, and keeps one frame per open container.
 * Unselected content is still parsed for syntax and depth but stored nowhere. A field of the wrong
 * type or size only marks that field, whereas malformed JSON, excess depth or excess input fails
 * the whole parse.
 */
#include "product_metadata_projection/projection.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace velmora::product_metadata_projection {

namespace {

using json = nlohmann::json;

// Arrays and objects may nest this deep, the outermost included.
constexpr std::size_t max_depth = 127;

// A forward iterator over the document that counts what the JSON reader has consumed, so an
// error raised by our own handler can name its position too.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // The counter belongs to the caller and is shared by copies of the iterator, so it keeps
  // advancing when the parser works on a copy. A null counter turns counting off.
  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (consumed_ != nullptr) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Compares positions only, because the begin iterator carries a counter and the end iterator
  // does not.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Which selected key an object member belongs to.
enum class Key { version, product_code, build_number, plugins, modules, unselected };

// Matching is exact and case-sensitive; any other key is unselected.
Key classify(std::string_view key) {
  if (key == "version") return Key::version;
  if (key == "productCode") return Key::product_code;
  if (key == "buildNumber") return Key::build_number;
  if (key == "bundledPlugins") return Key::plugins;
  if (key == "modules") return Key::modules;
  return Key::unselected;
}

// The limit applies to bytes after trimming and is inclusive: " 2024.1 " has 8 bytes but fits a
// limit of 6.
Field<std::string> bounded_text(std::string_view raw, std::uint64_t max_bytes) {
  std::string_view trimmed = text::trim(raw);
  if (trimmed.size() > max_bytes) return ExceedsBound{};
  return Present<std::string>{std::string(trimmed)};
}

// The list being read under a List seed.
struct ListState {
  std::uint64_t max_members = 0;
  std::uint64_t max_member_bytes = 0;
  std::uint64_t count = 0;  // saturating
  bool failed = false;
  TextList members;

  // Called at the start of each member: whether it is read as a kept string.
  bool begin_member() {
    // Decided before counting. With a limit of 2, members one and two are kept; the third raises
    // the count to 3, is skipped, and releases what was collected. After a failed member the rest
    // are skipped but still counted.
    const bool keep = count < max_members && !failed;
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
    if (count > max_members) TextList().swap(members);
    return keep;
  }
  void member_result(Field<std::string> member) {
    if (auto* present = std::get_if<Present<std::string>>(&member)) {
      members.push_back(std::move(present->value));
    } else {
      failed = true;
      // Swapping with a temporary gives up the collected members at once, as a failed list returns
      // none of them.
      TextList().swap(members);
    }
  }
  Field<TextList> finish() {
    // The bound is tested before the failure flag, so a list that is both too long and holds a bad
    // member reports the excess.
    if (count > max_members) return ExceedsBound{};
    if (failed) return InvalidMember{};
    return Present<TextList>{std::move(members)};
  }
};

// The SAX handler: one pass, a frame per open array or object.
class Projector {
 public:
  // The counter is held by reference, as it grows while the parser runs; it and the document must
  // outlive the projector.
  Projector(std::string_view document, const std::size_t& consumed, const ProductSeed& seed)
      : document_(document), consumed_(consumed) {
    std::visit(
        [&](const auto& s) {
          limits_ = s.limits;
          // Only this seed type keeps the two lists. With another, their keys are skipped and the
          // fields stay as they were initialised.
          keep_lists_ = std::is_same_v<std::decay_t<decltype(s)>, seed::ProductWithLists>;
        },
        seed);
  }

  Product take_product() { return std::move(product_); }
  std::optional<JsonError> take_error() { return std::move(error_); }

  // Scalars.
  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(json::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(nullptr); }
  bool string(json::string_t& value) { return scalar(&value); }
  bool binary(json::binary_t&) { return scalar(nullptr); }

  bool start_object(std::size_t) { return open(Frame::object); }
  bool start_array(std::size_t) { return open(Frame::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& key) {
    // Only keys of the outermost object count. Keys inside nested values leave key_ alone, so it
    // still names the right field when a list closes.
    if (frames_.size() == 1 && frames_.back() == Frame::product) key_ = classify(key);
    return true;
  }

  // Returning false makes the parser stop; the stored error is what parse() then hands out.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep position and reason.
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // Copied into a string, because `what` points into an exception owned by the parser.
    error_ = JsonError{std::string(what)};
    // Errors other than syntax errors (a number out of range) carry no position of their own.
    if (dynamic_cast<const nlohmann::detail::parse_error*>(&e) == nullptr) {
      error_->message += fmt::format(" at {}", position());
    }
    return false;
  }

 private:
  // The values object and array only tell open() what the parser met. The stack itself holds
  // product, list or discard.
  enum class Frame { object, array, product, list, discard };
  // What the next value is read as (the seed at this place of the document).
  enum class Expect { product, scalar, list, discard };

  // Must be called exactly once per value, because inside a list it also counts the member. A
  // second call would count the same member twice.
  Expect expect() {
    if (frames_.empty()) return Expect::product;
    switch (frames_.back()) {
      case Frame::product:
        switch (key_) {
          case Key::version:
          case Key::product_code:
          case Key::build_number:
            return Expect::scalar;
          case Key::plugins:
          case Key::modules:
            return keep_lists_ ? Expect::list : Expect::discard;
          case Key::unselected:
            return Expect::discard;
        }
        return Expect::discard;
      case Frame::list:
        return list_.begin_member() ? Expect::scalar : Expect::discard;
      // Everything below a discarded container is discarded too, so no second list can open inside
      // a kept one and a single list_ is enough.
      default:
        return Expect::discard;
    }
  }

  std::uint64_t scalar_bound() const { return in_list() ? list_.max_member_bytes : limits_.max_scalar_bytes; }
  bool in_list() const { return !frames_.empty() && frames_.back() == Frame::list; }

  // Stores a scalar seed's outcome where it belongs: a list member or a product field.
  void scalar_result(Field<std::string> outcome) {
    if (in_list()) {
      list_.member_result(std::move(outcome));
    } else if (key_ == Key::version) {
      // Assignment replaces an earlier result, so when a key is repeated the last occurrence
      // decides, even if it is of the wrong type.
      product_.version = std::move(outcome);
    } else if (key_ == Key::product_code) {
      product_.product_code = std::move(outcome);
    } else {
      product_.build_number = std::move(outcome);
    }
  }
  void list_result(Field<TextList> outcome) {
    (key_ == Key::plugins ? product_.plugins : product_.modules) = std::move(outcome);
  }

  bool scalar(const std::string* text) {
    switch (expect()) {
      case Expect::scalar:
        // Only strings arrive with text. A number, a boolean or null under a selected key becomes
        // WrongType, which stays distinct from a key that was absent.
        scalar_result(text != nullptr ? bounded_text(*text, scalar_bound()) : Field<std::string>{WrongType{}});
        break;
      case Expect::list:
        list_result(WrongType{});
        break;
      case Expect::product:  // not an object: every field stays absent
      case Expect::discard:
        break;
    }
    return true;
  }

  bool open(Frame kind) {
    // Tested before the push, so with 127 containers open the next one is refused. Discarded
    // containers count too, which bounds the stack for ignored content.
    if (frames_.size() >= max_depth) {
      error_ = JsonError{fmt::format("parse error at {}: recursion limit exceeded", position())};
      return false;
    }
    Frame frame = Frame::discard;
    switch (expect()) {
      case Expect::product:
        // A document whose root is an array gets a discard frame instead; it parses successfully
        // with no field set.
        if (kind == Frame::object) frame = Frame::product;
        break;
      case Expect::scalar:
        // Runs before the new frame is pushed, while the top is still the parent. That is how a
        // container inside a list is charged to the list as a bad member instead of to a product
        // field.
        scalar_result(WrongType{});
        break;
      case Expect::list:
        if (kind == Frame::array) {
          // Starts from a fresh state, so a repeated list key inherits no count, failure or
          // members from the earlier list.
          list_ = ListState{};
          list_.max_members = limits_.max_list_members;
          list_.max_member_bytes = limits_.max_list_member_bytes;
          frame = Frame::list;
        } else {
          list_result(WrongType{});
        }
        break;
      case Expect::discard:
        break;
    }
    frames_.push_back(frame);
    return true;
  }

  bool close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    // key_ still holds the list's own key here, since nothing inside the list could change it.
    if (frame == Frame::list) list_result(list_.finish());
    return true;
  }

  // "line L, column C" of the character just consumed.
  std::string position() const {
    const std::string_view read = document_.substr(0, std::min(consumed_, document_.size()));
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t line_start = read.rfind('\n') == std::string_view::npos ? 0 : read.rfind('\n') + 1;
    return fmt::format("line {}, column {}", line, read.size() - line_start);
  }

  std::string_view document_;
  const std::size_t& consumed_;
  ProductLimits limits_;
  bool keep_lists_ = false;
  Product product_;
  std::vector<Frame> frames_;
  Key key_ = Key::unselected;
  ListState list_;
  std::optional<JsonError> error_;
};

}  // namespace

std::expected<Product, JsonError> parse(std::string_view document, const ProductSeed& seed) {
  const std::uint64_t max_input_bytes = std::visit([](const auto& s) { return s.limits.max_input_bytes; }, seed);
  // Checked before parsing, so an oversized document costs no parsing work; a document of exactly
  // the limit is accepted.
  if (document.size() > max_input_bytes) {
    return std::unexpected(JsonError{"IDE product metadata exceeds its input bound"});
  }
  std::size_t consumed = 0;
  Projector projector(document, consumed, seed);
  bool parsed = false;
  try {
    // Only the begin iterator carries the counter. The parser is strict by default, so text after
    // the root value is an error as well.
    parsed = json::sax_parse(CountingIterator(document.data(), &consumed),
                             CountingIterator(document.data() + document.size(), nullptr), &projector);
  } catch (const std::exception& e) {
    // An exception thrown during the read, such as a failed allocation, is returned in the same
    // error type as a syntax error.
    return std::unexpected(JsonError{e.what()});
  }
  if (!parsed) {
    // The handler's own refusals set an error before returning false, so the fallback text only
    // covers a stop without one.
    return std::unexpected(projector.take_error().value_or(JsonError{"the JSON reader stopped without a reason"}));
  }
  return projector.take_product();
}

}  // namespace velmora::product_metadata_projection
