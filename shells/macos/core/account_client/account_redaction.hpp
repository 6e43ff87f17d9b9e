#pragma once
// Text from the account service, or built from one of its errors, made safe to show, log or
// report: the caller's secrets removed (longest first), bearer tokens, passwords, codes, nonces,
// signatures, keys and connection strings removed by fixed patterns, passkey payloads scrubbed,
// URLs, JDBC strings and local paths replaced, and the whole cut to 240 characters and "...".
// Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac::AccountRedaction {

// Secrets shorter than four characters are kept (they would match too much ordinary text).
std::string redactedMessage(std::string_view text, const std::vector<std::string>& secrets);
// The support request's form: even one-character secrets go.
std::string redactedSupportMessage(std::string_view text, const std::vector<std::string>& secrets);
std::string redactedMessage(std::string_view text, const std::vector<std::string>& secrets,
                            std::size_t minimumSecretLength);

}  // namespace velmora::mac::AccountRedaction
