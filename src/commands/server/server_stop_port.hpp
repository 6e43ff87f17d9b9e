#pragma once
// The graceful stop of a Jetty-style server through its local stop port: one line with the
// launch's stop key, one line "stop", and the server's answer "Stopped". The key is sent only to
// 127.0.0.1 and never logged.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "rt/wait.hpp"

namespace velmora::commands {

inline constexpr std::chrono::seconds kStopPortConnectTimeout{2};
inline constexpr std::chrono::seconds kStopPortAnswerTimeout{10};

// True when the server answered "Stopped" within the answer time-out (the connection within the
// connect time-out). A refused or closed connection, no answer or any socket error is false.
bool request_stop_through_stop_port(std::uint16_t stop_port, std::string_view stop_key,
                                    const rt::Interrupt& interrupt = rt::Interrupt::none());

}  // namespace velmora::commands
