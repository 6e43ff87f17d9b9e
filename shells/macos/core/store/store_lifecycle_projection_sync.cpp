// The lifecycle projection after a local lifecycle change: applied here at once, and published to
// this user's other devices unless an exclusive projection is in flight.

#include "store/app_store.hpp"

namespace velmora::mac {

void AppStore::scheduleLifecycleActionProjectionSync() { runLifecycleProjectionRefresh(); }

}  // namespace velmora::mac
