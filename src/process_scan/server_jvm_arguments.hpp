#pragma once
// What a live Zedorizid server JVM says about itself, read only from its exact argument vector:
// the JVM options before the main class (argfiles expanded under the bounds of
// java_expansion.hpp), its gw.port / STOP.PORT pair, and a plain text test of its STOP.PORT.
// A local Zedorizid server is a Java process whose main class is
// com.zedorizid.commons.jetty.GWServerJettyServerMain. Synchronous, stateless, any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::process_scan {

inline constexpr std::string_view kZedorizidServerMainClass = "com.zedorizid.commons.jetty.GWServerJettyServerMain";

struct ServerJvmArgumentsOutcome {
  enum class Kind { Exact, NotServer, Ambiguous };
  Kind kind = Kind::NotServer;
  // Exact: element 0 (the launcher as started) up to, not including, the main class.
  std::vector<std::string> jvm_arguments;
  // Ambiguous: why the arguments cannot be read exactly (never an operating-system detail).
  std::string message;

  static ServerJvmArgumentsOutcome exact(std::vector<std::string> arguments) {
    return {Kind::Exact, std::move(arguments), {}};
  }
  static ServerJvmArgumentsOutcome not_server() { return {Kind::NotServer, {}, {}}; }
  static ServerJvmArgumentsOutcome ambiguous(std::string message) { return {Kind::Ambiguous, {}, std::move(message)}; }
  bool operator==(const ServerJvmArgumentsOutcome&) const = default;
};

// The JVM arguments of one process. `command_line` is the observed row's text (only for the
// safety-marker test of an empty vector), `arguments` its exact argument vector
// (exact_process_arguments), `earliest_start_ms` the earliest time the process can have
// started. An argfile modified after that time (or any argfile when the time is unknown)
// makes the reading Ambiguous. Reads argfiles; never fails.
ServerJvmArgumentsOutcome exact_zedorizid_server_jvm_arguments(std::string_view command_line,
                                                               const std::vector<std::string>& arguments,
                                                               std::optional<std::uint64_t> earliest_start_ms);

struct ZedorizidRuntimePorts {
  std::uint16_t server_port = 0;           // gw.port, at least 2
  std::optional<std::uint16_t> stop_port;  // STOP.PORT as given (may differ from gw.port - 1)
  bool operator==(const ZedorizidRuntimePorts&) const = default;
};

struct ZedorizidRuntimePortError {
  enum class Case { MissingGwPort, InvalidGwPort, NoAdjacentStopPort, InvalidStopPort };
  Case value = Case::MissingGwPort;

  // The fixed text of the case, for the caller's own message.
  std::string_view description() const noexcept;
  bool operator==(const ZedorizidRuntimePortError&) const = default;
};

// The gw.port and optional STOP.PORT of JVM arguments, each given at most once as a decimal
// 16-bit number. A STOP.PORT other than gw.port - 1 is returned as it is: the caller decides.
std::expected<ZedorizidRuntimePorts, ZedorizidRuntimePortError>
exact_zedorizid_runtime_ports_allowing_concrete_stop_port_drift(const std::vector<std::string>& jvm_arguments);

// True when the command line's STOP.PORT value (the tolerant command-line reading), trimmed,
// equals `port_text` byte for byte ("08079" does not match "8079").
bool process_stop_port_matches_configured_port(std::string_view command_line, std::string_view port_text);

}  // namespace velmora::process_scan
