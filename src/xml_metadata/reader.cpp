// A small non-validating XML 1.0 reader that builds the pre-order tree.

#include "xml_metadata/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <optional>
#include <unordered_set>
#include <vector>

#include "text/text.hpp"

namespace velmora::xml_metadata::detail {

namespace {

using Step = std::optional<Error>;

#define XML_STEP(...)                 \
  do {                                \
    if (auto step_ = (__VA_ARGS__)) { \
      return step_;                   \
    }                                 \
  } while (false)

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr bool is_name_start(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool is_name_char(char32_t c) noexcept {
  if (is_name_start(c)) return true;
  return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

bool is_xml_char(char32_t c) noexcept {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// is_name_start and is_name_char of the ASCII characters, looked up by the name reader.
constexpr auto kAsciiNameStart = [] {
  std::array<bool, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = is_name_start(c);
  return table;
}();
constexpr auto kAsciiNameChar = [] {
  std::array<bool, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = is_name_char(c);
  return table;
}();

// The offset of the first byte that is not an XML character, if any (the text is valid UTF-8).
std::optional<std::size_t> first_non_xml_char(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight printable ASCII bytes (0x20 to 0x7F) at a time: none is a control byte or 0xEF.
    while (i + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      const std::uint64_t below_space = (word - 0x2020202020202020ULL) & ~word & 0x8080808080808080ULL;
      if (below_space != 0 || (word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= text.size()) break;
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != 0x9 && byte != 0xA && byte != 0xD) return i;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      return i;
    }
  }
  return std::nullopt;
}

// The bytes that end a plain run of an attribute value: either quote (only the opening one
// counts), '<', '&' and the white space that normalisation turns into a space.
constexpr auto kValueStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : {'"', '\'', '<', '&', '\t', '\n', '\r'}) stops[c] = true;
  return stops;
}();

// A qualified name has at most one ':' and neither starts nor ends with it.
bool is_qualified_name(std::string_view name) noexcept {
  auto colon = name.find(':');
  if (colon == std::string_view::npos) return true;
  return colon != 0 && colon + 1 < name.size() && name.find(':', colon + 1) == std::string_view::npos;
}

// A value or text being read: a view of the source while it is one unchanged run of the source's
// bytes, its own copy from the first byte that normalisation changes (a reference, a line end, a
// space, a second run).
class Piece {
 public:
  void reset(std::string_view source) {
    src_ = source;
    clear();
  }
  void clear() {
    start_ = end_ = 0;
    owned_ = false;
    copy_.clear();
  }
  // The source bytes [from, to) as they are.
  void append_source(std::size_t from, std::size_t to) {
    if (from == to) return;
    if (!owned_) {
      if (start_ == end_) {
        start_ = from;
        end_ = to;
        return;
      }
      if (from == end_) {
        end_ = to;
        return;
      }
      own();
    }
    copy_.append(src_.substr(from, to - from));
  }
  // Where anything other than source bytes is appended.
  std::string& owned() {
    if (!owned_) own();
    return copy_;
  }
  // The finished piece: the source run, or the copy moved into `store`. Clears the piece.
  std::string_view finish(std::forward_list<std::string>& store) {
    std::string_view out = src_.substr(start_, end_ - start_);
    if (owned_) {
      store.push_front(std::move(copy_));
      out = store.front();
    }
    clear();
    return out;
  }

 private:
  void own() {
    copy_.assign(src_.substr(start_, end_ - start_));
    owned_ = true;
  }
  std::string_view src_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool owned_ = false;
  std::string copy_;
};

class Reader {
 public:
  Reader(std::string text, std::size_t max_nodes, std::optional<MarkupCounts> counts)
      : max_nodes_(max_nodes), counts_(counts), tree_(std::make_unique<Tree>()) {
    // Everything the tree views is read from the text it keeps, at the same offsets.
    tree_->source = std::move(text);
    src_ = tree_->source;
    run_.reset(src_);
    piece_.reset(src_);
  }

  std::expected<std::unique_ptr<Tree>, Error> run() {
    if (auto error = parse_document()) return std::unexpected(std::move(*error));
    return std::move(tree_);
  }

 private:
  std::string_view src_;
  std::size_t max_nodes_;
  std::optional<MarkupCounts> counts_;
  std::size_t pos_ = 0;
  std::unique_ptr<Tree> tree_;
  std::vector<std::uint32_t> open_;         // open elements, innermost last
  std::optional<std::uint32_t> text_node_;  // the character-data run being collected
  Piece run_;                               // its text
  Piece piece_;                             // an attribute value, comment or PI data being read
  bool root_seen_ = false;
  std::vector<std::string_view> names_;  // attribute names of the current tag
  std::unordered_set<std::string_view> seen_names_;

  bool at_end() const noexcept { return pos_ >= src_.size(); }
  bool looking_at(std::string_view s) const noexcept { return src_.substr(pos_).starts_with(s); }

  Error fail_at(std::size_t offset, std::string_view what) const {
    auto before = src_.substr(0, std::min(offset, src_.size()));
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    auto line_start = before.rfind('\n');
    auto line_text = line_start == std::string_view::npos ? before : before.substr(line_start + 1);
    std::size_t column = 1;
    for (char c : line_text) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    }
    return Error::parse(fmt::format("{} at {}:{}", what, line, column));
  }
  Error fail(std::string_view what) const { return fail_at(pos_, what); }

  Step expect(std::string_view s) {
    if (!looking_at(s)) {
      return at_end() ? fail("unexpected end of input") : fail(fmt::format("expected `{}`", s));
    }
    pos_ += s.size();
    return std::nullopt;
  }

  bool skip_space() noexcept {
    auto start = pos_;
    while (!at_end() && is_space(src_[pos_])) ++pos_;
    return pos_ != start;
  }

  // Reads a Name at the current position. ASCII bytes, nearly every byte of a metadata file,
  // are tested directly; only others are decoded.
  std::expected<std::string_view, Error> read_name() {
    auto start = pos_;
    while (!at_end()) {
      const auto byte = static_cast<unsigned char>(src_[pos_]);
      if (byte < 0x80) {
        if (!(pos_ == start ? kAsciiNameStart[byte] : kAsciiNameChar[byte])) break;
        ++pos_;
        continue;
      }
      char32_t c = 0;
      auto length = text::decode_one(src_.substr(pos_), &c);
      bool ok = pos_ == start ? is_name_start(c) : is_name_char(c);
      if (length == 0 || !ok) break;
      pos_ += length;
    }
    if (pos_ == start) return std::unexpected(at_end() ? fail("unexpected end of input") : fail("expected a name"));
    return src_.substr(start, pos_ - start);
  }

  // Adds a node under the innermost open element (or the document).
  std::expected<std::uint32_t, Error> add_node(NodeKind kind, std::size_t start) {
    if (tree_->nodes.size() >= max_nodes_) return std::unexpected(Error::bound(kNodeBoundMessage));
    auto index = static_cast<std::uint32_t>(tree_->nodes.size());
    std::uint32_t parent = open_.empty() ? 0 : open_.back();
    NodeData node;
    node.kind = kind;
    node.parent = parent;
    node.depth = tree_->nodes[parent].depth + 1;
    node.subtree_end = index + 1;
    node.range = {start, start};
    tree_->nodes.push_back(std::move(node));
    return index;
  }

  void end_text_run() {
    if (!text_node_) return;
    auto& node = tree_->nodes[*text_node_];
    node.range.end = pos_;
    node.text = run_.finish(tree_->normalised);
    text_node_.reset();
  }

  // The piece collecting the current character-data run, its node started on first use.
  std::expected<Piece*, Error> text_sink(std::size_t start) {
    if (!text_node_) {
      auto index = add_node(NodeKind::text, start);
      if (!index) return std::unexpected(std::move(index).error());
      text_node_ = *index;
    }
    return &run_;
  }

  // Appends the source bytes [from, to) with XML's line-end handling: CR LF and a lone CR become LF.
  void append_normalised_lines(Piece& out, std::size_t from, std::size_t to) const {
    while (from < to) {
      const auto found = src_.substr(from, to - from).find('\r');
      if (found == std::string_view::npos) {
        out.append_source(from, to);
        return;
      }
      const std::size_t cr = from + found;
      out.append_source(from, cr);
      out.owned().push_back('\n');
      from = cr + 1 < to && src_[cr + 1] == '\n' ? cr + 2 : cr + 1;
    }
  }

  // Resolves the reference at '&' and appends its replacement.
  Step read_reference(std::string& out) {
    auto start = pos_;
    ++pos_;  // '&'
    if (looking_at("#")) {
      ++pos_;
      int base = 10;
      if (looking_at("x")) {
        base = 16;
        ++pos_;
      }
      std::uint32_t value = 0;
      auto digits_start = pos_;
      while (!at_end() && std::isxdigit(static_cast<unsigned char>(src_[pos_])) &&
             (base == 16 || std::isdigit(static_cast<unsigned char>(src_[pos_])))) {
        char c = src_[pos_];
        std::uint32_t digit =
            c <= '9' ? static_cast<std::uint32_t>(c - '0') : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
        value = value > 0x10FFFF ? value : value * static_cast<std::uint32_t>(base) + digit;
        ++pos_;
      }
      if (pos_ == digits_start || !looking_at(";")) return fail_at(start, "malformed character reference");
      ++pos_;
      if (!is_xml_char(value)) return fail_at(start, "character reference to an invalid character");
      text::append_utf8(out, value);
      return std::nullopt;
    }
    auto name = read_name();
    if (!name) return fail_at(start, "malformed entity reference");
    if (!looking_at(";")) return fail_at(start, "malformed entity reference");
    ++pos_;
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (auto [entity, replacement] : kPredefined) {
      if (*name == entity) {
        out.push_back(replacement);
        return std::nullopt;
      }
    }
    return fail_at(start, fmt::format("undefined entity `{}`", *name));
  }

  Step parse_document() {
    // Each element, comment or instruction starts at a '<', and text runs lie between them: sized
    // once, the store is never moved while it grows (bounded by the node limit).
    const std::size_t markup = counts_ ? counts_->lt : text::count_byte(src_, '<');
    tree_->nodes.reserve(std::min(max_nodes_, std::min<std::size_t>(2 * markup + 2, kMaxNodes)));
    // Every attribute has its '=': at most that many, and kept to a modest first reserve.
    tree_->attributes.reserve(std::min<std::size_t>(counts_ ? counts_->eq : text::count_byte(src_, '='), kMaxNodes));
    tree_->nodes.push_back(NodeData{});  // the document node
    if (looking_at("\xEF\xBB\xBF")) pos_ += 3;
    if (looking_at("<?xml") && pos_ + 5 < src_.size() && (is_space(src_[pos_ + 5]) || src_[pos_ + 5] == '?')) {
      XML_STEP(parse_declaration());
    }
    while (!at_end()) {
      if (src_[pos_] == '<') {
        XML_STEP(parse_markup());
      } else if (open_.empty()) {
        if (!skip_space()) return fail(root_seen_ ? "text after the root element" : "text before the root element");
      } else {
        XML_STEP(parse_char_data());
      }
    }
    if (!open_.empty()) {
      return fail(fmt::format("unexpected end of input: element `{}` is not closed", tree_->nodes[open_.back()].name));
    }
    if (!root_seen_) return fail("no root element");
    tree_->nodes[0].subtree_end = static_cast<std::uint32_t>(tree_->nodes.size());
    tree_->nodes[0].range = {0, src_.size()};
    return std::nullopt;
  }

  // <?xml version="1.x" [encoding="..."] [standalone="yes|no"] ?>
  Step parse_declaration() {
    pos_ += 5;
    bool first = true;
    for (std::string_view key : {"version", "encoding", "standalone"}) {
      auto before = pos_;
      bool spaced = skip_space();
      if (!spaced || !looking_at(key)) {
        if (first) return fail("the XML declaration must start with its version");
        pos_ = before;
        continue;
      }
      pos_ += key.size();
      skip_space();
      XML_STEP(expect("="));
      skip_space();
      if (at_end() || (src_[pos_] != '"' && src_[pos_] != '\'')) return fail("expected a quoted value");
      char quote = src_[pos_++];
      auto end = src_.find(quote, pos_);
      if (end == std::string_view::npos) return fail("unexpected end of input");
      auto value = src_.substr(pos_, end - pos_);
      bool valid = true;
      if (key == "version") {
        valid = value.size() > 2 && value.starts_with("1.") &&
                std::all_of(value.begin() + 2, value.end(), [](char c) { return c >= '0' && c <= '9'; });
      } else if (key == "encoding") {
        valid = !value.empty() && std::isalpha(static_cast<unsigned char>(value[0])) &&
                std::all_of(value.begin(), value.end(), [](char c) {
                  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
                });
      } else {
        valid = value == "yes" || value == "no";
      }
      if (!valid) return fail(fmt::format("invalid {} in the XML declaration", key));
      pos_ = end + 1;
      first = false;
    }
    skip_space();
    return expect("?>");
  }

  Step parse_markup() {
    if (looking_at("<!--")) return parse_comment();
    if (looking_at("<![CDATA[")) {
      if (open_.empty()) return fail("CDATA section outside the root element");
      return parse_cdata();
    }
    if (looking_at("<!DOCTYPE")) return fail("document type declarations are not allowed");
    if (looking_at("<!")) return fail("unexpected markup declaration");
    if (looking_at("<?")) return parse_processing_instruction();
    if (looking_at("</")) return parse_end_tag();
    return parse_start_tag();
  }

  Step parse_comment() {
    end_text_run();
    auto start = pos_;
    pos_ += 4;
    auto dashes = src_.find("--", pos_);
    if (dashes == std::string_view::npos) return fail_at(start, "unterminated comment");
    if (dashes + 2 >= src_.size() || src_[dashes + 2] != '>') return fail_at(dashes, "`--` inside a comment");
    auto index = add_node(NodeKind::comment, start);
    if (!index) return std::move(index).error();
    auto& node = tree_->nodes[*index];
    append_normalised_lines(piece_, pos_, dashes);
    node.text = piece_.finish(tree_->normalised);
    pos_ = dashes + 3;
    node.range.end = pos_;
    return std::nullopt;
  }

  Step parse_cdata() {
    auto start = pos_;
    auto end = src_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return fail_at(start, "unterminated CDATA section");
    auto sink = text_sink(start);
    if (!sink) return std::move(sink).error();
    append_normalised_lines(**sink, pos_ + 9, end);
    pos_ = end + 3;
    return std::nullopt;
  }

  Step parse_processing_instruction() {
    end_text_run();
    auto start = pos_;
    pos_ += 2;
    auto target = read_name();
    if (!target) return std::move(target).error();
    if (text::ascii_iequals(*target, "xml")) return fail_at(start, "an XML declaration is allowed only at the start");
    if (target->find(':') != std::string_view::npos) {
      return fail_at(start, "invalid processing instruction target");
    }
    std::size_t data_start = pos_;
    std::size_t data_end = pos_;
    if (!looking_at("?>")) {
      if (!skip_space()) return fail("expected white space or `?>`");
      auto end = src_.find("?>", pos_);
      if (end == std::string_view::npos) return fail_at(start, "unterminated processing instruction");
      data_start = pos_;
      data_end = end;
      pos_ = end;
    }
    pos_ += 2;
    auto index = add_node(NodeKind::processing_instruction, start);
    if (!index) return std::move(index).error();
    auto& node = tree_->nodes[*index];
    node.name = *target;
    append_normalised_lines(piece_, data_start, data_end);
    node.text = piece_.finish(tree_->normalised);
    node.range.end = pos_;
    return std::nullopt;
  }

  Step parse_start_tag() {
    auto start = pos_;
    if (open_.empty() && root_seen_) return fail("a second root element");
    end_text_run();
    ++pos_;
    auto name = read_name();
    if (!name) return std::move(name).error();
    if (!is_qualified_name(*name)) return fail_at(start + 1, fmt::format("invalid element name `{}`", *name));
    auto index = add_node(NodeKind::element, start);
    if (!index) return std::move(index).error();
    {
      auto& node = tree_->nodes[*index];
      node.name = *name;
      auto colon = name->find(':');
      node.local_name_offset = colon == std::string_view::npos ? 0 : static_cast<std::uint32_t>(colon + 1);
      node.attributes_begin = static_cast<std::uint32_t>(tree_->attributes.size());
      node.namespaces_begin = static_cast<std::uint32_t>(tree_->namespaces.size());
    }
    XML_STEP(parse_attributes(*index));
    root_seen_ = true;
    if (looking_at("/>")) {
      pos_ += 2;
      tree_->nodes[*index].range.end = pos_;
      return std::nullopt;
    }
    ++pos_;  // '>'
    open_.push_back(*index);
    return std::nullopt;
  }

  // Remembers an attribute name of the current tag; false when it was already there.
  bool remember_attribute_name(std::string_view name) {
    constexpr std::size_t kLinearLimit = 16;  // beyond this, a set keeps the test linear overall
    if (names_.size() < kLinearLimit) {
      if (std::find(names_.begin(), names_.end(), name) != names_.end()) return false;
      names_.push_back(name);
      return true;
    }
    if (names_.size() == kLinearLimit) {
      seen_names_.insert(names_.begin(), names_.end());
      names_.push_back(name);  // marks the switch to the set
    }
    return seen_names_.insert(name).second;
  }

  // Attributes up to (not including) the tag's closing "/>" or ">".
  Step parse_attributes(std::uint32_t element) {
    names_.clear();
    seen_names_.clear();
    while (true) {
      bool spaced = skip_space();
      if (at_end()) return fail("unexpected end of input");
      if (looking_at("/>") || looking_at(">")) return std::nullopt;
      if (!spaced) return fail("expected white space before an attribute");
      auto name_start = pos_;
      auto name = read_name();
      if (!name) return std::move(name).error();
      if (!is_qualified_name(*name)) return fail_at(name_start, fmt::format("invalid attribute name `{}`", *name));
      if (!remember_attribute_name(*name)) {
        return fail_at(name_start, fmt::format("duplicate attribute `{}`", *name));
      }
      skip_space();
      XML_STEP(expect("="));
      skip_space();
      if (at_end()) return fail("unexpected end of input");
      char quote = src_[pos_];
      if (quote != '"' && quote != '\'') return fail("expected a quoted attribute value");
      ++pos_;
      const auto value_start = pos_;
      piece_.clear();
      XML_STEP(read_attribute_value(quote, piece_));
      const std::string_view value = piece_.finish(tree_->normalised);
      // Namespace declarations are not attributes; they are kept for namespace_uri().
      if (*name == "xmlns" || name->starts_with("xmlns:")) {
        tree_->namespaces.push_back(NamespaceDeclaration{
            std::string(*name == "xmlns" ? std::string_view() : name->substr(6)), std::string(value)});
        ++tree_->nodes[element].namespaces_count;
        continue;
      }
      tree_->attributes.push_back(
          Attribute{*name, value, SourceRange{name_start, pos_}, SourceRange{value_start, pos_ - 1}});
      ++tree_->nodes[element].attributes_count;
    }
  }

  // Reads up to the closing quote: literal white space becomes a space (CR LF one space),
  // references are resolved (so "&#10;" stays a line feed). Plain runs are taken whole.
  Step read_attribute_value(char quote, Piece& out) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    const std::uint64_t quotes = kOnes * static_cast<unsigned char>(quote);
    while (true) {
      auto stop = pos_;
      // Eight bytes at a time while none of them can end the run: no byte below a space (after the
      // character check only tab, line feed and carriage return are), no '<', '&' or this quote.
      while (src_.size() - stop >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, src_.data() + stop, sizeof word);
        if (((word - 0x20 * kOnes) & ~word & kHigh) != 0 || has_zero(word ^ quotes) || has_zero(word ^ ('<' * kOnes)) ||
            has_zero(word ^ ('&' * kOnes))) {
          break;
        }
        stop += 8;
      }
      while (stop < src_.size()) {
        const auto c = static_cast<unsigned char>(src_[stop]);
        if (kValueStops[c] && (src_[stop] == quote || (c != '"' && c != '\''))) break;
        ++stop;
      }
      out.append_source(pos_, stop);
      pos_ = stop;
      if (at_end()) return fail("unexpected end of input in an attribute value");
      char c = src_[pos_];
      if (c == quote) {
        ++pos_;
        return std::nullopt;
      }
      if (c == '<') return fail("`<` inside an attribute value");
      if (c == '&') {
        XML_STEP(read_reference(out.owned()));
        continue;
      }
      if (c == '\r' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n') ++pos_;
      out.owned().push_back(' ');
      ++pos_;
    }
  }

  Step parse_end_tag() {
    auto start = pos_;
    if (open_.empty()) return fail("an end tag without a start tag");
    end_text_run();
    pos_ += 2;
    auto name = read_name();
    if (!name) return std::move(name).error();
    skip_space();
    XML_STEP(expect(">"));
    auto element = open_.back();
    auto& node = tree_->nodes[element];
    if (*name != node.name) {
      return fail_at(start, fmt::format("end tag `{}` does not match start tag `{}`", *name, node.name));
    }
    node.range.end = pos_;
    node.subtree_end = static_cast<std::uint32_t>(tree_->nodes.size());
    open_.pop_back();
    return std::nullopt;
  }

  // Character data up to the next '<', references resolved.
  Step parse_char_data() {
    auto sink_or = text_sink(pos_);
    if (!sink_or) return std::move(sink_or).error();
    Piece& out = **sink_or;
    while (!at_end() && src_[pos_] != '<') {
      auto stop = src_.find_first_of("<&]\r", pos_);
      if (stop == std::string_view::npos) stop = src_.size();
      out.append_source(pos_, stop);
      pos_ = stop;
      if (at_end()) break;
      char c = src_[pos_];
      if (c == '&') {
        XML_STEP(read_reference(out.owned()));
      } else if (c == ']') {
        if (looking_at("]]>")) return fail("`]]>` in character data");
        out.append_source(pos_, pos_ + 1);
        ++pos_;
      } else if (c == '\r') {
        out.owned().push_back('\n');
        ++pos_;
        if (!at_end() && src_[pos_] == '\n') ++pos_;
      }
    }
    return std::nullopt;
  }
};

#undef XML_STEP

}  // namespace

std::expected<std::unique_ptr<Tree>, Error> build_tree(std::string text, std::size_t max_nodes,
                                                       std::optional<MarkupCounts> counts) {
  if (!text::is_valid_utf8(text)) return std::unexpected(Error::parse("the input is not valid UTF-8"));
  if (auto offset = first_non_xml_char(text)) {
    auto before = text.substr(0, *offset);
    auto line = 1 + std::count(before.begin(), before.end(), '\n');
    return std::unexpected(Error::parse(fmt::format("a character not allowed in XML on line {}", line)));
  }
  return Reader(std::move(text), max_nodes, counts).run();
}

}  // namespace velmora::xml_metadata::detail
