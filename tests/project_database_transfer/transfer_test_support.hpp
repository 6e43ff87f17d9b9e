#pragma once
// Small helpers the database transfer tests share.

#include <string>

#include "error/result.hpp"

namespace velmora::testing {

// "ok" or the error's display text.
inline std::string status_text(const Status& status) { return status ? "ok" : status.error().text(); }

}  // namespace velmora::testing
