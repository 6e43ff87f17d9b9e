#pragma once
// Bounded calls on the session bus for this folder's own files (the header holds Qt types, so
// nothing above the platform layer includes it).

#include <QDBusMessage>
#include <QVariant>
#include <optional>

namespace velmora::mac::codex {

// The call's first reply argument (a variant unwrapped); absent on an error or a time-out.
std::optional<QVariant> sessionBusCall(const char* service, const char* path, const char* interface,
                                       const char* method, const QVariantList& arguments, int timeoutMilliseconds);
std::optional<QVariant> sessionBusProperty(const char* service, const char* path, const char* interface,
                                           const char* property, int timeoutMilliseconds);

}  // namespace velmora::mac::codex
