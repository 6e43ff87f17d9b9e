#pragma once
// What token insertion needs of the local server without a browser: the pin of the browser to
// the server's exact loopback origin, the login and APD entry addresses, the identifier-to-
// selector rule, the browser choice of the configuration, and the three page scripts (login,
// commit, confirmation). Scripts read their inputs from their arguments only: no value is ever
// spliced into a script's text. Pure; any thread. Every error is a fixed Message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apd/inspection.hpp"
#include "error/result.hpp"
#include "selenium/browser_session.hpp"
#include "url/url.hpp"

namespace velmora::apd::local_server {

// http://127.0.0.1:{port}, the origin one refresh is pinned to.
class PinnedZedorizidOrigin {
 public:
  // The server URL must be http, host 127.0.0.1, the server's port explicitly, no credentials,
  // query or fragment: "selected server URL could not be parsed" / "selected server URL is not
  // an exact local server origin".
  static Result<PinnedZedorizidOrigin> from_target(std::string_view server_url, std::uint16_t port);
  // Inside the origin (a query and a fragment allowed), else "APD browser left the selected
  // local server origin".
  Status require(const url::Url& address) const;
  std::uint16_t port() const noexcept { return port_; }

 private:
  explicit PinnedZedorizidOrigin(std::uint16_t port) : port_(port) {}
  std::uint16_t port_ = 0;
};

// The server URL's path without trailing "/" and a final "/PolicyCenter.do", then "/Login.do";
// no query, no fragment.
Result<url::Url> zedorizid_login_url(std::string_view server_url);

// The server URL, then with entryPoint, location and page appended to its query (each once).
std::vector<std::string> apd_entry_candidate_urls(std::string_view server_url,
                                                  const ApdScreenAutomationTargets& targets);

// [id$="{id}"] for an identifier of ASCII letters, digits, "_" and "-"; else "APD screen selector
// id is not supported".
Result<std::string> id_suffix_selector(std::string_view id);

selenium::BrowserKind browser_kind_from_config(const std::optional<std::string>& browser_override);

VelmoraError sanitized_browser_error(std::string_view text);

// Arguments: user name, password. True when the form was filled and submitted.
extern const std::string_view kLoginScript;
// Arguments: token field selector, popup identifier, commit action. True when a control was clicked.
extern const std::string_view kCommitScript;
// Arguments: token field selector, popup identifier. True when the popup is gone or hidden.
extern const std::string_view kConfirmationScript;

}  // namespace velmora::apd::local_server
