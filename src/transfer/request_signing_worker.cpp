/*
 * Answers signing requests from a parent process over two descriptors, one JSON line in and one
 * JSON line out, until the input ends. Each line is parsed and checked, passed to the account or
 * telegram signer by its kind, and answered with the request's id and the proof. A malformed
 * request ends the loop with an error, while a refusal by the signer is answered with a null proof
 * and serving goes on. The parent's process id is checked again around the steps that may block.
 */
#include "transfer/request_signing_worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "json/fields.hpp"
#include "json/write.hpp"
#include "text/hex.hpp"
#include "transfer/primitives.hpp"
#include "transfer/proofs.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer::request_signing_worker {
namespace {

struct Request {
  std::string id;
  std::string kind;
  std::string method;
  std::string path_and_query;
  std::string body_sha256;
};

constexpr auto kRequest = json::strict(json::record<Request>(
    "struct Request", json::required("id", &Request::id), json::required("kind", &Request::kind),
    json::required("method", &Request::method), json::required("path_and_query", &Request::path_and_query),
    json::required("body_sha256", &Request::body_sha256)));

// Bad requests, overlong lines and a changed parent share this one message; failed reads and
// writes are reported as IoError instead.
VelmoraError channel_unavailable() { return VelmoraError::message("request signing channel unavailable"); }

class Worker {
 public:
  Worker(const std::optional<std::filesystem::path>& state_dir, std::uint32_t parent, Streams streams)
      : state_dir_(state_dir), parent_(parent), streams_(streams) {}

  Status serve() {
    TRY(check_parent());
    for (;;) {
      auto line = TRY(next_line());
      if (!line) return ok();
      // The read may have blocked for a long time, so the parent is checked again before anything
      // is signed.
      TRY(check_parent());
      auto request = kRequest.read_document(*line);
      if (!request || (request->kind != "account" && request->kind != "telegram")) return channel_unavailable();
      if (!validate_device_id(request->id) || !text::is_canonical_lowercase_uuid(request->id)) {
        return channel_unavailable();
      }
      const auto proof = request->kind == "account"
                             ? sign_account_device_request(request->method, request->path_and_query,
                                                           request->body_sha256, state_dir_)
                             : sign_telegram_device_request(request->method, request->path_and_query,
                                                            request->body_sha256, state_dir_);
      // The id is echoed so the parent can match answers to requests. A refused request gives
      // {"id":"...","proof":null}, without the reason.
      std::string response = "{\"id\":" + json::dump(nlohmann::ordered_json(request->id), false) + ",\"proof\":";
      response += proof ? to_json(*proof) : "null";
      response += "}\n";
      // Signing touches the disk and takes time; this keeps a proof from being written once the
      // parent has changed.
      TRY(check_parent());
      TRY(write_response(response));
      TRY(check_parent());
    }
  }

 private:
  Status check_parent() const {
    // When a parent exits, its child is adopted by another process and getppid changes. Ids 0 and
    // 1 are refused outright, as 1 is the usual adopter.
    if (parent_ <= 1 || static_cast<std::uint32_t>(::getppid()) != parent_) return channel_unavailable();
    return ok();
  }

  // The next line without its line feed; nothing at the end of the input on a line boundary.
  Result<std::optional<std::string>> next_line() {
    for (;;) {
      // One read can bring several lines; the rest stays in pending_ for later calls, which then
      // need no read.
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        if (end + 1 > kMaxRequestLine) return channel_unavailable();
        // The line feed, counted in the limit above, stays in the returned text, where JSON treats
        // it as white space: "{}\n" gives 3 bytes.
        std::string line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return std::optional<std::string>(std::move(line));
      }
      // With the limit already reached and no line feed, the line could only end beyond it, so
      // reading on is pointless. This also bounds pending_.
      if (pending_.size() >= kMaxRequestLine) return channel_unavailable();
      char buffer[kMaxRequestLine + 1];
      const ssize_t got = ::read(streams_.input, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return IoError::last();
      }
      if (got == 0) {
        if (pending_.empty()) return std::optional<std::string>();
        return channel_unavailable();  // the input ended inside a line
      }
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  Status write_response(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(streams_.output, bytes.data(), bytes.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return IoError::last();
      }
      // A write may take only part: if 4 of 10 bytes go out, the next round sends the other 6.
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return ok();
  }

  // Held by reference, so the caller's path must outlive the worker; run meets this by using a
  // temporary Worker within one call.
  const std::optional<std::filesystem::path>& state_dir_;
  std::uint32_t parent_;
  Streams streams_;
  std::string pending_;
};

}  // namespace

Status run(const std::optional<std::filesystem::path>& state_dir, std::uint32_t parent_pid, Streams streams) {
  return Worker(state_dir, parent_pid, streams).serve();
}

}  // namespace velmora::transfer::request_signing_worker
