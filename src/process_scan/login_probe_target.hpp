#pragma once
// Where a login probe of a project's configured server knocks: the start-page URL on the
// loopback address, the Application and its port, from the project's Application run
// configurations alone (no process is looked at).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::process_scan {

struct ConfiguredServerLoginProbeTarget {
  std::string server_url;  // http://127.0.0.1:{port}/ and the product's start page, if known
  std::string application_name;
  std::uint16_t port = 0;
  bool operator==(const ConfiguredServerLoginProbeTarget&) const = default;
};

// The first Application run configuration, in reading order, that has a main class and a
// resolvable gw.port and whose name equals `application_name` byte for byte. None when there
// is no such configuration or the run configurations can't be read. Never fails.
std::optional<ConfiguredServerLoginProbeTarget> configured_server_login_probe_target(
    const std::filesystem::path& project_root, std::string_view application_name);

// The start page below the server root for an environment key "gw.{x}.env" ("pc", "cc", "bc",
// "ab"), else from the product name; none when neither names a product.
std::optional<std::string> server_start_page_path(std::optional<std::string_view> environment_key,
                                                  const std::optional<std::string>& product_name);

}  // namespace velmora::process_scan
