/*
 * Walks an expanded Java command line to find where the main class stands, and reads the server's
 * port pair out of JVM arguments. The walk ends in one of three ways: Exact with everything before
 * the server's main class, NotServer, or Ambiguous when the process looks relevant but its
 * arguments cannot be pinned down. The port reader works on a vector such as the Exact one, so the
 * walk comes first. The last function needs neither and compares the STOP.PORT found in plain
 * command-line text.
 */
#include "process_scan/server_jvm_arguments.hpp"

#include "process_scan/java_expansion.hpp"
#include "process_scan/java_launcher.hpp"
#include "process_scan/row_filters.hpp"
#include "process_scan/vm_property.hpp"
#include "project/vm_parameters.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

using Outcome = ServerJvmArgumentsOutcome;

// "--module" is 8 characters long, so size() > 8 keeps the read of index 8 in bounds:
// "--module=a/b" matches, "--modules" does not.
bool is_module_equals(std::string_view argument) noexcept {
  return argument.size() > 8 && argument.starts_with("--module") && argument[8] == '=';
}

// A launch that can never run the server's main class: a module, a JAR, or no class at all.
bool ends_class_search(std::string_view argument) noexcept {
  return argument == "-m" || argument == "-jar" || argument == "--module" || is_module_equals(argument) ||
         argument.empty();
}

// Argfiles read for a server must predate it, or what we read may not be what it was started with.
std::optional<Outcome> argfile_age_refusal(const ExpandedJavaLauncherArguments& expanded,
                                           std::optional<std::uint64_t> earliest_start_ms) {
  // Without argfiles nothing was read from disk, so an unknown start time does not matter.
  if (!expanded.used_argfiles) return std::nullopt;
  if (!earliest_start_ms)
    return Outcome::ambiguous("a Zedorizid Java @argfile cannot be tied to the process start time");
  if (!expanded.newest_argfile_modified_unix_ms) {
    return Outcome::ambiguous("a Zedorizid Java @argfile has no trustworthy modification time");
  }
  // Equal times pass: with an earliest start of 5000, a file modified at 5000 is accepted and one
  // at 5001 is refused.
  if (*expanded.newest_argfile_modified_unix_ms > *earliest_start_ms) {
    return Outcome::ambiguous("a relevant Java @argfile is newer than the earliest possible process start");
  }
  return std::nullopt;
}

}  // namespace

ServerJvmArgumentsOutcome exact_zedorizid_server_jvm_arguments(std::string_view command_line,
                                                               const std::vector<std::string>& arguments,
                                                               std::optional<std::uint64_t> earliest_start_ms) {
  if (arguments.empty()) {
    if (java_row_text_has_zedorizid_server_safety_marker(command_line)) {
      return Outcome::ambiguous("the exact Java argv is empty");
    }
    return Outcome::not_server();
  }
  bool initially_relevant = false;
  for (const std::string& argument : arguments) {
    if (java_row_text_has_zedorizid_server_safety_marker(argument)) {
      initially_relevant = true;
      break;
    }
  }
  auto expanded = expand_java_launcher_arguments(arguments, initially_relevant);
  if (!expanded) {
    if (expanded.error().potentially_zedorizid) return Outcome::ambiguous(expanded.error().message);
    return Outcome::not_server();
  }
  const std::vector<std::string>& all = expanded->arguments;
  // Element 0 is the launcher, so a single element leaves no place for a main class.
  if (all.size() < 2) return Outcome::not_server();

  std::size_t i = 1;
  while (i < all.size()) {
    const std::string_view argument = all[i];
    if (argument == "--") break;
    // Steps over the option together with its value, so that the value is not mistaken for the
    // main class: with the pair at 1 and 2, i goes from 1 to 3.
    if (java_launcher_option_requires_value(argument)) {
      // Leaves i below all.size(), which sends this case to the ambiguity test after the loop
      // instead of the plain NotServer return.
      if (i + 1 >= all.size()) break;
      i += 2;
      continue;
    }
    // Must stay ahead of the front() call below, because it also catches an empty argument, on
    // which front() is undefined.
    if (ends_class_search(argument)) return Outcome::not_server();
    if (argument.front() == '-') {
      ++i;
      continue;
    }
    if (argument != kZedorizidServerMainClass) return Outcome::not_server();
    // The age test waits until the main class has matched, so a recent argfile of some other Java
    // program gives NotServer and not Ambiguous.
    if (auto refusal = argfile_age_refusal(*expanded, earliest_start_ms)) return *refusal;
    // i is the index of the main class and the end is exclusive: for launcher, one -D option and
    // main class, i is 2 and the first two elements are returned.
    return Outcome::exact(std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i)));
  }
  if (i >= all.size()) return Outcome::not_server();
  // "--" or a value option without its value: where the main class stands is unknown.
  if (expanded->potentially_zedorizid) {
    return Outcome::ambiguous("Java launcher arguments remain ambiguous after bounded @argfile expansion");
  }
  return Outcome::not_server();
}

std::string_view ZedorizidRuntimePortError::description() const noexcept {
  switch (value) {
    case Case::MissingGwPort:
      return "missing exact JVM `gw.port`";
    case Case::InvalidGwPort:
      return "duplicate or invalid exact JVM `gw.port`";
    case Case::NoAdjacentStopPort:
      return "`gw.port` does not have a positive adjacent STOP.PORT";
    case Case::InvalidStopPort:
      return "duplicate or invalid exact JVM `STOP.PORT`";
  }
  return "invalid exact JVM ports";
}

std::expected<ZedorizidRuntimePorts, ZedorizidRuntimePortError>
exact_zedorizid_runtime_ports_allowing_concrete_stop_port_drift(const std::vector<std::string>& jvm_arguments) {
  using Case = ZedorizidRuntimePortError::Case;
  using Kind = NumericVmProperty::Kind;
  const auto fail = [](Case c) { return std::unexpected(ZedorizidRuntimePortError{c}); };

  const NumericVmProperty gw_port = exact_optional_numeric_vm_property(jvm_arguments, "gw.port");
  if (gw_port.kind == Kind::invalid) return fail(Case::InvalidGwPort);
  if (gw_port.kind == Kind::absent) return fail(Case::MissingGwPort);
  // A gw.port of 1 would put the stop port at 0; 2 is the smallest value with a positive
  // neighbour.
  if (gw_port.value < 2) return fail(Case::NoAdjacentStopPort);

  // Java accepts -DSTOP.PORT without "=" as a property with an empty value, which is no port, so
  // it is refused before the numeric reading.
  for (const std::string& argument : jvm_arguments) {
    if (argument == "-DSTOP.PORT") return fail(Case::InvalidStopPort);
  }
  const NumericVmProperty stop_port = exact_optional_numeric_vm_property(jvm_arguments, "STOP.PORT");
  // An absent STOP.PORT is no error and leaves stop_port empty; a given 0 is refused.
  if (stop_port.kind == Kind::invalid || (stop_port.kind == Kind::value && stop_port.value == 0)) {
    return fail(Case::InvalidStopPort);
  }
  ZedorizidRuntimePorts ports{.server_port = gw_port.value, .stop_port = std::nullopt};
  if (stop_port.kind == Kind::value) ports.stop_port = stop_port.value;
  return ports;
}

bool process_stop_port_matches_configured_port(std::string_view command_line, std::string_view port_text) {
  const auto value = project::extract_vm_property(command_line, "STOP.PORT");
  return value && text::trim(*value) == port_text;
}

}  // namespace velmora::process_scan
