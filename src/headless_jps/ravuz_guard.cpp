#include "headless_jps/ravuz_guard.hpp"

#include <sys/file.h>

#include <cerrno>

#include "headless_jps/private_files.hpp"

namespace velmora::headless_jps::ravuz_guard {
namespace {

constexpr std::string_view kGateLabel = "RAvuz/compiler gate";

}  // namespace

std::filesystem::path gate_path(const BrokerPaths& paths) {
  return std::filesystem::path(paths.lock_path).replace_extension("ravuz.lock");
}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    unlock();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

Permit::~Permit() { unlock(); }

void Permit::unlock() noexcept {
  // Closing would release the lock as well; unlocking first gives it back even if another copy
  // of the descriptor were to linger. An unlock error changes nothing for the caller.
  if (file_) (void)::flock(file_.get(), LOCK_UN);
  file_.reset();
}

Result<Gate> Gate::open(const BrokerPaths& paths) {
  std::filesystem::path path = gate_path(paths);
  auto file = TRY(open_private_lock_file(path));
  return Gate(std::move(path), std::move(file));
}

Result<std::optional<Permit>> Gate::try_permit(bool exclusive) const {
  TRY(validate_private_open_file(file_.get(), path_, kGateLabel));
  platform::UniqueFd file = TRY(open_private_lock_file(path_));
  int rc = 0;
  do {
    rc = ::flock(file.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::optional<Permit>();
    return VelmoraError::message("cannot acquire RAvuz/compiler gate: " + os_error_text(error));
  }
  Permit permit(path_, std::move(file));
  // The path, the gate's file and the locked file must still be one file; a lock taken on a file
  // replaced in the meantime goes back at once (the permit's drop).
  TRY(validate_private_open_file(file_.get(), path_, kGateLabel));
  TRY(validate_private_open_file(permit.descriptor(), path_, kGateLabel));
  return std::optional<Permit>(std::move(permit));
}

bool eligible(const HeadlessJpsStatus& status) noexcept {
  return status.compile_excluded_ravuz_supported && status.phase == HeadlessJpsPhase::Ready && status.ready &&
         status.healthy && !status.fallback && !status.request_delivered && status.identity &&
         status.identity->builder_pid && status.identity->controller_pid && status.identity->session_id;
}

}  // namespace velmora::headless_jps::ravuz_guard
