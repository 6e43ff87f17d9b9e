#pragma once
// What a test compares of an outcome: "ok" for a success, else the error's text. A text that
// opens like a coded one ("some_code: ...") but whose error does not carry that code shows
// as "uncoded: " followed by the text, so comparing the exact text proves the code too.

#include <string>

#include "error/error.hpp"

namespace velmora::testing {

std::string error_text(const VelmoraError& error);

template <class R>
std::string outcome_text(const R& outcome) {
  return outcome ? std::string("ok") : error_text(outcome.error());
}

}  // namespace velmora::testing
