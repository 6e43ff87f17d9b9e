/*
 * Runs the engine's end of a socket conversation with a spawned builder process. A reader thread
 * applies incoming packets to a shared state under one lock, while the methods here send control
 * frames and wait on the state's condition variable. The ordinary order is create,
 * configure_builder, bind_spawned_builder, arm, acknowledge the terminal bound, wait for FINAL and
 * finish. An optional preload phase is configured before the builder's arguments and must settle
 * before arm. A failure recorded in the shared state makes the later protocol steps refuse.
 */
#include "jps_watch/buildmain_attestation_channel.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "jps_state/broker_paths.hpp"
#include "jps_launch/module_roots.hpp"
#include "jps_capability/native_capture_artifact.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_state/private_files.hpp"
#include "paths/display.hpp"
#include "platform/random.hpp"
#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

VelmoraError attestation_error(std::string text) { return VelmoraError::message(std::move(text)); }

std::string errno_message(int error_number) { return std::strerror(error_number); }

// The record behind its 4-byte big-endian length.
std::string length_prefixed(std::string_view record) {
  // A record of 300 bytes gets the prefix 00 00 01 2C. The length is narrowed to 32 bits, so
  // callers must bound the record first; both senders here stop at 65,535 bytes.
  std::string frame;
  const auto length = static_cast<std::uint32_t>(record.size());
  for (int i = 3; i >= 0; --i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  frame += record;
  return frame;
}

// An empty text passes, so the caller has to check the length itself. Upper and lower case are
// both accepted.
bool hex_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Accepts the 8-4-4-4-12 layout of a UUID, with dashes at positions 8, 13, 18 and 23 and
// hexadecimal digits elsewhere. Version and variant digits are not examined.
bool session_shaped(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Expects a status from lstat or fstat: only then does a symbolic link fail the directory test
// instead of being judged by its target.
bool owned_directory_on(const struct stat& status, std::uint64_t device) {
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && static_cast<std::uint64_t>(status.st_dev) == device;
}

}  // namespace

// Reads the flags and writes them back with one bit added, so other descriptor flags survive.
Status set_close_on_exec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags < 0) {
    return attestation_error(fmt::format("cannot inspect BuildMain attestation descriptor: {}", errno_message(errno)));
  }
  if (::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return attestation_error(fmt::format("cannot secure BuildMain attestation descriptor: {}", errno_message(errno)));
  }
  return ok();
}

// Creates or reuses the barrier directory relative to a held descriptor of the project root. The
// root's identity is checked again around each step, so a directory swapped in under the same path
// ends the setup with an error.
Result<AttestationBarrierDirectory> open_attestation_barrier_directory(const fs::path& project_root,
                                                                       std::uint64_t volume_device) {
  // The device and inode taken here are the reference that the later root checks compare against.
  struct stat first {};
  if (::lstat(project_root.c_str(), &first) != 0) {
    return attestation_error(fmt::format("cannot inspect BuildMain attestation project root `{}`: {}",
                                         paths::display(project_root), errno_message(errno)));
  }
  if (!owned_directory_on(first, volume_device)) {
    return attestation_error("BuildMain attestation project root is not an owned real directory on the watched volume");
  }
  // O_NOFOLLOW and O_DIRECTORY refuse a link or a plain file that took the root's place after the
  // lstat above.
  platform::UniqueFd root(::open(project_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!root) {
    return attestation_error(fmt::format("cannot bind BuildMain attestation project root `{}`: {}",
                                         paths::display(project_root), errno_message(errno)));
  }
  // Two views are needed: the descriptor shows that the open reached the directory inspected
  // first, and the path shows that its name still leads there. Device and inode of both must equal
  // the reference.
  const auto revalidate = [&]() -> Status {
    struct stat held {};
    if (::fstat(root.get(), &held) != 0) {
      return attestation_error(
          fmt::format("cannot inspect BuildMain attestation project descriptor: {}", errno_message(errno)));
    }
    struct stat named {};
    if (::lstat(project_root.c_str(), &named) != 0) {
      return attestation_error(
          fmt::format("cannot revalidate BuildMain attestation project root: {}", errno_message(errno)));
    }
    for (const auto* status : {&held, &named}) {
      if (!owned_directory_on(*status, volume_device) || status->st_dev != first.st_dev ||
          status->st_ino != first.st_ino) {
        return attestation_error("BuildMain attestation project-root identity changed during barrier setup");
      }
    }
    return ok();
  };
  const std::string name(kAttestationBarrierDirectory);
  TRY(revalidate());
  // A directory left by an earlier run is accepted here and then has to pass the same checks as a
  // new one.
  if (::mkdirat(root.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return attestation_error(
        fmt::format("cannot create BuildMain attestation barrier directory: {}", errno_message(errno)));
  }
  TRY(revalidate());
  // Opened relative to the held root, so a rename of the project path cannot redirect the open.
  platform::UniqueFd barrier(
      ::openat(root.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK));
  if (!barrier) {
    return attestation_error(
        fmt::format("cannot open BuildMain attestation barrier directory: {}", errno_message(errno)));
  }
  TRY(revalidate());
  struct stat held {};
  if (::fstat(barrier.get(), &held) != 0) {
    return attestation_error(
        fmt::format("cannot inspect BuildMain attestation barrier descriptor: {}", errno_message(errno)));
  }
  const fs::path joined = project_root / name;
  struct stat named {};
  if (::lstat(joined.c_str(), &named) != 0) {
    return attestation_error(fmt::format("cannot inspect BuildMain attestation barrier `{}`: {}",
                                         paths::display(joined), errno_message(errno)));
  }
  // Comparing `held` with itself is trivially true; the comparison matters for `named`, which must
  // be the directory just opened. The mask 07777 includes the set-id and sticky bits, so a mode of
  // 02700 is refused, and a wrong mode is not repaired.
  for (const auto* status : {&held, &named}) {
    if (!owned_directory_on(*status, volume_device) || (status->st_mode & 07777) != 0700 ||
        status->st_dev != held.st_dev || status->st_ino != held.st_ino) {
      return attestation_error(
          "BuildMain attestation barrier is not the exact owner-only directory opened below the retained project root");
    }
  }
  // Looks at the mode once more through the descriptor, so a change made since the fstat above is
  // caught.
  const auto owned = TRY(owned_stat_without_acl(barrier.get(), OwnedType::directory));
  if ((owned.access_mask & 07777) != 0700) {
    return attestation_error("BuildMain attestation barrier privacy changed during inspection");
  }
  TRY(set_close_on_exec(barrier.get()));
  // Device and inode travel with the descriptor because create keeps them and configure_builder
  // passes them to the child.
  return AttestationBarrierDirectory{std::move(barrier), static_cast<std::uint64_t>(held.st_dev),
                                     static_cast<std::uint64_t>(held.st_ino)};
}

// Validates the identity and the paths, opens the barrier, makes the socket pair and starts the
// reader last, when the data it needs is in place. On an early return the owning objects close
// what was opened so far.
Result<std::unique_ptr<BuildMainAttestation>> BuildMainAttestation::create(const fs::path& project_root,
                                                                           const std::vector<fs::path>& protected_roots,
                                                                           std::string session, std::string generation,
                                                                           std::optional<std::uint64_t> volume_device,
                                                                           const fs::path& device_relative_project) {
  // The generation must be exactly 64 hexadecimal digits; the length is tested here because
  // hex_digits does not look at it.
  if (!session_shaped(session) || generation.size() != 64 || !hex_digits(generation)) {
    return attestation_error("BuildMain attestation identity is malformed");
  }
  const fs::path root = TRY(normalize_absolute_path(project_root));
  if (!volume_device || *volume_device == 0 || device_relative_project.is_absolute()) {
    return attestation_error("BuildMain attestation volume target is invalid");
  }
  std::vector<fs::path> roots;
  for (const auto& protected_root : protected_roots) {
    fs::path normalized = TRY(normalize_absolute_path(protected_root));
    // Only strict descendants qualify: for the project `/p`, `/p/out` is accepted, while `/p`
    // itself and `/q` are refused.
    if (!path_root_index::lies_under_or_equals(normalized, root) || normalized == root) {
      return attestation_error("BuildMain attestation root escapes the project");
    }
    roots.push_back(std::move(normalized));
  }
  // Sorting brings equal roots together so that unique can drop them; duplicates therefore do not
  // count towards the limit of 4096.
  std::ranges::sort(roots, path_root_index::ComponentLess{});
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  if (roots.empty() || roots.size() > 4096) return attestation_error("BuildMain attestation root count is invalid");
  auto barrier = TRY(open_attestation_barrier_directory(root, *volume_device));

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    return attestation_error(
        fmt::format("cannot create private BuildMain attestation socket: {}", errno_message(errno)));
  }
  std::unique_ptr<BuildMainAttestation> channel(new BuildMainAttestation());
  // Both ends get an owner before the first step that can return, so a failure below closes them.
  channel->engine_socket_ = platform::UniqueFd(pair[0]);
  channel->child_socket_ = platform::UniqueFd(pair[1]);
  TRY(set_close_on_exec(pair[0]));
  TRY(set_close_on_exec(pair[1]));
  // The nonce goes into the child's properties and into the control frames, which ties the two
  // sides to this one channel.
  channel->nonce_ = TRY(platform::random_hex(32));
  channel->project_root_ = root;
  channel->protected_roots_ = std::move(roots);
  channel->session_ = std::move(session);
  channel->generation_ = std::move(generation);
  channel->device_relative_project_ = device_relative_project;
  channel->volume_device_ = *volume_device;
  channel->barrier_device_ = barrier.device;
  channel->barrier_inode_ = barrier.inode;
  channel->barrier_descriptor_ = std::move(barrier.descriptor);
  channel->shared_ = std::make_shared<SharedAttestation>();
  // A failed discovery is tolerated: the source roots stay unset, and finished_source_writes_owned
  // then answers unknown.
  if (auto sources = module_roots::discover_sources(root)) {
    channel->shared_->state.source_roots = path_root_index::PathRootIndex::from(*sources);
  }
  // The reader works on its own descriptor, so resetting engine_socket_ cannot pull the number
  // away from under it. Both refer to one socket, so a shutdown through either ends the reader's
  // wait.
  const int duplicate = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) {
    return attestation_error(fmt::format("cannot clone BuildMain attestation socket: {}", errno_message(errno)));
  }
  try {
    // The thread receives copies and a shared pointer to the state, not the channel itself, so it
    // does not depend on the channel's address.
    channel->reader_ =
        std::thread([duplicate, shared = channel->shared_, root, roots = channel->protected_roots_,
                     identity = AttestationIdentity{channel->nonce_, channel->session_, channel->generation_}] {
          ::pthread_setname_np(::pthread_self(), "velmora-jps-att");
          read_attestation_packets(duplicate, root, roots, identity, *shared);
        });
  } catch (const std::system_error& error) {
    ::close(duplicate);
    return attestation_error(fmt::format("cannot start BuildMain attestation reader: {}", error.what()));
  }
  return channel;
}

// Also runs for a half-built channel when create fails, so it must not rely on shared_ being set.
// The reader has to be joined before the member goes away, because destroying a joinable
// std::thread terminates the process.
BuildMainAttestation::~BuildMainAttestation() {
  child_socket_.reset();
  if (!finalized_) shut_down_and_join();
  if (reader_.joinable()) reader_.join();
}

// Shutdown acts on the socket behind both descriptors and so wakes a reader blocked on the
// duplicate, which closing this one alone would not do. Do not call it with the state lock held,
// since the reader may need that lock to finish.
void BuildMainAttestation::shut_down_and_join() {
  if (engine_socket_) ::shutdown(engine_socket_.get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
}

// Two unset values also compare equal, so a caller that needs a known child has to test for one
// separately. The caller holds the state lock.
bool BuildMainAttestation::pids_match(const AttestationState& state) const {
  return state.observed_pid == state.child_pid;
}

// Rewrites a validated command line so that the launcher class starts in place of the entry point.
// For `java -cp L W C Main`, with Main the entry point, the result is `java -D... -cp L W cache:C
// Launcher`. Call it once, before the spawn and after a preload phase has been configured.
Status BuildMainAttestation::configure_builder(std::vector<std::string>& arguments, std::vector<platform::KeptFd>& keep,
                                               const fs::path& controller_cache_directory) {
  // bind_spawned_builder drops this end, so configuring after the spawn is refused.
  if (!child_socket_) return attestation_error("BuildMain attestation child endpoint is unavailable");
  if (native_descriptor_) return attestation_error("BuildMain native capture descriptor was already bound");
  native_descriptor_ = TRY(native_capture_artifact::open_verified(controller_cache_directory));

  const auto entry = std::ranges::find(arguments, std::string(kBuildMainEntryPoint));
  if (entry == arguments.end()) return attestation_error("validated BuildMain entry point disappeared");
  // The classpath is taken from the argument before the entry point; an entry at the front has
  // none, and stepping back would leave the vector.
  if (entry == arguments.begin()) return attestation_error("validated BuildMain wrapper shape is invalid");
  const auto classpath = entry - 1;
  // The cache directory comes first, so its classes win the lookup. No colon is added for an empty
  // classpath, because Java reads an empty element as the current directory.
  std::string joined = controller_cache_directory.native();
  if (!classpath->empty()) joined += ":" + *classpath;
  if (!text::is_valid_utf8(joined)) return attestation_error("wrapped BuildMain classpath is not UTF-8");
  auto insertion = arguments.end();
  // Walks back from the argument before the classpath and stops at the nearest launcher flag, so
  // an earlier `-cp` is not the one chosen.
  for (auto at = classpath; at != arguments.begin();) {
    --at;
    if (*at == "-cp" || *at == "-classpath") {
      insertion = at;
      break;
    }
  }
  if (insertion == arguments.end()) return attestation_error("wrapped BuildMain launch lost its launcher classpath");
  *classpath = joined;
  *entry = std::string(kBuildMainLauncher);

  std::string preload = "none";
  {
    // The reader thread is already running, so even this short look at the state needs the lock.
    std::lock_guard guard(shared_->lock);
    if (shared_->state.preload_capture) preload = shared_->state.preload_capture->phase();
  }
  const std::vector<std::string> properties = {
      "-Dvelmora.attestation.preload=" + preload,
      fmt::format("-Dvelmora.attestation.fd={}", child_socket_.get()),
      fmt::format("-Dvelmora.attestation.native.fd={}", native_descriptor_.get()),
      fmt::format("-Dvelmora.attestation.native.sha256={}", native_capture_artifact::digest()),
      fmt::format("-Dvelmora.attestation.nonce={}", nonce_),
      fmt::format("-Dvelmora.attestation.session={}", session_),
      fmt::format("-Dvelmora.attestation.generation={}", generation_),
      fmt::format("-Dvelmora.attestation.device={}", volume_device_),
      fmt::format("-Dvelmora.attestation.barrier.fd={}", barrier_descriptor_.get()),
      fmt::format("-Dvelmora.attestation.barrier.device={}", barrier_device_),
      fmt::format("-Dvelmora.attestation.barrier.inode={}", barrier_inode_),
      fmt::format("-Dvelmora.attestation.deviceRelativeProject={}",
                  text::base64url_encode(device_relative_project_.native())),
  };
  // Done last because inserting invalidates the `entry` and `classpath` iterators. The properties
  // go before the launcher's classpath flag, where the JVM still reads them as its own options.
  arguments.insert(insertion, properties.begin(), properties.end());
  // The child keeps the three descriptors under the numbers the properties name.
  for (const int descriptor : {child_socket_.get(), barrier_descriptor_.get(), native_descriptor_.get()}) {
    keep.push_back({descriptor, descriptor});
  }
  return ok();
}

// Records the spawned process and waits up to 15 seconds for its hello. Call it right after the
// spawn, since it also gives up this process's copy of the child's end.
Status BuildMainAttestation::bind_spawned_builder(std::uint32_t pid) {
  // While this copy stays open the socket has a live peer, and the reader would see no end of
  // stream when the child exits.
  child_socket_.reset();
  std::unique_lock lock(shared_->lock);
  auto& state = shared_->state;
  state.child_pid = pid;
  // The child can say hello before this call takes the lock, so a PID may already be on record and
  // is compared here.
  if (state.observed_pid && *state.observed_pid != pid) {
    state.failure = "BuildMain attestation observed the wrong child PID";
  }
  shared_->changed.notify_all();
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  for (;;) {
    // The order matters: a recorded failure beats a hello, and a hello beats a closed endpoint, so
    // a child that greeted and then left still counts as having started.
    if (state.failure) return attestation_error("BuildMain attestation did not become ready: " + *state.failure);
    if (state.hello_seen) return ok();
    if (state.closed) {
      return attestation_error(
          "BuildMain attestation did not become ready: BuildMain attestation endpoint closed early");
    }
    // The deadline is absolute, so wake-ups caused by other packets do not extend the wait.
    if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      return attestation_error("BuildMain attestation did not become ready: BuildMain attestation timed out");
    }
  }
}

// Sends one frame of five leading fields joined by tabs, the command last; the command may bring
// further tab-separated fields of its own. It takes no lock, so callers may hold the state lock.
Status BuildMainAttestation::send_control(std::string_view command) {
  const std::string body =
      fmt::format("{}\t{}\t{}\t{}\t{}", kAttestationProtocolVersion, nonce_, session_, generation_, command);
  if (body.empty() || body.size() > 65'535) return attestation_error("BuildMain attestation packet size is invalid");
  const std::string frame = length_prefixed(body);
  std::size_t sent = 0;
  // A stream socket may accept only part of a frame; `sent` keeps the place so that the next call
  // continues there.
  while (sent < frame.size()) {
    const ssize_t n = ::send(engine_socket_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return attestation_error(fmt::format("cannot send BuildMain attestation frame: {}", errno_message(errno)));
    }
    if (n == 0) return attestation_error("BuildMain attestation stream made no frame-write progress");
    if (static_cast<std::size_t>(n) > frame.size() - sent) {
      return attestation_error("BuildMain attestation stream reported an invalid frame-write length");
    }
    sent += static_cast<std::size_t>(n);
  }
  return ok();
}

// Waits up to five seconds for READY with the given purpose. A READY for another purpose does not
// end the wait, and one that arrived before the endpoint closed still counts.
Status BuildMainAttestation::wait_for_state(GenerationWindowPurpose purpose) {
  std::unique_lock lock(shared_->lock);
  const auto& state = shared_->state;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (state.failure) return attestation_error(*state.failure);
    if (state.ready_seen && state.ready_purpose == purpose) return ok();
    if (state.closed) return attestation_error("BuildMain attestation endpoint closed early");
    if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      return attestation_error("BuildMain attestation timed out");
    }
  }
}

// Sends ARM for one purpose and waits for the matching READY. An attempt cannot be repeated on the
// same channel, because the purpose is on record before the frame is sent.
Status BuildMainAttestation::arm(GenerationWindowPurpose purpose) {
  if (purpose == GenerationWindowPurpose::Preload) {
    return attestation_error("a live preload phase cannot use ordinary BuildMain ARM");
  }
  // A builder still in its preload (or its clean-up) must not receive a request. The answer is
  // taken under a lock that waits: a record being applied is no reason to refuse the Build.
  {
    std::lock_guard guard(shared_->lock);
    if (!TRY(preload_settled_in(shared_->state))) {
      return attestation_error("BuildMain preload cleanup has not completed");
    }
  }
  // armed_purpose_ means that ARM was attempted and armed_ that READY came back; a failed attempt
  // leaves only the first set, and that is enough to refuse a second.
  if (armed_ || armed_purpose_) return attestation_error("BuildMain attestation was armed more than once");
  {
    std::lock_guard guard(shared_->lock);
    auto& state = shared_->state;
    if (state.armed_purpose || state.ready_purpose || state.ready_seen || state.final_seen) {
      return attestation_error("BuildMain attestation purpose was armed more than once");
    }
    // Stored before the frame leaves, so the purpose is already on record when the child's answer
    // arrives.
    state.armed_purpose = purpose;
  }
  armed_purpose_ = purpose;
  if (auto sent = send_control(fmt::format("ARM\t{}", *generation_window_purpose_wire_name(purpose))); !sent) {
    const std::string text = "cannot send purpose-bound BuildMain attestation ARM: " + sent.error().text();
    // The failure goes into the shared state as well, so that other waiters stop and later steps
    // refuse.
    std::lock_guard guard(shared_->lock);
    shared_->state.failure = text;
    shared_->changed.notify_all();
    return attestation_error(text);
  }
  if (auto ready = wait_for_state(purpose); !ready) {
    return attestation_error("BuildMain attestation did not arm: " + ready.error().text());
  }
  armed_ = true;
  return ok();
}

// Returns the announced bound while it waits for an acknowledgement. Empty means nothing to do
// now: either no bound has been announced or this one has been acknowledged already.
Result<std::optional<std::uint64_t>> BuildMainAttestation::pending_terminal_bound() {
  if (!armed_) return attestation_error("BuildMain attestation is not armed for a terminal bound");
  if (!armed_purpose_) return attestation_error("BuildMain attestation has no armed purpose");
  std::lock_guard guard(shared_->lock);
  const auto& state = shared_->state;
  if (state.failure) return attestation_error("BuildMain attestation lost continuity: " + *state.failure);
  if (!state.hello_seen || !state.ready_seen || state.ready_purpose != armed_purpose_ || !pids_match(state)) {
    return attestation_error("BuildMain terminal-bound identity/readiness is incomplete");
  }
  if (!state.bound_purpose) {
    // No bound and no acknowledgement is the normal early state; an acknowledgement without a
    // bound is a contradiction and an error.
    if (!state.acknowledged_purpose) return std::optional<std::uint64_t>{};
    return attestation_error("BuildMain attestation acknowledged a terminal bound for the wrong purpose");
  }
  // The bound must reach the last protected event. With a highest protected event of 90 and a
  // highest event of 95, a bound of 92 is accepted and one of 89 is an error.
  if (state.bound_purpose == armed_purpose_ && state.bound_max_event_id && state.bound_max_protected_event_id &&
      state.bound_value >= *state.bound_max_protected_event_id &&
      *state.bound_max_event_id >= *state.bound_max_protected_event_id) {
    if (!state.acknowledged_purpose) return std::optional<std::uint64_t>{state.bound_value};
    if (state.acknowledged_purpose == armed_purpose_ && state.acknowledged_bound == state.bound_value) {
      return std::optional<std::uint64_t>{};
    }
    return attestation_error("BuildMain attestation acknowledged a terminal bound for the wrong purpose");
  }
  return attestation_error(
      "BuildMain attestation terminal bound has the wrong purpose or precedes a protected wrapper event");
}

// Checks the whole rendezvous again under the lock, because the state may have moved since
// pending_terminal_bound reported the bound. A second acknowledgement is refused, as is one after
// FINAL.
Status BuildMainAttestation::acknowledge_terminal_bound(std::uint64_t bound) {
  if (!armed_purpose_) return attestation_error("BuildMain attestation has no armed purpose");
  std::lock_guard guard(shared_->lock);
  auto& state = shared_->state;
  if (state.failure) return attestation_error("BuildMain attestation lost continuity: " + *state.failure);
  const bool matches = armed_ && state.hello_seen && state.ready_seen && state.armed_purpose == armed_purpose_ &&
                       state.ready_purpose == armed_purpose_ && pids_match(state) &&
                       state.bound_purpose == armed_purpose_ && state.bound_value == bound &&
                       state.bound_max_event_id && state.bound_max_protected_event_id &&
                       bound >= *state.bound_max_protected_event_id &&
                       *state.bound_max_event_id >= *state.bound_max_protected_event_id &&
                       !state.acknowledged_purpose && !state.final_seen;
  if (!matches)
    return attestation_error("BuildMain terminal-bound acknowledgement does not match the pending rendezvous");
  // Sent under the state lock, so no record is applied between the check and the send.
  if (auto sent =
          send_control(fmt::format("ACK\t{}\t{}", *generation_window_purpose_wire_name(*armed_purpose_), bound));
      !sent) {
    state.failure = "cannot acknowledge BuildMain terminal-bound rendezvous: " + sent.error().text();
    shared_->changed.notify_all();
    return attestation_error(*state.failure);
  }
  // Recorded only after a successful send and before the lock is released, so a FINAL answering
  // this ACK is applied to a state that already holds it.
  state.acknowledged_bound = bound;
  state.acknowledged_purpose = armed_purpose_;
  shared_->changed.notify_all();
  return ok();
}

// Waits up to five seconds for FINAL and then demands that the whole exchange agrees. Call it
// after acknowledge_terminal_bound with the same bound.
Status BuildMainAttestation::wait_final_terminal_bound(std::uint64_t bound) {
  if (!armed_purpose_) return attestation_error("BuildMain attestation has no armed purpose");
  std::unique_lock lock(shared_->lock);
  const auto& state = shared_->state;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  const auto fail = [](std::string_view text) {
    return attestation_error(fmt::format("BuildMain attestation did not publish FINAL after terminal ACK: {}", text));
  };
  for (;;) {
    if (state.failure) return fail(*state.failure);
    // Tested before `closed`, because a child may publish FINAL and exit at once.
    if (state.final_seen) break;
    if (state.closed) return fail("BuildMain attestation endpoint closed early");
    if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      return fail("BuildMain attestation timed out");
    }
  }
  const auto purpose = armed_purpose_;
  // The armed, ready, bound, acknowledged and final purposes must be one and the same, and so must
  // the three recorded bounds: after an announced and acknowledged 92, a FINAL with 93 is refused.
  if (state.armed_purpose != purpose || state.ready_purpose != purpose || state.acknowledged_purpose != purpose ||
      state.bound_purpose != purpose || state.final_purpose != purpose || state.acknowledged_bound != bound ||
      state.bound_value != bound || state.final_bound != bound) {
    return attestation_error("BuildMain FINAL does not match the acknowledged terminal-bound rendezvous");
  }
  return ok();
}

// Waits for the child's end of stream or a failure, joins the reader and then judges the evidence.
// A channel that was never armed gives an empty result whatever the exit status; an armed one
// gives evidence only if the complete exchange checks out.
Result<std::optional<BuildMainWriteAttestation>> BuildMainAttestation::finish(std::optional<int> exit_status) {
  if (finalized_) return attestation_error("BuildMain attestation was finalized more than once");
  {
    std::unique_lock lock(shared_->lock);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!shared_->state.failure && !shared_->state.closed) {
      if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        // The lock is released first because the reader may need it to finish; joining while
        // holding it could block both threads. The channel counts as finalized even after this
        // time-out.
        lock.unlock();
        shut_down_and_join();
        finalized_ = true;
        return attestation_error("BuildMain attestation timed out");
      }
    }
  }
  if (!shared_->state.closed) ::shutdown(engine_socket_.get(), SHUT_RDWR);  // a failure recorded by an operation
  if (reader_.joinable()) reader_.join();
  // The reader has ended by now, so it can add nothing more to the state judged below.
  finalized_ = true;
  std::lock_guard guard(shared_->lock);
  auto& state = shared_->state;
  if (!armed_) {
    if (state.failure) return attestation_error("BuildMain attestation lost continuity: " + *state.failure);
    return std::optional<BuildMainWriteAttestation>{};
  }
  if (state.failure) return attestation_error("BuildMain attestation lost continuity: " + *state.failure);
  if (!state.hello_seen || !state.ready_seen || !pids_match(state)) {
    return attestation_error("BuildMain attestation identity/readiness is incomplete");
  }
  if (!armed_purpose_) return attestation_error("BuildMain attestation has no armed purpose");
  const auto purpose = *armed_purpose_;
  if (purpose == GenerationWindowPurpose::Preload) {
    return attestation_error("live preload evidence cannot finish an ordinary BuildMain terminal");
  }
  if (state.armed_purpose != purpose || state.ready_purpose != purpose) {
    return attestation_error("BuildMain attestation readiness purpose does not match ARM");
  }
  // An unset status also differs from 0, so an unknown exit is refused like a failed one.
  if (exit_status != 0) {
    return attestation_error(
        "BuildMain attestation cannot authorize a checkpoint after an unsuccessful exact builder exit");
  }
  if (!state.final_seen) return attestation_error("BuildMain attestation has no orderly shutdown FINAL");
  if (!state.final_purpose) return attestation_error("BuildMain attestation has no terminal event bound");
  if (state.final_purpose != purpose)
    return attestation_error("BuildMain attestation FINAL purpose does not match ARM");
  // The bound in FINAL must be the announced one, and the next check requires it to be the
  // acknowledged one as well.
  if (state.bound_purpose != purpose || state.bound_value != state.final_bound) {
    return attestation_error("BuildMain attestation FINAL does not match its terminal-bound rendezvous");
  }
  if (state.acknowledged_purpose != purpose || state.acknowledged_bound != state.final_bound) {
    return attestation_error(
        "BuildMain attestation terminal-bound rendezvous was not acknowledged for its armed purpose");
  }
  // Same rule as in pending_terminal_bound, now applied to the bound that FINAL carries.
  if (!state.bound_max_event_id || !state.bound_max_protected_event_id ||
      *state.bound_max_event_id < *state.bound_max_protected_event_id ||
      state.final_bound < *state.bound_max_protected_event_id) {
    return attestation_error("BuildMain attestation terminal bound precedes a protected wrapper event");
  }
  // Finished on a clone, so the running digest in the state stays as it was.
  auto copy = state.event_digest.clone();
  const std::string computed = digest::to_hex(copy.finish());
  // The child's count and digest must equal those gathered here from the packets received, so a
  // lost or altered event packet shows up as a difference.
  if (state.final_count != state.event_packet_count || state.final_digest != computed) {
    return attestation_error("BuildMain attestation terminal count/digest does not match");
  }
  // An external event marked twice must have been ignored at least twice: an ignore count of 1
  // fails, 2 or 3 passes.
  for (const auto& [event, count] : state.mark_external_events) {
    const auto seen = state.ignore_events.find(event);
    if (seen == state.ignore_events.end() || seen->second < count) {
      return attestation_error("BuildMain MarkSelf non-own event is absent from IgnoreSelf");
    }
  }
  BuildMainWriteAttestation result{state.own_events, state.ignore_events, purpose};
  for (const auto& [event, count] : state.mark_external_events) {
    auto& kept = result.external_events[event];
    // Takes the larger count and not the sum, because both records can describe the same events: 2
    // and 3 give 3, not 5.
    kept = std::max(kept, count);
  }
  return std::optional<BuildMainWriteAttestation>{std::move(result)};
}

// Ends a channel whose builder ran no terminal session. It waits for the end of stream, and an
// armed channel must then show a matching READY and no trace of a bound, an acknowledgement or a
// FINAL.
Status BuildMainAttestation::finish_non_executable() {
  if (finalized_) return attestation_error("BuildMain attestation was finalized more than once");
  {
    std::unique_lock lock(shared_->lock);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!shared_->state.closed) {
      if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        // Unlocked before the join for the same reason as in finish: the reader may be waiting for
        // this lock.
        lock.unlock();
        shut_down_and_join();
        finalized_ = true;
        return attestation_error("BuildMain non-executable attestation timed out waiting for EOF");
      }
    }
  }
  if (reader_.joinable()) reader_.join();
  finalized_ = true;
  if (!armed_) return ok();
  std::lock_guard guard(shared_->lock);
  const auto& state = shared_->state;
  if (!state.hello_seen || !state.ready_seen || !pids_match(state)) {
    return attestation_error("BuildMain non-executable attestation identity/readiness is incomplete");
  }
  if (!armed_purpose_) return attestation_error("BuildMain non-executable attestation has no armed purpose");
  if (state.armed_purpose != armed_purpose_ || state.ready_purpose != armed_purpose_) {
    return attestation_error("BuildMain non-executable attestation readiness purpose does not match ARM");
  }
  // One of these marks is enough to show that a terminal session began, which contradicts this way
  // of ending.
  if (state.final_seen || state.bound_purpose || state.acknowledged_purpose || state.final_purpose) {
    return attestation_error("BuildMain non-executable attestation unexpectedly observed a terminal build session");
  }
  return ok();
}

// True only after finish for a complete Active session whose purposes and bounds agree. The caller
// holds the state lock. `bound_purpose` is tested on its own because unset optionals would compare
// equal.
bool BuildMainAttestation::finished_session_is_clean(const AttestationState& state) const {
  return finalized_ && state.closed && state.final_seen && !state.failure && pids_match(state) &&
         state.ready_purpose == GenerationWindowPurpose::Active && state.bound_purpose &&
         state.bound_purpose == state.acknowledged_purpose && state.bound_purpose == state.final_purpose &&
         state.bound_value == state.acknowledged_bound && state.bound_value == state.final_bound;
}

// Does not wait for the lock: a busy state gives an empty answer, just like an unfinished session,
// so empty means unknown.
std::optional<full_build_memory::HeapTelemetry> BuildMainAttestation::finished_heap_telemetry() {
  std::unique_lock lock(shared_->lock, std::try_to_lock);
  if (!lock.owns_lock() || !finished_session_is_clean(shared_->state)) return std::nullopt;
  return shared_->state.heap_telemetry;
}

// Three answers: empty for unknown, true when no source write was seen and false when one was.
// Without known source roots the absence of a sighting would prove nothing, so that case is
// unknown too.
std::optional<bool> BuildMainAttestation::finished_source_writes_owned() {
  std::unique_lock lock(shared_->lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const auto& state = shared_->state;
  if (!finished_session_is_clean(state) || !state.observed_pid || !state.child_pid || !state.source_roots ||
      state.source_roots->roots().empty()) {
    return std::nullopt;
  }
  return !state.source_write_seen;
}

// False means that no byte left and the stream is still in step, so the caller can go on without
// the probe. An error after a partial write means that the stream can no longer be used.
Result<bool> send_optional_probe_packet(int socket, std::string_view record, Clock::time_point deadline) {
  if (record.empty() || record.size() > 65'535) {
    return attestation_error("BuildMain memory-probe packet size is invalid");
  }
  const std::string frame = length_prefixed(record);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    if (Clock::now() >= deadline) {
      // Giving up is harmless only before the first byte. After 40 of 120 bytes the peer would
      // take the next frame's start for the rest of this one.
      if (sent == 0) return false;
      return attestation_error("BuildMain memory-probe frame timed out after a partial write");
    }
    const ssize_t n = ::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer at the very start just skips the probe; later in the frame it is an
      // error, as there is no retry.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && sent == 0) return false;
      return attestation_error(
          fmt::format("cannot send complete BuildMain memory-probe frame: {}", errno_message(errno)));
    }
    if (n == 0) {
      return attestation_error("cannot send complete BuildMain memory-probe frame: no progress");
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// For callers that must not wait: a busy lock reads as not settled yet, so false is no final
// answer. arm asks the same question with a waiting lock.
Result<bool> BuildMainAttestation::preload_settled() {
  std::unique_lock lock(shared_->lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return preload_settled_in(shared_->state);
}

// The caller holds the state lock. Ask before ARM: with a preload phase configured, the identity
// lookup below returns an error, not false, once a purpose is armed.
Result<bool> BuildMainAttestation::preload_settled_in(const AttestationState& state) const {
  if (state.failure) return attestation_error(*state.failure);
  if (state.closed) return attestation_error("BuildMain endpoint closed before preload admission");
  const bool settled = state.preloaded_seen && state.hello_seen && state.child_pid && pids_match(state);
  // Without a configured phase the child must still report its preload step as done, and a receipt
  // would be out of place.
  if (!state.preload_capture) return settled && !state.preload_receipt;
  const PreloadWriterIdentity writer = TRY(identity_for_preload_state(state));
  const auto phase = state.preload_capture->state();
  // Evidence may already have been collected when the receipt is checked, so both states count as
  // final.
  const bool final = phase == PreloadCapture::State::Final || phase == PreloadCapture::State::EvidenceTaken;
  return settled && final && state.preload_receipt &&
         state.preload_receipt->matches(writer, state.preload_capture->value());
}

// Succeeds only between the child's hello and ARM, with a live endpoint and a configured phase.
// Unlike pids_match it needs both PIDs to be set. The caller holds the state lock.
Result<PreloadWriterIdentity> BuildMainAttestation::identity_for_preload_state(const AttestationState& state) const {
  if (state.failure) return attestation_error(*state.failure);
  if (!state.hello_seen || state.closed || state.armed_purpose || state.ready_seen || state.final_seen ||
      !state.child_pid || !state.observed_pid || *state.child_pid != *state.observed_pid) {
    return attestation_error("preload phase lost its exact live child/startup identity");
  }
  if (!state.preload_capture) return attestation_error("preload phase is not configured");
  return PreloadWriterIdentity{state.preload_capture->phase(), session_, generation_, *state.child_pid};
}

Result<PreloadWriterIdentity> BuildMainAttestation::preload_identity() {
  std::lock_guard guard(shared_->lock);
  return identity_for_preload_state(shared_->state);
}

// Must run before configure_builder, which copies the phase into the child's properties, and so
// before the spawn.
Status BuildMainAttestation::configure_preload_phase(std::string phase, const fs::path& scratch) {
  std::lock_guard guard(shared_->lock);
  auto& state = shared_->state;
  if (state.preload_capture || state.hello_seen || state.child_pid || state.observed_pid || state.failure ||
      state.closed) {
    return attestation_error("preload phase must be configured exactly once before child spawn");
  }
  // The capture is created before the state changes, so a failed creation leaves the phase
  // unconfigured.
  state.preload_capture.emplace(TRY(PreloadCapture::create(std::move(phase), project_root_, scratch)));
  return ok();
}

// Moves the capture to its next state and then sends the matching command, with the lock held
// throughout. Only PRELOAD_ACK carries a bound; another combination of command and bound is
// refused before anything is sent.
Status BuildMainAttestation::send_preload_transition(std::string_view command, std::optional<std::uint64_t> bound) {
  std::lock_guard guard(shared_->lock);
  auto& state = shared_->state;
  const PreloadWriterIdentity identity = TRY(identity_for_preload_state(state));
  auto& capture = *state.preload_capture;
  if (command == "PRELOAD_ARM" && !bound) {
    // The transition comes before the send, so a step out of order sends nothing and the child's
    // reply meets the new state.
    TRY(capture.mark_arm());
  } else if (command == "PRELOAD_GO" && !bound) {
    TRY(capture.transition(PreloadCapture::State::Ready, 0, PreloadCapture::State::GoSent, 0));
  } else if (command == "PRELOAD_ACK" && bound) {
    TRY(capture.acknowledge_bound(*bound));
  } else {
    return attestation_error("invalid preload control transition");
  }
  const std::string record = bound ? fmt::format("{}\t{}\t{}", command, identity.phase, *bound)
                                   : fmt::format("{}\t{}", command, identity.phase);
  auto sent = send_control(record);
  // The capture has moved on although the frame may not have arrived, so the failure is recorded
  // and the phase cannot continue.
  if (!sent) state.failure = sent.error().text();
  shared_->changed.notify_all();
  return sent;
}

// Sends PRELOAD_ARM and waits until the capture is ready, the caller's deadline passes, five
// seconds are over or `stop` is set.
Status BuildMainAttestation::arm_preload(Clock::time_point deadline, const std::atomic<bool>& stop) {
  TRY(send_preload_transition("PRELOAD_ARM", std::nullopt));
  const Clock::time_point effective = std::min(deadline, Clock::now() + std::chrono::seconds(5));
  std::unique_lock lock(shared_->lock);
  while (!stop.load(std::memory_order_acquire) && Clock::now() < effective) {
    // Ends the wait early when a failure was recorded or the child's endpoint closed.
    TRY(identity_for_preload_state(shared_->state));
    if (shared_->state.preload_capture->state() == PreloadCapture::State::Ready) return ok();
    // Setting `stop` notifies nobody here, so the wait is cut into slices of 50 ms to look at it
    // regularly.
    shared_->changed.wait_until(lock, std::min(effective, Clock::now() + std::chrono::milliseconds(50)));
  }
  return attestation_error("preload ARM was stopped or timed out");
}

// Gives the bound only while it is announced and empty in other states, so a caller can poll it
// and answer with PRELOAD_ACK.
Result<std::optional<std::uint64_t>> BuildMainAttestation::pending_preload_bound() {
  std::lock_guard guard(shared_->lock);
  const auto& state = shared_->state;
  TRY(identity_for_preload_state(state));
  if (state.preload_capture->state() != PreloadCapture::State::BoundAnnounced) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{state.preload_capture->value()};
}

// Empty until the capture is final, so it can be polled. A lost child identity is an error, not an
// empty result.
Result<std::optional<CollectedPreloadEvents>> BuildMainAttestation::take_preload_evidence_if_final() {
  std::lock_guard guard(shared_->lock);
  auto& state = shared_->state;
  TRY(identity_for_preload_state(state));
  if (state.preload_capture->state() != PreloadCapture::State::Final) return std::optional<CollectedPreloadEvents>{};
  return std::optional<CollectedPreloadEvents>{TRY(state.preload_capture->take_evidence())};
}

// Stores the one receipt that preload_settled_in needs to let arm proceed. It must come after the
// complete evidence and match this child, phase and bound.
Status BuildMainAttestation::admit_preload_receipt(const NativePreloadReceipt& receipt) {
  std::lock_guard guard(shared_->lock);
  auto& state = shared_->state;
  const PreloadWriterIdentity identity = TRY(identity_for_preload_state(state));
  const auto phase = state.preload_capture->state();
  if (phase != PreloadCapture::State::Final && phase != PreloadCapture::State::EvidenceTaken) {
    return attestation_error("native preload receipt preceded complete phase evidence");
  }
  if (state.preload_receipt || !receipt.matches(identity, state.preload_capture->value())) {
    return attestation_error("native preload receipt is duplicate or belongs to another child/phase/bound");
  }
  state.preload_receipt = receipt;
  // Wakes waiters, because the state they wait on may now satisfy them.
  shared_->changed.notify_all();
  return ok();
}

// Asks the child for its memory figure within 100 ms overall. `active_window` needs a channel
// armed for Active; the other mode needs one on which ARM was never tried. A failed ARM fits
// neither, as its purpose stays set.
Result<std::uint64_t> BuildMainAttestation::probe_resident_in_window(std::uint32_t pid, bool active_window) {
  const bool in_window =
      active_window ? armed_ && armed_purpose_ == GenerationWindowPurpose::Active : !armed_ && !armed_purpose_;
  if (!in_window || finalized_) return attestation_error("attestation_window");
  const auto deadline = Clock::now() + std::chrono::milliseconds(100);
  auto nonce = random_uuid();
  if (!nonce) return attestation_error("attestation_state_or_preload");
  // Does not wait for a busy state; the probe is optional and its time is short.
  std::unique_lock lock(shared_->lock, std::try_to_lock);
  if (!lock.owns_lock()) return attestation_error("attestation_state_busy");
  auto& state = shared_->state;
  // An unset PID does not equal `pid`, so this also demands that both are known.
  const auto same_child = [&] { return state.child_pid == pid && state.observed_pid == pid; };
  // A preload phase keeps the builder's receiving until its receipt is admitted.
  const bool preload_open = state.preload_capture && !(state.preloaded_seen && state.preload_receipt);
  // One probe at a time: a second caller is refused while an earlier nonce is still awaiting its
  // answer.
  if (!permits_memory_probe(state, active_window) || !same_child() || state.pending_memory_probe || preload_open) {
    return attestation_error("attestation_state_or_preload");
  }
  // Stored before the request leaves, so that the answer finds its nonce waiting.
  state.pending_memory_probe = PendingMemoryProbe{.nonce = *nonce, .active_window = active_window};
  const std::string record =
      fmt::format("{}\t{}\t{}\t{}\tMEMORY\t{}", kAttestationProtocolVersion, nonce_, session_, generation_, *nonce);
  auto sent = send_optional_probe_packet(engine_socket_.get(), record, deadline);
  // An error can mean half a frame on the wire, so it is recorded as a failure of the whole
  // channel. A plain false only drops this probe and leaves the channel usable.
  if (!sent) {
    state.failure = sent.error().text();
    shared_->changed.notify_all();
  }
  if (!sent || !*sent) {
    state.pending_memory_probe.reset();
    return attestation_error("attestation_send");
  }
  // Waiting releases the lock, so the window, the child and the pending slot may all have changed;
  // they are tested again after a wake-up.
  while (Clock::now() < deadline && permits_memory_probe(state, active_window) && same_child()) {
    auto& pending = state.pending_memory_probe;
    if (!pending) return attestation_error("attestation_pending_missing");
    if (pending->nonce != *nonce) return attestation_error("attestation_nonce");
    if (pending->answer == PendingMemoryProbe::Answer::Awaiting) {
      shared_->changed.wait_until(lock, deadline);
      continue;
    }
    // Copied out so that the slot is free for the next probe, whichever answer this one got.
    const PendingMemoryProbe answered = *pending;
    pending.reset();
    if (answered.answer == PendingMemoryProbe::Answer::Unavailable) return attestation_error("native_unavailable");
    return answered.bytes;
  }
  // Clears the slot only if it still holds this nonce, so a probe started meanwhile by another
  // caller is left alone.
  if (state.pending_memory_probe && state.pending_memory_probe->nonce == *nonce) state.pending_memory_probe.reset();
  return attestation_error("attestation_expired_or_revoked");
}

// Takes the channel lock and then, inside the probe, the state lock; keep that order in new code.
// A busy channel, a missing attestation and a refused probe all end as an empty result.
std::optional<std::uint64_t> dormant_compiler_resident_bytes(GuardedBuildMainAttestation& channel, std::uint32_t pid) {
  std::unique_lock lock(channel.lock, std::try_to_lock);
  if (!lock.owns_lock() || !channel.attestation) return std::nullopt;
  auto bytes = channel.attestation->probe_resident_in_window(pid, false);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Same locking as the dormant form, but for the armed window, and the reason for a refusal is
// passed on to the caller.
Result<std::uint64_t> observe_active_compiler_resident(GuardedBuildMainAttestation& channel, std::uint32_t pid) {
  std::unique_lock lock(channel.lock, std::try_to_lock);
  if (!lock.owns_lock()) return attestation_error("attestation_busy");
  if (!channel.attestation) return attestation_error("attestation_window");
  return channel.attestation->probe_resident_in_window(pid, true);
}

}  // namespace velmora::headless_jps
