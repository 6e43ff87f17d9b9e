/*
 * Keeps observers by id under a mutex and delivers each notification through the observer's own
 * actor. Observers are called later, from the actor, not inside post.
 */
#include "support/notification_center.hpp"

#include <vector>

namespace velmora::mac {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, MainActor& actor,
                                                          Observer observer) {
  std::lock_guard lock(mutex_);
  const auto id = nextID_++;
  observers_.emplace(id, Registration{name, &actor, std::make_shared<Observer>(std::move(observer))});
  return Token(this, id);
}

void NotificationCenter::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  observers_.erase(id);
}

void NotificationCenter::post(const std::string& name, UserInfo userInfo) {
  std::vector<Registration> matching;
  {
    // Copies the matches so the lock is not held while posting to actors.
    std::lock_guard lock(mutex_);
    for (const auto& [id, registration] : observers_)
      if (registration.name == name) matching.push_back(registration);
  }
  auto shared = std::make_shared<UserInfo>(std::move(userInfo));
  for (auto& registration : matching) {
    // The weak reference lets a removal that happens before delivery suppress the call; the map
    // holds the lasting owner.
    std::weak_ptr<Observer> observer = registration.observer;
    registration.actor->post([observer, shared] {
      if (auto alive = observer.lock()) (*alive)(*shared);
    });
  }
}

}  // namespace velmora::mac
