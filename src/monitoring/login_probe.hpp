#pragma once
// The Zedorizid login readiness probe: a server counts as login ready only after it signed in
// through its own login page and showed a concrete, visible Zedorizid screen.
//
// One probe run: POST the login form ("loginName", "loginPassword") to the Login.do beside the
// product page, judge the final response, and if that shows no loaded screen GET the product
// page with the same private cookie store and judge that. Redirects are followed one hop at a
// time, only to the product URL's origin with no credentials in the target, at most ten
// requests per chain; a redirect that is not followed is the final response. One time-out
// (at least 500 ms) bounds the whole run, both chains and all bodies; a body over 4 MiB fails the
// run. Credentials never reach a URL or a message. The probe takes no lock and writes nothing;
// callers serialise probes of one project and Application and do any retrying.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

inline constexpr std::string_view kFallbackLoginName = "su";
inline constexpr std::string_view kFallbackLoginPassword = "qj";
inline constexpr std::chrono::milliseconds kMinimumLoginProbeTimeout{500};
inline constexpr std::size_t kLoginProbeBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kLoginProbeRequestsPerChain = 10;

struct LoginProbeCredentials {
  std::string user_name;
  std::string password;
};

// ZEDORIZID_SERVER_LOGIN_USER when set, valid UTF-8 and not blank (used unchanged), else "su";
// ZEDORIZID_SERVER_LOGIN_PASSWORD when set, valid UTF-8 and not empty, else "qj".
LoginProbeCredentials login_probe_credentials();

// An absolute URL taken apart. `port` is the written port or the scheme's default; `text` is the
// whole URL in normal form.
struct ProbeUrl {
  std::string text;
  std::string scheme;
  std::optional<std::string> host;
  std::uint16_t port = 0;
  std::string path;
  std::optional<std::string> query;
  bool has_user = false;
  bool has_password = false;

  bool operator==(const ProbeUrl&) const = default;
};

// Parses an absolute URL; fails with the parser's own text.
Result<ProbeUrl> parse_probe_url(std::string_view text);
// Resolves a redirect target (absolute or relative) against `base`.
Result<ProbeUrl> resolve_probe_url(const ProbeUrl& base, std::string_view reference);

// The product URL: the UI URL without query and fragment. Fails with "failed to parse local
// Zedorizid UI URL: {}" or "local Zedorizid UI URL must not contain credentials".
Result<ProbeUrl> credential_free_url(std::string_view ui_url);

// The Login.do in the product page's directory (/pc/PolicyCenter.do -> /pc/Login.do; /pc, /pc/
// and / -> /Login.do), without query. Same failures.
Result<ProbeUrl> zedorizid_login_url(std::string_view ui_url);

// No user or password, same scheme, host and effective port, and no query key (form-decoded,
// ASCII lower-cased) named username, password, loginpassword or loginname.
bool url_has_same_origin_and_no_credentials(const ProbeUrl& candidate, const ProbeUrl& reference);

// Same origin without credentials, the product path (trailing "/" ignored), and no "login.do"
// in the path in any letter case.
bool final_url_is_credential_free_product_url(const ProbeUrl& final_url, const ProbeUrl& product_url);

// The final response of one request chain.
struct LoginProbeResponse {
  long status = 0;
  ProbeUrl final_url;
  std::string body;  // raw bytes
  bool body_failed = false;
};

// 2xx, the credential-free product URL, and a body showing a loaded screen (invalid UTF-8
// replaced; a failed body reads as empty).
bool response_indicates_loaded_zedorizid_screen(const LoginProbeResponse& response, const ProbeUrl& product_url);

// No login page markers, and a visible element with the class token "gw-screenwidget" outside
// script and style elements.
bool zedorizid_body_indicates_loaded_screen(std::string_view body);

// One probe run: true for a loaded screen, false when the server answered without one, an error
// when no complete exchange happened (URL, client, connection, time-out, redirect, body, stop).
// Blocks the calling thread for at most max(timeout, 500 ms); a stop request ends it early.
Result<bool> probe_zedorizid_login_once(std::string_view ui_url, const LoginProbeCredentials& credentials,
                                        std::chrono::milliseconds timeout,
                                        const rt::Interrupt& interrupt = rt::Interrupt::none());

// Nothing for a loaded screen; otherwise the failure text ("the login probe did not return a
// concrete authenticated Zedorizid Screen", or "the login readiness probe failed or timed out
// before confirmation: {}" with the error made safe).
std::optional<std::string> login_probe_decision(const Result<bool>& result);

}  // namespace velmora::monitoring
