/*
 * Turns VM-parameter text into a concrete gw.port and probes a pair of ports. Resolution tries the
 * expression without variables, then with `jettyPort` from jetty.xml; for a run configuration it
 * then expands environment references and sends the result through those same two steps. Each
 * failed step gives none, so a caller can't tell a missing property from an unreadable jetty.xml.
 * Probing is separate and does report why it failed.
 */
#include "project/port_pair.hpp"

#include <map>
#include <string>

#include <fmt/format.h>

#include "project/bounded_read.hpp"
#include "project/vm_parameters.hpp"
#include "project/word_boundary.hpp"
#include "project/zedorizid_environment.hpp"
#include "server_ports/port_probe.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::project {
namespace {

using Variables = std::map<std::string, std::int64_t, std::less<>>;

// The range is checked before narrowing, so 65536 gives none instead of wrapping to 0.
std::optional<std::uint16_t> in_port_range(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::string io_text(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error.text();
  return error.text();
}

std::optional<std::uint16_t> jetty_port_default(std::string_view jetty) {
  constexpr std::string_view open = "<SystemProperty";
  std::size_t at = jetty.find(open);
  while (at != std::string_view::npos) {
    std::size_t attrs = at + open.size();
    std::size_t close = jetty.find('>', attrs);
    if (close == std::string_view::npos) return std::nullopt;
    // A word character right after the match means a longer element name, such as
    // `<SystemPropertyX`, so the search goes on from the next character.
    if (detail::word_at(jetty, attrs)) {
      at = jetty.find(open, at + 1);
      continue;
    }
    std::string_view attributes = jetty.substr(attrs, close - attrs);
    auto name = xmlish_attribute_value(attributes, "name");
    auto value = xmlish_attribute_value(attributes, "default");
    if (name && *name == "gw.port" && value) {
      // A gw.port element whose default isn't a 16-bit decimal doesn't end the search; a later one
      // can still supply the port.
      if (auto port = text::parse_decimal<std::uint16_t>(text::trim(*value), text::PlusSign::accepted)) return port;
    }
    at = jetty.find(open, close + 1);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> resolve_zedorizid_port_property(const ZedorizidProject& project, std::string_view vm) {
  auto value = extract_vm_property_with_braced_expression(vm);
  if (!value) return std::nullopt;
  std::string_view expression = text::trim(*value);
  // Unwraps one `${...}`: `${8080+1}` has 9 characters, and the 6 from index 2 are `8080+1`.
  if (expression.size() > 2 && expression.starts_with("${") && expression.ends_with("}")) {
    expression = expression.substr(2, expression.size() - 3);
  }
  // Evaluating without variables first keeps jetty.xml unread when the value stands on its own.
  if (auto port = in_port_range(eval_integer_expression(expression, {}))) return port;
  auto jetty = read_bounded_project_text(
      project.root() / "modules" / "configuration" / "deploy" / "WEB-INF" / "jetty.xml", kRunConfigurationFileLimit);
  if (!jetty) return std::nullopt;
  auto jetty_port = jetty_port_default(*jetty);
  if (!jetty_port) return std::nullopt;
  return in_port_range(eval_integer_expression(expression, Variables{{"jettyPort", *jetty_port}}));
}

std::optional<std::uint16_t> resolve_zedorizid_port_property_for_run_configuration(
    const ZedorizidProject& project, const IdeaRunConfiguration& configuration) {
  if (!configuration.vm_parameters) return std::nullopt;
  if (auto port = resolve_zedorizid_port_property(project, *configuration.vm_parameters)) return port;
  // None above can mean an absent property or an unresolved one; only a property that is present
  // is worth expanding.
  auto raw = extract_vm_property_with_braced_expression(*configuration.vm_parameters);
  if (!raw) return std::nullopt;
  auto variables = raw_application_environment_values(configuration);
  if (!variables) return std::nullopt;
  std::map<std::string, std::string> cache;
  auto expanded = expand_application_environment_references(*raw, *variables, cache);
  if (!expanded) return std::nullopt;
  // The expanded value is wrapped as a VM argument again so that it gets the same trimming,
  // unwrapping and `jettyPort` handling as a literal one. This can read jetty.xml a second time.
  return resolve_zedorizid_port_property(project, fmt::format("-Dgw.port={}", *expanded));
}

Status ensure_local_application_port_pair_available(std::string_view application_name, std::uint16_t stop_port,
                                                    std::uint16_t gw_port) {
  const std::pair<std::string_view, std::uint16_t> probes[] = {{"STOP.PORT", stop_port}, {"gw.port", gw_port}};
  for (const auto& [label, port] : probes) {
    auto available = server_ports::local_tcp_listener_port_is_available(port);
    // A probe that fails counts as a refusal, not as a free port.
    if (!available) {
      return VelmoraError::message(fmt::format(
          "Application `{}` cannot use gw.port={} because Velmora could not prove that its {} {} is free: {}",
          application_name, gw_port, label, port, io_text(available.error())));
    }
    if (!*available) {
      return VelmoraError::message(
          fmt::format("Application `{}` cannot use gw.port={} because its {} {} is already used by a TCP listener",
                      application_name, gw_port, label, port));
    }
  }
  return ok();
}

}  // namespace velmora::project
