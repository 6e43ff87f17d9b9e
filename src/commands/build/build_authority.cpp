/*
 * Frames a Build with two calls that share one optional identity. The first drops the old receipt
 * and tries to capture an identity from the selected Application and Java home; the second writes
 * a receipt for that identity. The caller carries the value between them, and an empty one turns
 * the second call into a no-op.
 */
#include "commands/build/build_authority.hpp"

#include "commands/launch/server_launch_application.hpp"
#include "commands/build/stderr_lines.hpp"

namespace velmora::commands {
namespace {

constexpr std::string_view kLabel = "RAvuz build authority";

Result<ravuz_build_authority::BuildAuthorityIdentity> capture(const std::filesystem::path& root,
                                                              const std::string& application,
                                                              const std::filesystem::path& java_home) {
  const project::IdeaRunConfiguration configuration =
      TRY(selected_zedorizid_server_application(root, application, kLabel));
  // The returned task name is discarded; the call is made for its error, so a configuration that
  // yields no task name gets no identity.
  TRY(configuration_module_task_name(configuration, "runSuite", kLabel));
  return ravuz_build_authority::BuildAuthorityIdentity::capture(root, configuration, java_home);
}

}  // namespace

Result<std::optional<ravuz_build_authority::BuildAuthorityIdentity>> begin_build_authority(
    const std::filesystem::path& project_root, const std::optional<std::string>& application,
    const std::optional<std::filesystem::path>& java_home) {
  // Runs before the inputs are checked, so a Build without an Application or Java home still drops
  // the old receipt.
  TRY(ravuz_build_authority::invalidate(project_root));
  if (!application || !java_home) return std::nullopt;
  auto identity = capture(project_root, *application, *java_home);
  // A failed capture becomes a successful empty result, so the caller's Build goes on.
  if (!identity) {
    (void)write_stderr_line("warning: Build cannot record focused RAvuz classpath authority: " +
                            identity.error().text());
    return std::nullopt;
  }
  return std::move(*identity);
}

void record_build_authority_success(const std::optional<ravuz_build_authority::BuildAuthorityIdentity>& identity,
                                    ravuz_build_authority::BuildProducer producer) {
  if (!identity) return;
  if (auto recorded = ravuz_build_authority::record(*identity, producer); !recorded) {
    (void)write_stderr_line("warning: completed Build could not record focused RAvuz classpath authority: " +
                            recorded.error().text());
  }
}

}  // namespace velmora::commands
