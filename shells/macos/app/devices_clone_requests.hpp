#pragma once
// The Devices page's clone parts: the "Clone Requests" section with one row per request (what is
// cloned from which device to which, its status, database line, message, the running operation's
// stage and progress, and the buttons this Mac may use), and a device card's "Request Clone to
// This Mac" buttons, one per project the other device publishes.

#include <QWidget>

#include "store/app_store.hpp"

namespace velmora::mac {

QWidget* cloneRequestsSection(AppStore& store);
// None when this Mac may not ask the device for any of its projects.
QWidget* cloneRequestButtons(AppStore& store, const AccountDevice& device);

}  // namespace velmora::mac
