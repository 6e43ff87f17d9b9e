#include "cli/control_branches.hpp"

#include "control/credential.hpp"
#include "control/ingress.hpp"
#include "control/server.hpp"

namespace velmora::cli {

Status run_serve_control(const Commands& command, const std::optional<config::AppConfig>& config) {
  std::optional<std::filesystem::path> project_root;
  if (const auto* root = command.optional_path("project_root")) project_root = *root;
  std::optional<std::string> application_name;
  if (const auto* application = command.optional_text("application_name")) application_name = *application;
  auto ingress = std::make_shared<control::ZedorizidControlIngress>(TRY(
      control::ZedorizidControlIngress::from_sources(config, std::move(project_root), std::move(application_name))));
  const control::ControlCredential credential =
      TRY(control::ControlCredential::load_or_create(command.path("auth_token_file")));
  const SocketAddress& listen = command.socket_address("listen");
  auto served = control::run(http::Endpoint{listen.ip, listen.port}, std::move(ingress), credential);
  if (!served) {
    // Every failure of the server itself is an I/O failure of the command.
    if (served.error().is<VelmoraError::Io>()) return served.error();
    return IoError::custom(IoKind::other, served.error().text());
  }
  return ok();
}

}  // namespace velmora::cli
