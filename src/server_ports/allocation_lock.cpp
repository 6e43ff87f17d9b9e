/*
 * Takes exclusive flock locks on files in the private server-port directory, one as the allocation
 * gate and one for each leased port. Both kinds go through try_lock_file, which yields a locked
 * descriptor, an empty optional when the lock is held elsewhere, or an error. try_acquire tries
 * the gate once and acquire polls it; the object they return carries the directory in which
 * try_acquire_pair then finds the lease files. A lease has its own descriptor, so it outlasts the
 * gate.
 */
#include "server_ports/allocation_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "paths/display.hpp"
#include "server_ports/private_directory.hpp"

namespace velmora::server_ports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLeaseLabel = "Zedorizid server-port lease";

// Opens (creating, 0600, no link followed) and locks one file without waiting; none when another
// descriptor holds the lock. Every failure names the file and what it must be.
Result<std::optional<platform::UniqueFd>> try_lock_file(const fs::path& path, std::string_view label) {
  // Reads errno through IoError::last() before any formatting, so it must be called directly after
  // the failing call.
  const auto failed = [&](std::string_view verb, std::string_view expected = "") {
    const IoError error = IoError::last();
    return VelmoraError::message(
        fmt::format("cannot {} {} `{}`{}: {}", verb, label, paths::display(path), expected, error.text()));
  };
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed("open", " as a regular file without following a link");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("inspect");
  // These tests use the open descriptor, so they describe the very file that gets locked. A link
  // count above 1 means that the file is also reachable under another name.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return VelmoraError::message(
        fmt::format("{} `{}` must be a single-linked regular file of the current user", label, paths::display(path)));
  }
  // Only group and other bits trigger the change: 0644 becomes 0600, while 0400 is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return failed("make private");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Being held elsewhere is an ordinary outcome, not a failure; the descriptor closes on return.
    if (errno == EWOULDBLOCK) return std::optional<platform::UniqueFd>();
    if (errno != EINTR) return failed("lock");
  }
  return std::optional<platform::UniqueFd>(std::move(fd));
}

// Unlocks explicitly because closing alone would leave the lock in place while a duplicate of the
// descriptor is open elsewhere.
Status unlock(platform::UniqueFd fd) {
  const bool unlocked = ::flock(fd.get(), LOCK_UN) == 0;
  // Saved before reset(), whose close may overwrite errno.
  const int error = errno;
  fd.reset();
  if (!unlocked) return IoError::from_errno(error);
  return ok();
}

}  // namespace

fs::path server_port_lease_path(const fs::path& directory, std::uint16_t port) {
  return directory / fmt::format("port-{}.lease", port);
}

Result<fs::path> server_port_lease_directory() { return ensure_velmora_private_directory("server-ports"); }

Result<std::optional<ServerPortAllocationLock>> ServerPortAllocationLock::try_acquire() {
  const auto fail = [](const VelmoraError& error) {
    return VelmoraError::message("cannot serialize Zedorizid server-port allocation: " + error.text());
  };
  auto directory = server_port_lease_directory();
  if (!directory) return fail(directory.error());
  auto fd = try_lock_file(*directory / "clone-allocation.lock", "Zedorizid server-port allocation lock");
  if (!fd) return fail(fd.error());
  if (!*fd) return std::optional<ServerPortAllocationLock>();
  return std::optional<ServerPortAllocationLock>(ServerPortAllocationLock(std::move(*directory), std::move(**fd)));
}

Result<ServerPortAllocationLock> ServerPortAllocationLock::acquire(std::chrono::milliseconds deadline) {
  const auto fail = [](std::string_view reason) {
    return VelmoraError::message(fmt::format("cannot serialize Zedorizid clone port allocation: {}", reason));
  };
  auto directory = server_port_lease_directory();
  if (!directory) return fail(directory.error().text());
  // Must name the same file as try_acquire, or the two would not exclude each other.
  const fs::path lock_path = *directory / "clone-allocation.lock";
  const auto until = std::chrono::steady_clock::now() + deadline;
  // flock has no timed wait: poll the non-blocking form, briefly enough that a released gate is
  // taken at once.
  for (;;) {
    auto fd = try_lock_file(lock_path, "Zedorizid server-port allocation lock");
    if (!fd) return fail(fd.error().text());
    if (*fd) return ServerPortAllocationLock(std::move(*directory), std::move(**fd));
    // Tested after an attempt, so a deadline of zero still tries once. The wait can overrun by
    // about one sleep of 20 ms.
    if (std::chrono::steady_clock::now() >= until) {
      return fail(fmt::format("`{}` stayed held for {} ms", paths::display(lock_path), deadline.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Neighbouring pairs exclude each other through the shared port: while (8079, 8080) is leased,
// (8080, 8081) fails on port-8080.lease and gives none.
Result<std::optional<ServerPortLeasePair>> ServerPortAllocationLock::try_acquire_pair(std::uint16_t stop_port,
                                                                                      std::uint16_t gw_port) const {
  // A stop port of 65535 would need port 65536, which does not exist. The addition is done in int,
  // so it does not wrap to 0.
  if (stop_port == 0 || stop_port == 65535 || gw_port != stop_port + 1) {
    return VelmoraError::message(fmt::format(
        "invalid Zedorizid server port pair [{}, {}]; Velmora requires STOP.PORT = gw.port - 1", stop_port, gw_port));
  }
  auto first = TRY(try_lock_file(server_port_lease_path(directory_, stop_port), kLeaseLabel));
  if (!first) return std::optional<ServerPortLeasePair>();
  // No TRY here: an early return would skip the explicit unlock of the first lease and lose any
  // error from it.
  auto second = try_lock_file(server_port_lease_path(directory_, gw_port), kLeaseLabel);
  if (!second || !*second) {
    const Status rollback = unlock(std::move(*first));
    if (!second) {
      if (!rollback) {
        return VelmoraError::message(
            second.error().text() +
            "; additionally, cannot roll back a partial Zedorizid server-port reservation: " + rollback.error().text());
      }
      return second.error();
    }
    if (!rollback) {
      return VelmoraError::message(
          fmt::format("Zedorizid server port {} is already reserved; additionally, cannot roll back a partial "
                      "reservation: {}",
                      gw_port, rollback.error().text()));
    }
    return std::optional<ServerPortLeasePair>();
  }
  // Moves both descriptors into the pair, and the locks stay held because they belong to the open
  // files.
  return std::optional<ServerPortLeasePair>(
      ServerPortLeasePair{stop_port, gw_port, std::move(*first), std::move(**second)});
}

}  // namespace velmora::server_ports
