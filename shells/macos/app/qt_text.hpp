#pragma once
// The one conversion of the core's UTF-8 text into Qt's, for every view.

#include <QString>
#include <string_view>

namespace velmora::mac {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace velmora::mac
