#pragma once
// The views' link to the store: every store change marks the views dirty, and they refresh once
// per event-loop turn however many changes the turn made (a scan publishing ten values refreshes
// once; an unchanged scan publishes nothing and refreshes nothing).

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "store/app_store.hpp"

namespace velmora::mac {

class StoreBridge {
 public:
  explicit StoreBridge(std::shared_ptr<AppStore> store);
  AppStore& store() const { return *store_; }
  const std::shared_ptr<AppStore>& sharedStore() const { return store_; }
  void onRefresh(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }
  // How many coalesced refreshes ran (tests count them).
  std::uint64_t refreshCount() const { return refreshCount_; }

 private:
  void scheduleRefresh();
  std::shared_ptr<AppStore> store_;
  QObject context_;
  ChangePublisher::Subscription subscription_;
  std::vector<std::function<void()>> listeners_;
  bool pending_ = false;
  std::uint64_t refreshCount_ = 0;
};

}  // namespace velmora::mac
