#pragma once
// What the transfer tests share: a device with its identity in a state directory and a home of
// its own (the keychain stand-in lives in the home), and the outcome of a call as text.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "transfer/init_device.hpp"

namespace velmora::transfer::test {

inline constexpr std::string_view kDeviceId = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline const std::string kBody(64, 'e');

struct Device {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().c_str()};
  std::filesystem::path state = dir / "state";
  InitDeviceResponse identity = *init_device(state, kDeviceId, false);
};

// "(ok)" for a success, else the error's text.
template <class R>
std::string outcome(const R& result) {
  return result ? std::string("(ok)") : result.error().text();
}

}  // namespace velmora::transfer::test
