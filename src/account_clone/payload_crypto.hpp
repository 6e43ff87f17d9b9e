#pragma once
// The steps that touch every byte of a clone payload: age encryption to one X25519 recipient of
// an archive file or of bytes, decryption of a ciphertext file or of bytes, the Base64 of the
// inline ciphertext, and SHA-256 of files. Each works in 1 MiB chunks, reports byte progress and
// checks for cancellation before each chunk (so a cancel takes effect within one chunk), and
// returns no partial output: a byte variant drops what it built, a file variant removes its file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "account_clone/archive_file.hpp"
#include "account_clone/progress.hpp"
#include "error/result.hpp"

namespace velmora::transfer {

inline constexpr std::size_t kPayloadChunk = 1'048'576;
inline constexpr std::size_t kBase64EncodeChunk = 1'048'575;

struct FileDigest {
  std::string sha256;  // 64 lower-case hex
  std::uint64_t size = 0;
  bool operator==(const FileDigest&) const = default;
};

// The ciphertext goes to `output`, created exclusively with mode 0600 and synced with its
// directory; its digest is taken by reading the synced file back.
Result<FileDigest> encrypt_secure_file_with_progress(const SecureCloneArchiveFile& archive,
                                                     const std::filesystem::path& output, std::string_view recipient,
                                                     AccountCloneProgressReporter& reporter);
// Without a reporter: no progress lines and no cancellation checks.
Result<std::string> encrypt_bytes_with_progress(std::string_view plaintext, std::string_view recipient,
                                                AccountCloneProgressReporter* reporter);
Result<std::string> decrypt_bytes_with_progress(std::string_view ciphertext, std::string_view identity,
                                                AccountCloneProgressReporter* reporter);
// The plaintext's digest is taken while it is written.
Result<FileDigest> decrypt_file_with_progress(const std::filesystem::path& ciphertext,
                                              const std::filesystem::path& output, std::string_view identity,
                                              AccountCloneProgressReporter& reporter);
Result<std::string> encode_base64_with_progress(std::string_view bytes, AccountCloneProgressReporter& reporter);
// Canonical padded standard Base64 only; else "invalid clone ciphertext".
Result<std::string> decode_base64_with_progress(std::string_view text, AccountCloneProgressReporter& reporter);
Result<FileDigest> sha256_file_with_progress(const std::filesystem::path& path, AccountCloneProgressPhase phase,
                                             std::string_view message, AccountCloneProgressReporter& reporter);
Result<FileDigest> sha256_file_with_cancellation(const std::filesystem::path& path,
                                                 const AccountCloneProgressReporter& reporter);
Result<FileDigest> sha256_secure_clone_archive_file_with_cancellation(const SecureCloneArchiveFile& archive,
                                                                      const AccountCloneProgressReporter& reporter);

inline Result<std::string> encrypt_bytes(std::string_view plaintext, std::string_view recipient) {
  return encrypt_bytes_with_progress(plaintext, recipient, nullptr);
}
inline Result<std::string> decrypt_bytes(std::string_view ciphertext, std::string_view identity) {
  return decrypt_bytes_with_progress(ciphertext, identity, nullptr);
}

}  // namespace velmora::transfer
