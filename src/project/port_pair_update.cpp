// Moving an Application's gw.port / STOP.PORT pair: validate, write by compare-and-replace,
// verify, and put the previous bytes back when the verification fails.

#include <fmt/format.h>

#include "project/bounded_read.hpp"
#include "project/port_pair.hpp"
#include "project/run_configuration_rewrite.hpp"
#include "project/run_configuration_rewrite_replace.hpp"
#include "project/vm_parameters.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "text/decimal.hpp"

namespace velmora::project {
namespace {

Result<std::string> read_whole(const std::filesystem::path& file) {
  return read_bounded_project_text(file, kRunConfigurationFileLimit);
}

}  // namespace

// Every check of the existing configuration comes before the first write. A returned path means
// that the new port was verified on disk, or that it was already the current one and nothing was
// written.
Result<std::filesystem::path> ZedorizidProject::update_application_port(std::string_view name,
                                                                        std::optional<std::uint16_t> expected_port,
                                                                        std::uint16_t new_port,
                                                                        bool check_pair_is_free) const {
  // A gw.port of 1 would make STOP.PORT 0, and 0 would wrap it to 65535 in the casts below.
  if (new_port < 2) {
    return VelmoraError::message("Application gw.port must be between 2 and 65535 because STOP.PORT is gw.port - 1");
  }
  IdeaRunConfiguration configuration = TRY(find_run_configuration_by_type_and_name("Application", name));
  auto current = resolve_zedorizid_port_property_for_run_configuration(*this, configuration);
  if (!current) {
    return VelmoraError::message(
        fmt::format("selected Application `{}` does not resolve an existing concrete `gw.port`", name));
  }
  // `expected_port` is the value the caller believes is current; without one, whatever the
  // configuration resolves to is accepted.
  if (expected_port && *expected_port != *current) {
    return VelmoraError::message(
        fmt::format("refusing to reassign Application `{}` port because its gw.port changed from the expected {} to {}",
                    name, *expected_port, *current));
  }
  if (*current < 2) {
    return VelmoraError::message(
        fmt::format("selected Application `{}` resolves invalid existing `gw.port={}`", name, *current));
  }

  // Once validated, this holds no value or one, and that decides both what is written and what
  // `verified` demands: a configuration without STOP.PORT stays without it.
  std::vector<std::string> stop_ports;
  if (configuration.vm_parameters) {
    auto values = extract_vm_property_values(*configuration.vm_parameters, "STOP.PORT");
    if (!values) {
      return VelmoraError::message(
          fmt::format("selected Application `{}` has malformed `STOP.PORT` VM arguments", name));
    }
    stop_ports = std::move(*values);
  }
  if (stop_ports.size() > 1) {
    return VelmoraError::message(fmt::format("selected Application `{}` defines duplicate `STOP.PORT` values", name));
  }
  if (stop_ports.size() == 1) {
    auto stop = text::parse_decimal<std::uint16_t>(stop_ports.front(), text::PlusSign::accepted);
    if (!stop) {
      return VelmoraError::message(fmt::format(
          "selected Application `{}` defines non-concrete `STOP.PORT`; it must equal the existing gw.port - 1 ({})",
          name, *current - 1));
    }
    // The sum is narrowed back to 16 bits, so a STOP.PORT of 65535 becomes 0, which can't equal a
    // current port of at least 2. With 8079 the sum is 8080 and gw.port must be 8080.
    if (static_cast<std::uint16_t>(*stop + 1) != *current) {
      return VelmoraError::message(fmt::format(
          "selected Application `{}` defines `STOP.PORT={}`, but existing `gw.port={}` requires `STOP.PORT={}`", name,
          *stop, *current, *current - 1));
    }
  }

  // Placed after the pair checks, so an inconsistent pair is refused even when the port would stay
  // the same, and before the probe, so the Application's own listener can't make a no-op fail.
  if (new_port == *current) return configuration.source_path;
  // Moving from 8080 to 8081 probes 8080 as the new STOP.PORT, so an Application still listening
  // there blocks the move.
  if (check_pair_is_free)
    TRY(ensure_local_application_port_pair_available(name, static_cast<std::uint16_t>(new_port - 1), new_port));

  const std::filesystem::path& file = configuration.source_path;
  // Read before the update is prepared. These bytes are the baseline for the comparison below, the
  // expected contents for the replace, and what a failed verification puts back.
  std::string previous = TRY(read_whole(file));
  std::vector<std::pair<std::string, std::string>> updates{{"gw.port", std::to_string(new_port)}};
  if (stop_ports.size() == 1) updates.emplace_back("STOP.PORT", std::to_string(new_port - 1));
  ApplicationVmParametersUpdate update = TRY(prepare_application_vm_properties_update(configuration, updates));
  std::string again = TRY(read_whole(file));
  if (again != previous) {
    return VelmoraError::message(fmt::format(
        "refusing to update Application `{}` port because its IntelliJ XML changed while the update was being prepared",
        name));
  }
  TRY(atomic_replace_application_xml(file, previous, update.updated_xml));

  // Looks the configuration up again from disk, by the same route as at the start, so an edit that
  // was written but doesn't resolve to the new port is caught. Lookup errors and an unresolved
  // port count as not verified.
  auto verified = [&]() -> bool {
    auto found = find_run_configuration_by_type_and_name("Application", name);
    if (!found) return false;
    if (resolve_zedorizid_port_property_for_run_configuration(*this, *found) != new_port) return false;
    auto stops = extract_vm_property_values(found->vm_parameters.value_or(""), "STOP.PORT");
    if (!stops) return false;
    if (stop_ports.empty()) return stops->empty();
    // Compared as text, so only the exact digits written above pass, although the earlier check
    // also accepts a leading plus sign.
    return stops->size() == 1 && stops->front() == std::to_string(new_port - 1);
  };
  if (verified()) return file;

  auto now = read_whole(file);
  if (!now) {
    return VelmoraError::message(
        fmt::format("Application `{}` port verification failed and the IntelliJ XML could not be re-read safely: {}",
                    name, io_text(now.error())));
  }
  // Restoring is right only over this update's own bytes; anything else is someone's newer edit
  // and stays.
  if (*now != update.updated_xml) {
    return VelmoraError::message(fmt::format(
        "Application `{}` port verification failed after the IntelliJ XML changed again; the newer contents were "
        "preserved",
        name));
  }
  // The roles are swapped here: the updated text is now the expected one, so an edit made since
  // the re-read isn't meant to be overwritten.
  if (auto restored = atomic_replace_application_xml(file, update.updated_xml, previous); !restored) {
    return VelmoraError::message(
        fmt::format("Application `{}` port verification failed and restoring the previous IntelliJ XML also failed: {}",
                    name, restored.error().text()));
  }
  // A successful restore is still an error for the caller, because the port did not move.
  return VelmoraError::message(
      fmt::format("Application `{}` port verification failed; the previous IntelliJ XML was restored", name));
}

// Takes any current port as the starting point, but insists that the new pair is free.
Result<std::filesystem::path> ZedorizidProject::set_application_port(std::string_view name, std::uint16_t port) const {
  return update_application_port(name, std::nullopt, port, true);
}

}  // namespace velmora::project
