/*
 * Converts UTF-8 text to normalization form D or to lower case by way of UTF-16, the form ICU
 * works on. Both public functions take the function table from icu(), decode with to_utf16, run
 * one ICU call through transform and encode with to_utf8. ICU reports trouble through a status
 * argument and does nothing when that argument already holds a failure, so the status is set back
 * to U_ZERO_ERROR before a call is repeated.
 */
#include "platform/unicode_normalization.hpp"

#include <unicode/ustring.h>
#include <unicode/unorm2.h>
#include <unicode/uvernum.h>

#include <fmt/format.h>

#include <vector>

#include "platform/shared_library.hpp"

namespace velmora::platform {

namespace {

struct Icu {
  const UNormalizer2* (*nfd_instance)(UErrorCode*);
  int32_t (*normalize)(const UNormalizer2*, const UChar*, int32_t, UChar*, int32_t, UErrorCode*);
  int32_t (*to_lower)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);
  UChar* (*from_utf8)(UChar*, int32_t, int32_t*, const char*, int32_t, UErrorCode*);
  char* (*to_utf8)(char*, int32_t, int32_t*, const UChar*, int32_t, UErrorCode*);
};

// ICU's symbols carry its major version.
std::string versioned(std::string_view name) { return fmt::format("{}_{}", name, U_ICU_VERSION_MAJOR_NUM); }

// Soname and symbol suffix both come from the ICU headers used for the build: with major version
// 74 this opens libicuuc.so.74 and looks up unorm2_normalize_74. An installed ICU of another major
// version does not satisfy it.
Result<Icu> load_icu() {
  static const std::string soname = fmt::format("libicuuc.so.{}", U_ICU_VERSION_MAJOR_NUM);
  const auto library = TRY(SharedLibrary::open(soname));
  Icu icu{};
  TRY(library.resolve(icu.nfd_instance, versioned("unorm2_getNFDInstance")));
  TRY(library.resolve(icu.normalize, versioned("unorm2_normalize")));
  TRY(library.resolve(icu.to_lower, versioned("u_strToLower")));
  TRY(library.resolve(icu.from_utf8, versioned("u_strFromUTF8")));
  TRY(library.resolve(icu.to_utf8, versioned("u_strToUTF8")));
  return icu;
}

// The static is initialised once, even with several threads calling, and it keeps a failure as
// well: after one failed load, later calls return the same error without trying again.
Result<const Icu*> icu() {
  static const Result<Icu> loaded = load_icu();
  if (!loaded) return loaded.error();
  return &*loaded;
}

VelmoraError icu_failure(std::string_view step, UErrorCode status) {
  return VelmoraError::message(fmt::format("Unicode {} failed (ICU status {})", step, static_cast<int>(status)));
}

Result<std::u16string> to_utf16(const Icu& api, std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  api.from_utf8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  // With no buffer and capacity 0, ICU answers a non-empty text with U_BUFFER_OVERFLOW_ERROR and
  // still sets the length, so that one failure is the expected outcome of measuring.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return icu_failure("decoding", status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  // The capacity leaves no room for a terminator. ICU then sets a warning, which U_FAILURE does
  // not count, and the string keeps its own terminator.
  api.from_utf8(out.data(), length, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return icu_failure("decoding", status);
  return out;
}

Result<std::string> to_utf8(const Icu& api, const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  api.to_utf8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return icu_failure("encoding", status);
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  api.to_utf8(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return icu_failure("encoding", status);
  return out;
}

// Runs an ICU transform that reports the length it needs when the buffer is short.
template <class Transform>
Result<std::u16string> transform(std::string_view step, const std::u16string& input, Transform&& run) {
  // A first guess that usually avoids a second run: 2 input units give room for 10. If it is too
  // small, ICU reports the exact length and the second attempt uses that.
  std::u16string out(input.size() * 3 + 4, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = run(out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return icu_failure(step, status);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return icu_failure(step, U_BUFFER_OVERFLOW_ERROR);
}

}  // namespace

Result<std::string> unicode_nfd(std::string_view utf8) {
  const Icu& api = *TRY(icu());
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = api.nfd_instance(&status);
  if (U_FAILURE(status)) return icu_failure("normalization", status);
  const std::u16string input = TRY(to_utf16(api, utf8));
  const std::u16string output = TRY(transform("normalization", input, [&](UChar* out, int32_t capacity, UErrorCode* s) {
    return api.normalize(nfd, input.data(), static_cast<int32_t>(input.size()), out, capacity, s);
  }));
  return to_utf8(api, output);
}

Result<std::string> unicode_full_lower(std::string_view utf8) {
  const Icu& api = *TRY(icu());
  const std::u16string input = TRY(to_utf16(api, utf8));
  const std::u16string output = TRY(transform("lower-case mapping", input, [&](UChar* out, int32_t capacity, UErrorCode* s) {
    // The empty locale name selects ICU's root locale, so the result does not depend on the
    // process's language settings, such as the Turkish rules for I.
    return api.to_lower(out, capacity, input.data(), static_cast<int32_t>(input.size()), "", s);
  }));
  return to_utf8(api, output);
}

}  // namespace velmora::platform
