#include "config/toml_nesting.hpp"

#include <vector>

namespace velmora::config::detail {

namespace {

class NestingScan {
 public:
  NestingScan(std::string_view text, std::size_t bound) : s_(text), bound_(bound) {}

  // Runs the scan; true when some level passes the bound.
  bool exceeds() {
    while (!at_end()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#') {
        skip_line();
      } else if (c == '[') {
        if (header()) return true;
      } else if (key_value()) {
        return true;
      }
    }
    return false;
  }

 private:
  struct Open {
    char kind;          // '[' or '{'
    std::size_t level;  // the level of the array or inline table itself
  };

  bool at_end() const { return i_ >= s_.size(); }

  void skip_line() {
    while (!at_end() && s_[i_] != '\n') ++i_;
  }

  void skip_blank() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  // A basic or literal string at i_, single-line or multi-line.
  void skip_string() {
    const char quote = s_[i_];
    if (s_.substr(i_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''")) {
      i_ += 3;
      while (!at_end()) {
        if (quote == '"' && s_[i_] == '\\') {
          i_ += 2;
        } else if (s_[i_] == quote && s_.substr(i_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''")) {
          // The delimiter is the last three of a run of up to five quotes.
          std::size_t run = 0;
          while (!at_end() && s_[i_] == quote && run < 5) {
            ++i_;
            ++run;
          }
          return;
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    while (!at_end() && s_[i_] != '\n') {
      if (quote == '"' && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_++] == quote) return;
    }
  }

  // The parts of a key up to `end` (consumed), a line end or the end of the text.
  std::size_t key_parts(char end) {
    std::size_t parts = 1;
    while (!at_end()) {
      const char c = s_[i_];
      if (c == end) {
        ++i_;
        break;
      }
      if (c == '\n') break;
      if (c == '"' || c == '\'') {
        skip_string();
      } else {
        if (c == '.') ++parts;
        ++i_;
      }
    }
    return parts;
  }

  bool header() {
    ++i_;
    std::size_t level = 0;
    if (!at_end() && s_[i_] == '[') {
      ++i_;
      level = 1;
    }
    level += key_parts(']');
    table_level_ = level;
    skip_line();
    return level > bound_;
  }

  bool key_value() { return value(table_level_ + key_parts('=')); }

  // A value at `level`, with the arrays and inline tables it opens, up to the end of its line.
  bool value(std::size_t level) {
    if (level > bound_) return true;
    open_.clear();
    while (!at_end()) {
      const char c = s_[i_];
      if (c == '\n') {
        if (open_.empty()) return false;
        ++i_;
      } else if (c == '#') {
        skip_line();
      } else if (c == '"' || c == '\'') {
        skip_string();
      } else if (c == '[') {
        ++i_;
        open_.push_back(Open{'[', level});
        if (++level > bound_) return true;
      } else if (c == '{') {
        ++i_;
        open_.push_back(Open{'{', level});
        if (inline_key(level)) return true;
      } else if (c == ',') {
        ++i_;
        if (!open_.empty() && open_.back().kind == '{') {
          if (inline_key(level)) return true;
        } else if (!open_.empty()) {
          level = open_.back().level + 1;
        }
      } else if (c == ']' || c == '}') {
        ++i_;
        if (!open_.empty()) {
          level = open_.back().level;
          open_.pop_back();
        }
      } else {
        ++i_;
      }
    }
    return false;
  }

  // The key of an inline table entry, unless the table closes here; sets the level of its value.
  bool inline_key(std::size_t& level) {
    skip_blank();
    if (at_end() || s_[i_] == '}') return false;
    level = open_.back().level + key_parts('=');
    return level > bound_;
  }

  std::string_view s_;
  std::size_t bound_;
  std::size_t i_ = 0;
  std::size_t table_level_ = 0;
  std::vector<Open> open_;
};

}  // namespace

bool toml_nesting_exceeds(std::string_view text, std::size_t bound) { return NestingScan(text, bound).exceeds(); }

}  // namespace velmora::config::detail
