#pragma once
// The records of per-scope saves in flight: for each of the three Application settings the app
// writes through the engine (port, environment, VM arguments), which scope keys have a save running
// and under which operation token. Only the completion of the latest save of a key frees it. Plain
// values, used on the main thread.

#include <map>
#include <optional>
#include <set>
#include <string>

namespace velmora::mac {

class ScopedSaveCoordinator {
 public:
  // The keys with a save in flight.
  std::set<std::string> pendingKeys() const;
  bool isPending(const std::string& key) const { return operations_.contains(key); }
  // A fresh token for the key, or nothing when the key is empty or already in flight.
  std::optional<std::string> begin(const std::string& key);
  // Frees the key when it holds exactly this token; false (and no change) otherwise.
  bool finish(const std::string& key, const std::string& token);
  bool operator==(const ScopedSaveCoordinator&) const = default;

 private:
  std::map<std::string, std::string> operations_;
};

// Three kinds with the same shape, kept apart so a key of one kind never frees another's.
struct IDEApplicationPortSaveCoordinator : ScopedSaveCoordinator {
  bool operator==(const IDEApplicationPortSaveCoordinator&) const = default;
};
struct IDEEnvironmentSaveCoordinator : ScopedSaveCoordinator {
  bool operator==(const IDEEnvironmentSaveCoordinator&) const = default;
};
struct IDEApplicationVMArgumentsSaveCoordinator : ScopedSaveCoordinator {
  bool operator==(const IDEApplicationVMArgumentsSaveCoordinator&) const = default;
};

}  // namespace velmora::mac
