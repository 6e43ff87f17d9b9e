#pragma once
// The two errors the device services' operations make themselves: a cancelled call and a client
// failure of a given kind.

#include "store/devices/devices_controller.hpp"

namespace velmora::mac::device_services {

inline AccountAuthError cancellation() { return AccountAuthError(AccountCallError(CancellationError{})); }
inline AccountAuthError clientError(AccountClientError::Kind kind) {
  return AccountAuthError(AccountCallError(AccountClientError(kind)));
}

}  // namespace velmora::mac::device_services
