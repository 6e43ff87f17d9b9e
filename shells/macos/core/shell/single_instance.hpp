#pragma once
// One production app per user. The first copy takes an advisory lock on a private directory
// (Application Support/Velmora/ApplicationInstances/production) and records itself in "owner.json"
// there; a later copy finds the lock taken, reads the record, asks the running copy to come to the
// front when the record proves it is the same app, and exits. Every path is opened component by
// component without following links, and the directory and the record must belong to this user.
//
// Activation goes through a Unix socket in the lock directory that takes one fixed, short message;
// the running copy's identity comes from /proc/<pid>/exe and its bundle's Info.json.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_bundle.hpp"
#include "store/neighbour_services.hpp"

namespace velmora::mac {

struct ApplicationSingleInstanceOwnerRecord {
  std::int64_t schemaVersion = 1;
  std::string scopeIdentifier;
  std::int32_t processIdentifier = 0;
  std::string bundleIdentifier;
  std::string executablePath;
  bool operator==(const ApplicationSingleInstanceOwnerRecord&) const = default;
  bool isStructurallyValid() const;
  // One JSON object in field order, without the line feed.
  std::string encode() const;
  static std::optional<ApplicationSingleInstanceOwnerRecord> decode(std::string_view text);
};

struct ApplicationSingleInstanceLockError {
  enum class Kind { unavailable, unsafePath, invalidOwnerRecord };
  Kind kind = Kind::unavailable;
  int errorNumber = 0;  // unavailable only
  bool operator==(const ApplicationSingleInstanceLockError&) const = default;
};

// The locked directory; releasing unlocks and closes it.
class ApplicationSingleInstanceLease {
 public:
  explicit ApplicationSingleInstanceLease(int descriptor) : descriptor_(descriptor) {}
  ~ApplicationSingleInstanceLease() { release(); }
  ApplicationSingleInstanceLease(const ApplicationSingleInstanceLease&) = delete;
  ApplicationSingleInstanceLease& operator=(const ApplicationSingleInstanceLease&) = delete;
  void release();
  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

struct ApplicationSingleInstanceAcquisition {
  enum class Kind { primary, secondary, unavailable };
  Kind kind = Kind::unavailable;
  std::shared_ptr<ApplicationSingleInstanceLease> lease;      // primary
  std::optional<ApplicationSingleInstanceOwnerRecord> owner;  // secondary
  std::optional<ApplicationSingleInstanceLockError> error;    // unavailable
};

namespace ApplicationSingleInstanceDirectoryLock {
inline const std::string productionScope = "production";
std::string defaultDirectoryURL(const std::string& homeDirectory, const std::string& scopeComponent = productionScope);
ApplicationSingleInstanceAcquisition acquire(const std::string& directoryURL,
                                             const ApplicationSingleInstanceOwnerRecord& owner);
}  // namespace ApplicationSingleInstanceDirectoryLock

struct ApplicationSingleInstanceRunningApplicationEvidence {
  std::int32_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> executablePath;
  bool isTerminated = false;
  // What /proc and the executable's bundle say about a running process; nothing when it is gone.
  static std::optional<ApplicationSingleInstanceRunningApplicationEvidence> of(std::int32_t processIdentifier);
};

namespace ApplicationSingleInstanceActivationPolicy {
bool mayActivate(const ApplicationSingleInstanceOwnerRecord& owner,
                 const ApplicationSingleInstanceRunningApplicationEvidence& candidate,
                 std::int32_t currentProcessIdentifier);
}  // namespace ApplicationSingleInstanceActivationPolicy

// The primary copy's end of the activation socket ("activate.sock" in the lock directory).
class ApplicationSingleInstanceActivationListener {
 public:
  inline static const std::string message = "activate\n";
  // Listens in the locked directory; nothing when the socket cannot be made.
  static std::unique_ptr<ApplicationSingleInstanceActivationListener> listen(int directoryDescriptor);
  ~ApplicationSingleInstanceActivationListener();
  int descriptor() const { return descriptor_; }
  // Takes one waiting connection; true when it carried exactly the message.
  bool acceptOne();
  // The other side: sends the message to the owner's socket in `directoryURL`.
  static bool send(const std::string& directoryURL);

 private:
  explicit ApplicationSingleInstanceActivationListener(int descriptor) : descriptor_(descriptor) {}
  int descriptor_;
};

namespace VelmoraSingleInstanceBootstrap {
// The process-wide primary lease, held until the process ends (none unless this copy is primary).
std::shared_ptr<ApplicationSingleInstanceLease> heldLease();
// Nothing: this process may go on. Otherwise the status it must end with at once.
std::optional<int> ensurePrimaryInstance(AccountRuntimeMode runtimeMode, const AppBundle& bundle,
                                         std::int32_t processIdentifier, const std::string& homeDirectory);
}  // namespace VelmoraSingleInstanceBootstrap

}  // namespace velmora::mac
