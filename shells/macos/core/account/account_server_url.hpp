#pragma once
// The account service's address rule, shared by the account client and the origin policies: a
// server URL is accepted only as a bare origin (scheme, host and an optional port, nothing after
// them), https, or plain http to a loopback host, and comes back with its scheme and host in lower
// case, its port as written and no path. Pure functions, any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace velmora::mac {

// Why a server URL was refused; each has the sentence the user sees.
enum class AccountServerURLError { emptyServerURL, malformedServerURL, insecureServerURL };
std::string description(AccountServerURLError error);

namespace AccountServerURL {

// The normalised origin of `serverURL` (trimmed of white space and line breaks first), or why it
// is refused: `emptyServerURL` for nothing but white space; `malformedServerURL` for text that
// is not an absolute URL with a host, or that has a user, a password, a query, a fragment (an
// empty one from a trailing "?" or "#" counts), a path other than slashes, or a scheme other
// than https and http; `insecureServerURL` for http to a host that is not loopback.
std::expected<Url, AccountServerURLError> normalizedBaseURL(std::string_view serverURL);

// "localhost", "127.0.0.1" or "::1" exactly (case-sensitive; callers pass the lower-cased host),
// once every "[" and "]" is stripped from both ends.
bool isLoopbackHost(std::string_view host);

// Same scheme and host (each compared in lower case, or both absent) and the same port (both
// absent or equal: no default port is filled in).
bool hasSameOrigin(const Url& a, const Url& b);

}  // namespace AccountServerURL

}  // namespace velmora::mac
