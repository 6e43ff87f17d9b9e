#pragma once
// The Devices page's clone parts: the "Clone Requests" section with one row per request (what is
// cloned from which device to which, its status and when it ended, database line, both ends'
// transfer identities with their trust (on request), message, the running operation's
// stage and progress, and the buttons this Mac may use), and a device card's "Request Clone to
// This Mac" buttons, one per project the other device publishes.

#include <QWidget>
#include <functional>
#include <set>
#include <string>

#include "store/app_store.hpp"

namespace velmora::mac {

// `expandedIdentityIDs` holds the requests whose transfer identities are shown; ids of requests no
// longer listed are dropped. A disclosure's toggle changes it and calls `redraw`.
QWidget* cloneRequestsSection(AppStore& store, std::set<std::string>& expandedIdentityIDs,
                              const std::function<void()>& redraw);
// None when this Mac may not ask the device for any of its projects.
QWidget* cloneRequestButtons(AppStore& store, const AccountDevice& device);

}  // namespace velmora::mac
