#pragma once
// The system's login-item service as a script: the status it reports, the status a registration
// change leaves (by default the one asked for) and whether the change fails. It stands for the
// macOS service, whose approval state this desktop never produces.

#include <optional>

#include "preferences/launch_at_login.hpp"

namespace velmora::mac::testing {

struct ScriptedLoginItems final : LoginItemService {
  using S = LoginItemServiceStatus;
  S current;
  std::optional<S> afterCall;
  bool fails = false;
  int calls = 0;
  explicit ScriptedLoginItems(S s) : current(s) {}
  S status() const override { return current; }
  std::expected<void, LoginItemServiceError> change(S next) {
    ++calls;
    current = afterCall.value_or(next);
    if (fails) return std::unexpected(LoginItemServiceError{"denied"});
    return {};
  }
  std::expected<void, LoginItemServiceError> registerItem() override { return change(S::enabled); }
  std::expected<void, LoginItemServiceError> unregisterItem() override { return change(S::notRegistered); }
};

}  // namespace velmora::mac::testing
