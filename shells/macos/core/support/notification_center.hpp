#pragma once
// The app's default notification center: named notifications with a user-info map, delivered to
// each observer on the main actor it registered with. Posting is thread-safe.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "support/main_actor.hpp"

namespace velmora::mac {

class NotificationCenter {
 public:
  using UserInfo = std::map<std::string, std::any>;
  using Observer = std::function<void(const UserInfo&)>;

  // Removes the observer when it goes.
  class Token {
   public:
    Token() = default;
    Token(NotificationCenter* center, std::uint64_t id) : center_(center), id_(id) {}
    Token(Token&& other) noexcept : center_(std::exchange(other.center_, nullptr)), id_(other.id_) {}
    Token& operator=(Token&& other) noexcept {
      reset();
      center_ = std::exchange(other.center_, nullptr);
      id_ = other.id_;
      return *this;
    }
    ~Token() { reset(); }
    void reset() {
      if (center_ != nullptr) center_->remove(id_);
      center_ = nullptr;
    }
    bool isActive() const { return center_ != nullptr; }

   private:
    NotificationCenter* center_ = nullptr;
    std::uint64_t id_ = 0;
  };

  static NotificationCenter& defaultCenter();
  Token addObserver(const std::string& name, MainActor& actor, Observer observer);
  void post(const std::string& name, UserInfo userInfo = {});

 private:
  struct Registration {
    std::string name;
    MainActor* actor;
    std::shared_ptr<Observer> observer;
  };
  void remove(std::uint64_t id);
  std::mutex mutex_;
  std::map<std::uint64_t, Registration> observers_;
  std::uint64_t nextID_ = 1;
};

// The notification the company-name editor posts: user info "companyName" (a text) and "ide" (the
// IdeDiscoveryEntry).
namespace IDECompanyNamePreferenceNotification {
inline const std::string didRequestChange = "Velmora.customIDECompanyNameDidRequestChange";
}

}  // namespace velmora::mac
