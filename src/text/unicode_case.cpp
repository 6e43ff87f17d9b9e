#include "text/unicode_case.hpp"

#include <locale.h>
#include <wctype.h>

#include "text/text.hpp"

namespace velmora::text {
namespace {

// The C.UTF-8 locale carries the Unicode case tables; made once, never freed.
locale_t unicode_ctype() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t lower_one(char32_t c, locale_t locale) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (locale == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
}

bool is_letter(char32_t c, locale_t locale) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return locale != static_cast<locale_t>(nullptr) && ::iswalpha_l(static_cast<wint_t>(c), locale) != 0;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  // Made on the first character outside ASCII: loading the locale costs more than lowering a
  // whole ASCII text, and ASCII needs no table.
  locale_t locale = static_cast<locale_t>(nullptr);
  bool locale_taken = false;
  std::string out;
  out.reserve(s.size());
  bool after_letter = false;
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of ASCII, nearly all of a command line, needs neither the decoder nor the locale.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      std::size_t end = i + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
      const std::size_t from = out.size();
      out.append(s, i, end - i);
      for (std::size_t k = from; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + 32);
      }
      after_letter = is_letter(static_cast<unsigned char>(s[end - 1]), locale);
      i = end;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = decode_one(s.substr(i), &c);
    if (n == 0) {
      out += s[i];
      ++i;
      after_letter = false;
      continue;
    }
    i += n;
    if (!locale_taken) {
      locale = unicode_ctype();
      locale_taken = true;
    }
    if (c == 0x130) {
      out += "i\xCC\x87";
    } else if (c == 0x3A3) {
      char32_t next = 0;
      const bool next_is_letter = i < s.size() && decode_one(s.substr(i), &next) != 0 && is_letter(next, locale);
      append_utf8(out, after_letter && !next_is_letter ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      append_utf8(out, lower_one(c, locale));
    }
    after_letter = is_letter(c, locale);
  }
  return out;
}

}  // namespace velmora::text
