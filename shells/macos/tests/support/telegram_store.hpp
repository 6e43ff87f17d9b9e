#pragma once
// A signed-in store over the fake account service whose Telegram relay verifies every device proof
// and bearer, with the binding files in the test's home and a recording link opener: for the
// binding's and the remote control's tests.

#include <filesystem>
#include <string>
#include <vector>

#include "support/account_devices_fixture.hpp"

namespace velmora::mac::testing {

struct TelegramStore {
  explicit TelegramStore(json telegram = json::object()) {
    setRelay(std::move(telegram));
    s.customize = [this](AppStoreDependencies& d) {
      d.openURL = [this](const std::string& url) {
        opened.push_back(url);
        return opens;
      };
      d.telegramBindingStore = std::make_shared<TelegramNotificationBindingStore>(
          root.string(), (s.h.home.path() / "Device").string(), [] { return std::string(64, 'f'); });
    };
  }
  void setRelay(json telegram) {
    auto script = DevicesStore::script();
    script["device_keys"] = s.signer->deviceKeys();
    script["telegram"] = std::move(telegram);
    s.service.setScript(script);
  }
  AppStore& start() {
    auto& store = s.make();
    EXPECT_TRUE(s.signInAndRegister());
    return store;
  }
  NotificationsController& n() { return s.store->notifications(); }
  const TelegramNotificationBindingState& binding() { return s.store->telegramBinding(); }
  std::pair<std::string, std::string> texts() { return {s.store->statusText(), s.store->output()}; }
  // The binding's relay requests: method, path, proof and which bearer it carried.
  std::vector<std::string> relayRequests() const {
    std::vector<std::string> out;
    for (const auto& r : s.service.requests()) {
      const std::string path = r["path"];
      // The remote control's session documents and action polls are not the binding's.
      if (path.rfind("/v1/telegram/", 0) != 0 || path == "/v1/telegram/sessions" ||
          path.rfind("/v1/telegram/actions/", 0) == 0)
        continue;
      const std::string bearer = r["headers"].value("authorization", "");
      out.push_back(std::string(r["method"]) + " " + path + " " + std::string(r["proof"]) + " " +
                    (bearer.rfind("Bearer rt_", 0) == 0 ? "relay" : bearer.rfind("Bearer at", 0) == 0 ? "account" : "?"));
    }
    return out;
  }
  bool connectAndWait(TelegramNotificationBindingPhase phase) {
    n().connectTelegramNotifications();
    return s.h.runUntilAdvancing([&] { return !s.store->isTelegramBindingBusy() && binding().phase == phase; });
  }
  bool has(const std::string& leaf) const { return std::filesystem::exists(root / leaf); }

  DevicesStore s;
  std::filesystem::path root = s.h.home.path() / "Notifications";
  std::vector<std::string> opened;
  bool opens = true;
};

}  // namespace velmora::mac::testing
