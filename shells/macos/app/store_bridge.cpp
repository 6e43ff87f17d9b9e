#include "store_bridge.hpp"

#include <QTimer>

namespace velmora::mac {

StoreBridge::StoreBridge(std::shared_ptr<AppStore> store) : store_(std::move(store)) {
  subscription_ = store_->subscribe([this] { scheduleRefresh(); });
}

void StoreBridge::scheduleRefresh() {
  if (pending_) return;
  pending_ = true;
  // The store announces a change before it stores the value: the views read it a turn later.
  QTimer::singleShot(0, &context_, [this] {
    pending_ = false;
    ++refreshCount_;
    const auto listeners = listeners_;
    for (const auto& listener : listeners) listener();
  });
}

}  // namespace velmora::mac
