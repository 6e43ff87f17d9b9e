#pragma once
// The store's observation: one change publisher that announces every assignment of a published
// property before the new value is stored (also when it equals the old one), and a published
// property that does so. Main actor only; observers run synchronously inside the assignment.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace velmora::mac {

class ChangePublisher {
 public:
  // Unsubscribes when it goes.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> observers, std::uint64_t id)
        : observers_(std::move(observers)), id_(id) {}
    Subscription(Subscription&& other) noexcept : observers_(std::move(other.observers_)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      reset();
      observers_ = std::move(other.observers_);
      id_ = other.id_;
      return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
      if (auto observers = observers_.lock()) observers->erase(id_);
      observers_.reset();
    }

   private:
    std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> observers_;
    std::uint64_t id_ = 0;
  };

  Subscription subscribe(std::function<void()> observer) {
    const auto id = nextID_++;
    observers_->emplace(id, std::move(observer));
    return Subscription(observers_, id);
  }
  void send() {
    ++sent_;
    const auto observers = *observers_;
    for (const auto& [id, observer] : observers) observer();
  }
  std::uint64_t sentCount() const { return sent_; }

 private:
  std::shared_ptr<std::map<std::uint64_t, std::function<void()>>> observers_ =
      std::make_shared<std::map<std::uint64_t, std::function<void()>>>();
  std::uint64_t nextID_ = 1;
  std::uint64_t sent_ = 0;
};

template <class T>
class Published {
 public:
  Published(ChangePublisher& publisher, T initial) : publisher_(publisher), value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  const T& operator()() const { return value_; }
  void set(T value) {
    publisher_.send();
    value_ = std::move(value);
  }

 private:
  ChangePublisher& publisher_;
  T value_;
};

}  // namespace velmora::mac
