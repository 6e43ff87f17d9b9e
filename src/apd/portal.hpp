#pragma once
// APD Portal token acquisition: a visible Chrome window in a dedicated, locked, persistent profile
// opens the exact configured APD Products page, waits up to 10 minutes while the user completes
// single sign-on at an approved identity provider (pressing "next" on an identity page whose
// identity field is already filled, never typing a credential), presses "Get Dev Token", reads
// the token from the "Authentication Token" dialog, erases it from the page, the page's storage
// and the browser cache, and validates it. The token lives in memory only. Blocking; polls every
// 400 ms; every failure is a fixed message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apd/access_key.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "selenium/browser_session.hpp"
#include "url/url.hpp"

namespace velmora::apd::portal {

// The host names of the Portal and of the approved identity providers: settings of the build.
struct PortalHosts {
  std::string portal;     // the Zedorizid Cloud host of the APD Portal
  std::string okta;       // the Okta sign-in host of the Zedorizid hub
  std::string microsoft;  // Microsoft's online login host
  static const PortalHosts& configured();
};

struct ApdPortalTokenRequest {
  std::string portal_url;
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> chromedriver_directory;
};

class ApdPortalTokenAcquirer {
 public:
  virtual ~ApdPortalTokenAcquirer() = default;
  virtual Result<access_key::ApdAccessKey> acquire_token(ApdPortalTokenRequest request) = 0;
};

// The browser acquirer. The test seam: other hosts, the driver sources and extra Chrome arguments
// (a test certificate's trust); the engine uses the defaults.
class SeleniumApdPortalTokenAcquirer final : public ApdPortalTokenAcquirer {
 public:
  SeleniumApdPortalTokenAcquirer() = default;
  SeleniumApdPortalTokenAcquirer(PortalHosts hosts, webdriver::ChromeDriverSources sources,
                                 std::vector<std::string> extra_chrome_arguments)
      : hosts_(std::move(hosts)), sources_(std::move(sources)), extra_(std::move(extra_chrome_arguments)) {}
  Result<access_key::ApdAccessKey> acquire_token(ApdPortalTokenRequest request) override;

 private:
  std::optional<PortalHosts> hosts_;
  webdriver::ChromeDriverSources sources_;
  std::vector<std::string> extra_;
};

// The normalized address of the exact APD Products page on the Portal host (https, no port,
// credentials, query or fragment, a path ending "/app/apd/products" without "//", "." or ".."),
// or none.
std::optional<std::string> normalize_explicit_portal_url(std::string_view text,
                                                         const PortalHosts& hosts = PortalHosts::configured());
bool is_allowed_sso_url(const url::Url& address, const PortalHosts& hosts = PortalHosts::configured());
// Scheme, "://", host and path.
std::string navigation_page_marker(const url::Url& address);

// The page steps in a launched session, up to the validated token.
Result<access_key::ApdAccessKey> acquire_token_in_session(selenium::BrowserSession& session,
                                                          const std::string& expected, const PortalHosts& hosts);

// The Portal's private profile: the directory Chrome keeps its data in and the held lock.
struct PortalProfile {
  std::filesystem::path path;
  platform::UniqueFd lock;
};

// ~/Library/Application Support/Velmora/apd-portal-browser-profiles/<key>, locked through
// <key>.lock; fails with the profile's fixed messages ("APD Portal profile is already in use", ...).
Result<PortalProfile> prepare_portal_profile(std::string_view normalized_portal_url,
                                             const std::filesystem::path& canonical_project_root);
// Makes the absolute path a tree of private (0700) directories, reached without links.
Status ensure_private_directory_tree(const std::filesystem::path& path);
Status validate_private_directory(int fd, const std::filesystem::path& path);
Result<platform::UniqueFd> open_profile_lock(const std::filesystem::path& canonical_root, std::string_view key);
VelmoraError portal_error(std::string_view text);

}  // namespace velmora::apd::portal
