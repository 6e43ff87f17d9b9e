#pragma once
// The gw.port / STOP.PORT pair of an Application's VM parameters (STOP.PORT = gw.port - 1):
// resolving the concrete gw.port (decimal, an integer expression, `jettyPort` from the
// project's jetty.xml, run-configuration environment references) and checking that a pair is
// free. Resolution never fails: what cannot be resolved is none. The update is
// `ZedorizidProject::update_application_port`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "project/zedorizid_project.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::project {

// The default of the first `<SystemProperty name="gw.port" default="…">` whose default is a
// decimal 16-bit number; none otherwise.
std::optional<std::uint16_t> jetty_port_default(std::string_view jetty_xml);

// The concrete gw.port of a VM-parameters text (0 to 65535), or none. Reads jetty.xml under the
// project root (bounded, 2 MiB) only when the value needs `jettyPort`.
std::optional<std::uint16_t> resolve_zedorizid_port_property(const ZedorizidProject& project, std::string_view vm);

// The same for a run configuration, expanding `$NAME$` / `${NAME}` references to its
// environment variables when the plain resolution gives none.
std::optional<std::uint16_t> resolve_zedorizid_port_property_for_run_configuration(
    const ZedorizidProject& project, const IdeaRunConfiguration& configuration);

// Probes STOP.PORT, then gw.port, stopping at the first that is not free. Fails with
// "Application `{}` cannot use gw.port={} because its {} {} is already used by a TCP
// listener", or "... because Velmora could not prove that its {} {} is free: {}" for a probe's
// I/O error.
Status ensure_local_application_port_pair_available(std::string_view application_name, std::uint16_t stop_port,
                                                    std::uint16_t gw_port);

// The system's description of an I/O error (without the "io error: " of its display).
std::string io_text(const VelmoraError& error);

}  // namespace velmora::project
