#pragma once
// The pairing-code dialog of a device-to-device clone and its blocking alert: a modal message box
// with one centred monospaced field for the code the peer Mac shows, brought to the front first.

#include <functional>
#include <optional>
#include <string>

#include "store/device_clone/device_clone_controller.hpp"

class QMessageBox;

namespace velmora::mac {

class QtAccountClonePairingPrompt final : public AccountClonePairingPrompting {
 public:
  std::optional<std::string> askForPeerPairingCode(const AccountClonePeerTrustPrompt& prompt) override;
  void presentAccountCloneTrustFailure(const std::string& message) override;
  // Runs once the box is shown, before the user answers (the views' tests answer it).
  std::function<void(QMessageBox&)> onShown;
};

}  // namespace velmora::mac
