#pragma once
// What the store is given by its host and keeps as it was given: the main actor, the user defaults,
// the bundle, the environment, the current and home directories and the wall clock, with the
// folders and the engine binary that follow from them.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/app_bundle.hpp"
#include "platform/user_defaults.hpp"
#include "store/app_store_dependencies.hpp"

namespace velmora::mac {

class AppStoreHost {
 public:
  MainActor& actor() const { return actor_; }
  UserDefaults& userDefaults() const { return *userDefaults_; }

 protected:
  // Takes the host's facts out of `dependencies`; an empty home or current directory is read from
  // the environment and the process, a missing clock is the system's.
  explicit AppStoreHost(AppStoreDependencies& dependencies);

  double now() const { return wallClock_(); }
  std::string applicationSupportDirectory() const;
  std::string cachesDirectory() const;
  std::expected<std::string, std::string> engineExecutable() const;

  MainActor& actor_;
  std::shared_ptr<UserDefaults> userDefaults_;
  bool isStandardUserDefaults_ = false;
  AppBundle bundle_;
  std::map<std::string, std::string> environment_;
  std::string currentDirectory_;
  std::string homeDirectory_;
  std::function<double()> wallClock_;
};

}  // namespace velmora::mac
