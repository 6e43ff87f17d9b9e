#pragma once
// Fake notification peers for tests, on the engine's own loopback HTTP server: the Telegram Bot
// API (sendMessage, no de-duplication) and the notification relay (/v1/events/telegram and
// /v1/events/notifications: the device proof is verified and a repeated event_id is answered as
// already delivered), plus a device signer of the tests' own with an Ed25519 key. Every request
// is recorded; answers can be scripted ahead (status, headers, body, a delay before answering).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "messaging/device_proof.hpp"

namespace velmora::testing {

// An Ed25519 request-signing key and a device id; signs the seven proof lines.
class TestDeviceSigner final : public messaging::DeviceRequestSigner {
 public:
  explicit TestDeviceSigner(std::string device_id = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  // A signer whose key comes from a 32-byte seed, so that two processes sign alike.
  TestDeviceSigner(std::string device_id, std::string_view seed);
  ~TestDeviceSigner() override;
  Result<messaging::AccountDeviceRequestProof> sign_request(const std::filesystem::path& device_state_dir,
                                                            std::string_view path,
                                                            std::string_view body_sha256) const override;
  // Whether `signature` (128 hex) signs the proof lines for these values.
  bool verify(std::string_view device_id, std::string_view path, std::string_view body_sha256,
              std::string_view timestamp, std::string_view nonce, std::string_view signature) const;
  const std::string& device_id() const { return device_id_; }

 private:
  std::string device_id_;
  void* key_ = nullptr;  // EVP_PKEY
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<http::Header> headers;
  std::string body;
  std::chrono::steady_clock::time_point answered_at;
  int answered_status = 0;

  const std::string* header(std::string_view name) const { return http::find_header(headers, name); }
};

struct ScriptedAnswer {
  int status = 200;
  std::vector<http::Header> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class FakePeer : public http::Handler {
 public:
  // Answers the next request with this (in order) instead of the peer's own answer.
  void script(ScriptedAnswer answer);
  // A delay before every answer.
  void set_latency(std::chrono::milliseconds latency);
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  http::ServerResponse on_request(http::ServerRequest request) final;

 protected:
  virtual ScriptedAnswer answer(const http::ServerRequest& request) = 0;

 private:
  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> scripted_;
  std::vector<RecordedRequest> requests_;
  std::chrono::milliseconds latency_{0};
};

class FakeBotApi final : public FakePeer {
 protected:
  ScriptedAnswer answer(const http::ServerRequest& request) override;
};

// A device's public request-signing key, as its "device.toml" holds it.
struct DeviceKey {
  std::string device_id;
  std::string request_signing_public_key_hex;
};

class FakeRelay final : public FakePeer {
 public:
  explicit FakeRelay(std::shared_ptr<const TestDeviceSigner> signer, std::string relay_credential = {})
      : signer_(std::move(signer)), credential_(std::move(relay_credential)) {}
  // A relay as the real one checks a registered device: the proof verified with the device's
  // public key (tests/support/proof_verifier), a nonce used once only, and a signing time within
  // 300 s of the relay's clock.
  explicit FakeRelay(DeviceKey key, std::string relay_credential = {})
      : key_(std::move(key)), credential_(std::move(relay_credential)) {}
  // Event ids the relay has delivered (once each).
  std::set<std::string> delivered_event_ids() const;

 protected:
  ScriptedAnswer answer(const http::ServerRequest& request) override;

 private:
  bool proof_accepted(std::string_view device_id, std::string_view path, std::string_view body_sha256,
                      std::string_view timestamp, std::string_view nonce, std::string_view signature);

  std::shared_ptr<const TestDeviceSigner> signer_;
  std::optional<DeviceKey> key_;
  std::string credential_;
  mutable std::mutex mutex_;
  std::set<std::string> delivered_;
  std::set<std::string> nonces_;
};

// A peer running on 127.0.0.1 until dropped.
template <class Peer>
struct RunningPeer {
  std::shared_ptr<Peer> peer;
  http::RunningServer server;
  std::string origin() const { return server.origin(); }
};

template <class Peer, class... Args>
RunningPeer<Peer> start_peer(Args&&... args) {
  auto peer = std::make_shared<Peer>(std::forward<Args>(args)...);
  auto server = http::RunningServer::start({"127.0.0.1", 0}, peer);
  if (!server) throw std::runtime_error("cannot start a fake peer: " + server.error().text());
  return RunningPeer<Peer>{std::move(peer), std::move(*server)};
}

}  // namespace velmora::testing
