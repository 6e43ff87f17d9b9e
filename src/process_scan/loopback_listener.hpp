#pragma once
// Who listens on one TCP port of this machine: the proof that a port belongs to exactly one
// process on the loopback interface (a server's UI port, an IDE's command endpoint). The proof
// reads the kernel's socket tables, so it lives in platform/loopback_listener.hpp, where the IDE
// endpoint checks below process scanning reach it too; these are the scan's names for it.

#include "platform/loopback_listener.hpp"

namespace velmora::process_scan {

using platform::decide_loopback_listener_owner_state;
using platform::exact_loopback_listener_owner_state;
using platform::HeldListener;
using platform::ListenerAddress;
using platform::LoopbackListenerOwnerKind;
using platform::LoopbackListenerOwnerState;

}  // namespace velmora::process_scan
