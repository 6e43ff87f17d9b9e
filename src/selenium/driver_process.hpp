#pragma once
// WebDriver driver processes and the proof of their endpoint. The engine starts each driver
// itself on a loopback port it reserved, and before it sends anything there, and again before
// every sensitive step, proves that the one process listening on that port is exactly the driver
// it started (pid plus process instance id) and that it listens on 127.0.0.1 (and [::1]) only.
// A driver never outlives the DriverRuntime that owns it. Blocking; one task at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "error/result.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "webdriver/bound_launch.hpp"

namespace velmora::selenium {

inline constexpr std::string_view kEndpointUnproven = "secure WebDriver endpoint ownership could not be verified";

// A listener on 127.0.0.1 with the port the system chose; it stays open until just before the
// driver starts.
struct ReservedPort {
  platform::UniqueFd listener;
  std::uint16_t port = 0;
};

Result<ReservedPort> reserve_loopback_port();

// Safari's driver, a plain child.
struct ChildDriver {
  platform::SpawnedChild child;
  bool reaped = false;
};

using DriverProcess = std::variant<ChildDriver, webdriver::BoundChromeDriverProcess>;

// The driver's pid while it is running and not reaped, else none.
std::optional<std::int32_t> driver_pid(const DriverProcess& process);
// SIGKILL without waiting; a driver that is gone already counts as killed (a reaped Child does
// not).
Status start_kill(DriverProcess& process);

// Binds the install for launch, closes the reserved listener and starts ChromeDriver with the
// single argument "--port={port}" and the engine's environment less every reserved credential
// variable (the server login among them).
Result<DriverProcess> spawn_driver(const webdriver::ChromeDriverInstall& install, ReservedPort port,
                                   const webdriver::ChromeDriverPins& pins = webdriver::build_chromedriver_pins());
// "/usr/bin/safaridriver --port {port}"; the spawn's Io error when it cannot start.
Result<DriverProcess> spawn_safari_driver(ReservedPort port);

struct DriverEndpointIdentity {
  std::string process_instance_id;
  std::int32_t pid = 0;
  std::uint16_t port = 0;

  // Two instance id readings around the listener query: the port's only owner is `pid`, bound
  // to loopback addresses only, and the process is still the same instance. Else
  // "secure WebDriver endpoint ownership could not be verified".
  Status verify() const;
  bool operator==(const DriverEndpointIdentity&) const = default;
};

// Polls every 50 ms for up to 20 s until the driver provably owns the port; a driver that exits
// fails at the next poll.
Result<DriverEndpointIdentity> wait_for_driver_endpoint(DriverProcess& process, std::uint16_t port);

// Owns one driver: shutdown (and release) kills it, and reaps a ChromeDriver before returning.
class DriverRuntime {
 public:
  DriverRuntime() = default;
  explicit DriverRuntime(DriverProcess process) : process_(std::move(process)) {}
  DriverRuntime(DriverRuntime&&) noexcept = default;
  DriverRuntime& operator=(DriverRuntime&& other) noexcept;
  ~DriverRuntime() { shutdown(); }

  void shutdown() noexcept;
  DriverProcess* process() noexcept { return process_ ? &*process_ : nullptr; }

 private:
  std::optional<DriverProcess> process_;
};

}  // namespace velmora::selenium
