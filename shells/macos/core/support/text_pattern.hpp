#pragma once
// A fixed regular expression on ICU (the engine of the platform's own regular expressions, so
// "\s", "\b" and case-insensitive matching mean what they mean there), compiled once and used from
// any thread. For the app's own constant patterns only: a pattern that does not compile is our
// bug. Text is UTF-8 in and out; ill-formed input is read with U+FFFD in place of its bad bytes.

#include <memory>
#include <string>
#include <string_view>

namespace velmora::mac {

class TextPattern {
 public:
  TextPattern(std::string_view pattern, bool caseInsensitive = false);
  ~TextPattern();
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  // Whether some part of `text` matches.
  bool found(std::string_view text) const;
  // `text` with every match replaced by `replacement`, taken literally.
  std::string replacingAll(std::string_view text, std::string_view replacement) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace velmora::mac
