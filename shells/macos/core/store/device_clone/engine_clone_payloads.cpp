#include "store/device_clone/engine_clone_payloads.hpp"

#include <cctype>

#include "error/result.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using decoding::Keyed;

Decoded<EnginePreparedClonePayload> EnginePreparedClonePayload::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "EnginePreparedClonePayload"));
  EnginePreparedClonePayload out;
  out.payloadVersion = TRY(keyed.required("payload_version", decoding::string));
  out.ciphertextFilePath = TRY(keyed.optional("ciphertext_file_path", decoding::string));
  out.ciphertextSHA256 = TRY(keyed.required("ciphertext_sha256", decoding::string));
  out.plaintextSHA256 = TRY(keyed.required("plaintext_sha256", decoding::string));
  out.manifest = TRY(keyed.required("manifest", AccountDeviceCloneTransferManifest::decode));
  out.manifestSignature = TRY(keyed.required("manifest_signature", decoding::string));
  out.sourceTransferFingerprint = TRY(keyed.required("source_transfer_fingerprint", decoding::string));
  out.targetTransferFingerprint = TRY(keyed.required("target_transfer_fingerprint", decoding::string));
  out.sizeBytes = TRY(keyed.required("size_bytes", decoding::integer<std::uint64_t>));
  out.chunkSizeBytes = TRY(keyed.optional("chunk_size_bytes", decoding::integer<std::uint64_t>));
  out.databaseTransferStatus = TRY(keyed.optional("database_transfer_status", decoding::string));
  out.databaseTransferMessage = TRY(keyed.optional("database_transfer_message", decoding::string));
  return out;
}

Decoded<EngineAppliedClonePayload> EngineAppliedClonePayload::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "EngineAppliedClonePayload"));
  EngineAppliedClonePayload out;
  out.deployedPath = TRY(keyed.optional("deployed_path", decoding::string));
  out.plaintextSHA256 = TRY(keyed.optional("plaintext_sha256", decoding::string));
  out.databaseTransferStatus = TRY(keyed.optional("database_transfer_status", decoding::string));
  out.databaseTransferMessage = TRY(keyed.optional("database_transfer_message", decoding::string));
  return out;
}

std::optional<std::string> sanitizedDatabaseTransferMessage(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  std::string collapsed;
  bool space = false;
  for (const char c : *message) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  if (collapsed.empty()) return std::nullopt;
  const std::string lowered = text::ascii_lower(collapsed);
  static const char* const kScreened[] = {"path",     "root",          "pid",    "command",   "cmd",
                                          "shell",    "script",        "port",   "url",       "token",
                                          "authorization", "password", "secret", "credential", "connection",
                                          "jdbc",     "database_password", "private_key", "chat_id", "://",
                                          "\\",       "/"};
  for (const char* fragment : kScreened)
    if (lowered.find(fragment) != std::string::npos) return "Not available";
  return unicode::characterPrefix(collapsed, 180);
}

}  // namespace velmora::mac
