#pragma once
// A loopback transfer relay as the relay commands expect one: device registration (admitted by a
// registration token), public identities, the two-part upload ("manifest", then "payload" named
// "project.age"), each device's pending list, manifests, payloads and acknowledgements, every call
// but registration behind the device's bearer token. Tests script hostile behaviour on top: a
// substituted public identity, a flipped payload byte, an old transfer replayed under a new id,
// and any answer through FakePeer::script.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/notification_fakes.hpp"

namespace velmora::testing {

struct RelayDevice {
  std::string device_id;
  std::optional<std::string> display_name;
  std::string encryption_public_key;
  std::string signing_public_key_hex;
  std::string auth_token;
};

struct RelayTransfer {
  std::string transfer_id;
  std::string sender_device_id;
  std::string recipient_device_id;
  std::uint64_t created_at = 0;
  std::string manifest;
  std::string payload;
  bool acknowledged = false;
};

class FakeTransferRelay final : public FakePeer {
 public:
  explicit FakeTransferRelay(std::string registration_token) : registration_token_(std::move(registration_token)) {}

  std::optional<RelayDevice> device(const std::string& id) const;
  std::optional<RelayTransfer> transfer(const std::string& id) const;
  // The public identity served for `id` from now on (another device's keys, say).
  void substitute_public_identity(const std::string& id, const RelayDevice& shown);
  void flip_payload_byte(const std::string& id);
  // The transfer listed again, pending, under a new id and a newer time.
  void replay(const std::string& id, const std::string& new_id);
  // The raw multipart bodies of refused uploads, for the tests that check the form.
  std::vector<std::string> refused_uploads() const;

 protected:
  ScriptedAnswer answer(const http::ServerRequest& request) override;

 private:
  std::optional<RelayDevice> caller(const http::ServerRequest& request) const;
  ScriptedAnswer upload(const http::ServerRequest& request, const RelayDevice& sender);

  std::string registration_token_;
  mutable std::mutex mutex_;
  std::map<std::string, RelayDevice> devices_;
  std::map<std::string, RelayDevice> shown_;
  std::vector<RelayTransfer> transfers_;
  std::vector<std::string> refused_;
  std::uint64_t clock_ = 1'700'000'000;
};

}  // namespace velmora::testing
