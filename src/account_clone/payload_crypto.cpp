/*
 * Carries clone payload bytes through age encryption or decryption, Base64 and SHA-256. An
 * encryption writes into a sink, a file descriptor or a string; a decryption pulls from a source
 * over either one and hands plaintext back piece by piece. Archive reads share one loop that
 * compares the byte count with the size the archive recorded, and plain files are hashed by
 * another that compares with the size read beforehand. File outputs are created only once the key
 * has parsed, then filled inside a lambda, so that a single check after it removes the output on
 * failure.
 */
#include "account_clone/payload_crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "account_clone/archive_source.hpp"
#include "account_clone/private_files.hpp"
#include "crypto/age.hpp"
#include "digest/sha256_hasher.hpp"
#include "text/base64url.hpp"

namespace velmora::transfer {

using platform::UniqueFd;

namespace {

using Phase = AccountCloneProgressPhase;

constexpr std::string_view kEncrypting = "Encrypting clone payload";
constexpr std::string_view kDecrypting = "Decrypting clone payload";

// Adds a prefix of its own, as parse_identity does, so the caller can tell a bad recipient key
// from a bad device key.
Result<crypto::age::Recipient> parse_recipient(std::string_view text) {
  auto recipient = crypto::age::parse_recipient(text);
  if (!recipient) return VelmoraError::message("invalid recipient key: " + recipient.error().text());
  return std::move(*recipient);
}

Result<crypto::age::Identity> parse_identity(std::string_view text) {
  auto identity = crypto::age::Identity::parse(text);
  if (!identity) return VelmoraError::message("invalid device secret key: " + identity.error().text());
  return std::move(*identity);
}

VelmoraError encrypt_failure(const VelmoraError& error) {
  return VelmoraError::message("failed to encrypt payload: " + error.text());
}

VelmoraError decrypt_failure(const VelmoraError& error) {
  return VelmoraError::message("failed to decrypt payload: " + error.text());
}

// A damaged or truncated body surfaces as a read error of the stream, as any reader's would.
VelmoraError stream_failure(VelmoraError error) {
  // I/O errors keep their own kind. Other errors, such as a failed age chunk, become invalid_data
  // with the same text, so callers see one family of errors once the stream has been opened.
  if (error.is<VelmoraError::Io>()) return error;
  return IoError::custom(IoKind::invalid_data, error.text());
}

// Holds the bare descriptor number and doesn't own it, so the UniqueFd behind it must outlive the
// decryptor that reads from here.
crypto::age::Source descriptor_source(int fd) {
  return [fd](std::span<char> buffer) { return read_full(fd, buffer); };
}

// The captured view is the read position and shrinks with each call: 10 bytes read through a
// 4-byte buffer give 4, 4, 2 and then 0, which marks the end. The bytes aren't copied up front, so
// the caller's storage must stay alive while the source is in use.
crypto::age::Source bytes_source(std::string_view bytes) {
  return [bytes](std::span<char> buffer) mutable -> Result<std::size_t> {
    const std::size_t count = std::min(bytes.size(), buffer.size());
    std::copy_n(bytes.data(), count, buffer.data());
    bytes.remove_prefix(count);
    return count;
  };
}

Result<UniqueFd> rewound_reader(const SecureCloneArchiveFile& archive) { return archive.reader(); }

// The archive's bytes chunk by chunk, failing as soon as it yields more or fewer than recorded.
template <class OnChunk>
Status read_validated_archive(const SecureCloneArchiveFile& archive, const AccountCloneProgressReporter& reporter,
                              std::string_view changed, OnChunk&& on_chunk) {
  const UniqueFd reader = TRY(rewound_reader(archive));
  std::string buffer(kPayloadChunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    TRY(reporter.check_cancelled());
    const std::size_t got = TRY(read_full(reader.get(), buffer));
    if (got == 0) break;
    // Tested before the addition, because a wrapped total could come out small and pass the size
    // check below.
    if (total > std::numeric_limits<std::uint64_t>::max() - got) {
      return VelmoraError::message("clone archive size is invalid");
    }
    total += got;
    // Comes before the callback, so a chunk that crosses the recorded size is not handed on. With
    // a recorded size of 1,500,000, the chunks are 1,048,576 and 451,424 bytes; one extra byte
    // makes the second total 1,500,001 and fails here.
    if (total > archive.size()) return VelmoraError::message(std::string(changed));
    TRY(on_chunk(std::string_view(buffer.data(), got), total));
  }
  // A short archive shows only at the end, when the callback has already consumed what there was.
  // Callers must therefore drop their result when this fails.
  if (total != archive.size()) return VelmoraError::message(std::string(changed));
  return ok();
}

Result<struct stat> regular_file_status(const std::filesystem::path& path) { return safe_regular_file_metadata(path); }

// `reporter` serves the cancellation checks and is required, while `progress` may be null for a
// silent hash. The size taken from the metadata before opening is both the progress total and the
// count that the read has to match.
Result<FileDigest> hash_file(const std::filesystem::path& path, const AccountCloneProgressReporter& reporter,
                             AccountCloneProgressReporter* progress, Phase phase, std::string_view message) {
  const struct stat status = TRY(regular_file_status(path));
  const auto expected = static_cast<std::uint64_t>(status.st_size);
  if (progress != nullptr) TRY(progress->emit(phase, message, 0, expected));
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so a link put
  // there after the metadata was read is not followed.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return IoError::last();
  digest::Sha256Hasher hasher;
  std::string buffer(kPayloadChunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    TRY(reporter.check_cancelled());
    const std::size_t got = TRY(read_full(file.get(), buffer));
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), got));
    // Saturates instead of wrapping, so a huge count can't come round to the expected size.
    total = saturating_add(total, got);
    if (progress != nullptr) TRY(progress->emit(phase, message, total, expected));
  }
  TRY(reporter.check_cancelled());
  if (total != expected) return VelmoraError::message("clone payload file changed while hashing");
  return FileDigest{digest::to_hex(hasher.finish()), total};
}

}  // namespace

Result<FileDigest> encrypt_secure_file_with_progress(const SecureCloneArchiveFile& archive,
                                                     const std::filesystem::path& output, std::string_view recipient,
                                                     AccountCloneProgressReporter& reporter) {
  // Parsed before the output is created, so an invalid key leaves no file behind.
  const crypto::age::Recipient key = TRY(parse_recipient(recipient));
  // Stays outside the lambda on purpose: if creation fails because the path is already taken, the
  // function returns here and the cleanup below doesn't delete a file it did not make.
  const UniqueFd file = TRY(create_private_file(output));
  auto written = [&]() -> Result<FileDigest> {
    auto encryptor = crypto::age::Encryptor::start(
        key, [fd = file.get()](std::string_view bytes) { return write_all(fd, bytes); });
    if (!encryptor) return encrypt_failure(encryptor.error());
    TRY(archive.verify_unchanged());
    TRY(reporter.emit(Phase::encrypting, kEncrypting, 0, archive.size()));
    TRY(read_validated_archive(archive, reporter, "clone archive changed while encrypting",
                               [&](std::string_view chunk, std::uint64_t total) -> Status {
                                 TRY(encryptor->write(chunk));
                                 return reporter.emit(Phase::encrypting, kEncrypting, total, archive.size());
                               }));
    // Repeats the check made before the first read, since a change that kept the length would pass
    // the byte count alone.
    TRY(archive.verify_unchanged());
    // Writes the closing age chunk. Without it the ciphertext is truncated and can't be decrypted
    // to its end, so it has to come before the sync and the digest.
    TRY(encryptor->finish());
    TRY(sync_file_and_directory(file.get(), output));
    TRY(reporter.check_cancelled());
    return sha256_file_with_cancellation(output, reporter);
  }();
  // The removal's own result is ignored so that the caller gets the error that stopped the
  // encryption.
  if (!written) (void)remove_file_if_exists(output);
  return written;
}

Result<std::string> encrypt_bytes_with_progress(std::string_view plaintext, std::string_view recipient,
                                                AccountCloneProgressReporter* reporter) {
  const crypto::age::Recipient key = TRY(parse_recipient(recipient));
  std::string ciphertext;
  // A starting size only: age adds a header and a tag per chunk, so the ciphertext ends up longer
  // than the plaintext and the string still grows.
  ciphertext.reserve(plaintext.size());
  auto encryptor = crypto::age::Encryptor::start(key, [&ciphertext](std::string_view bytes) -> Status {
    ciphertext.append(bytes);
    return ok();
  });
  if (!encryptor) return encrypt_failure(encryptor.error());
  const auto total = static_cast<std::uint64_t>(plaintext.size());
  if (reporter != nullptr) TRY(reporter->emit(Phase::encrypting, kEncrypting, 0, total));
  // Empty plaintext skips the loop, but finish() still runs and completes the age stream.
  for (std::size_t offset = 0; offset < plaintext.size(); offset += kPayloadChunk) {
    if (reporter != nullptr) TRY(reporter->check_cancelled());
    const std::string_view chunk = plaintext.substr(offset, kPayloadChunk);
    TRY(encryptor->write(chunk));
    if (reporter != nullptr) TRY(reporter->emit(Phase::encrypting, kEncrypting, offset + chunk.size(), total));
  }
  TRY(encryptor->finish());
  if (reporter != nullptr) TRY(reporter->check_cancelled());
  return ciphertext;
}

Result<std::string> decrypt_bytes_with_progress(std::string_view ciphertext, std::string_view identity,
                                                AccountCloneProgressReporter* reporter) {
  const crypto::age::Identity key = TRY(parse_identity(identity));
  auto decryptor = crypto::age::Decryptor::open(key, bytes_source(ciphertext));
  if (!decryptor) return decrypt_failure(decryptor.error());
  const auto total = static_cast<std::uint64_t>(ciphertext.size());
  if (reporter != nullptr) TRY(reporter->emit(Phase::decrypting, kDecrypting, 0, total));
  std::string plaintext;
  std::size_t reported = 0;
  for (;;) {
    // The decryptor chooses the size of its pieces, so progress and cancellation wait until at
    // least 1 MiB of new plaintext has gathered since the last report.
    if (reporter != nullptr && plaintext.size() - reported >= kPayloadChunk) {
      TRY(reporter->check_cancelled());
      TRY(reporter->emit(Phase::decrypting, kDecrypting, std::min<std::uint64_t>(plaintext.size(), total), total));
      reported = plaintext.size();
    }
    auto chunk = decryptor->next();
    if (!chunk) return stream_failure(std::move(chunk.error()));
    // An empty optional is the regular end of the stream; damage arrives as an error above
    // instead.
    if (!*chunk) break;
    plaintext.append(**chunk);
  }
  if (reporter != nullptr) {
    // The count is plaintext but the total is the ciphertext's size, which also covers the age
    // header and tags. The last report can thus stay below the total, and the cap keeps it from
    // going over.
    TRY(reporter->emit(Phase::decrypting, kDecrypting, std::min<std::uint64_t>(plaintext.size(), total), total));
    TRY(reporter->check_cancelled());
  }
  return plaintext;
}

Result<FileDigest> decrypt_file_with_progress(const std::filesystem::path& ciphertext,
                                              const std::filesystem::path& output, std::string_view identity,
                                              AccountCloneProgressReporter& reporter) {
  const struct stat status = TRY(regular_file_status(ciphertext));
  const auto total = static_cast<std::uint64_t>(status.st_size);
  const crypto::age::Identity key = TRY(parse_identity(identity));
  const UniqueFd input(::open(ciphertext.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!input) return IoError::last();
  // Opened before the output is created, so a key that doesn't match or a damaged header fails
  // without leaving a file.
  auto decryptor = crypto::age::Decryptor::open(key, descriptor_source(input.get()));
  if (!decryptor) return decrypt_failure(decryptor.error());
  const UniqueFd file = TRY(create_private_file(output));
  auto written = [&]() -> Result<FileDigest> {
    TRY(reporter.emit(Phase::decrypting, kDecrypting, 0, total));
    digest::Sha256Hasher hasher;
    std::uint64_t produced = 0;
    std::uint64_t since_check = 0;
    TRY(reporter.check_cancelled());
    for (;;) {
      auto chunk = decryptor->next();
      if (!chunk) return stream_failure(std::move(chunk.error()));
      if (!*chunk) break;
      // Plaintext reaches the disk before the rest of the stream has been read, so damage near the
      // end is found with earlier pieces already written. That is why a failure must remove the
      // whole output.
      TRY(write_all(file.get(), **chunk));
      hasher.update(**chunk);
      produced = saturating_add(produced, (*chunk)->size());
      since_check += (*chunk)->size();
      if (since_check >= kPayloadChunk) {
        since_check = 0;
        TRY(reporter.emit(Phase::decrypting, kDecrypting, std::min(produced, total), total));
        TRY(reporter.check_cancelled());
      }
    }
    TRY(reporter.emit(Phase::decrypting, kDecrypting, std::min(produced, total), total));
    TRY(sync_file_and_directory(file.get(), output));
    TRY(reporter.check_cancelled());
    return FileDigest{digest::to_hex(hasher.finish()), produced};
  }();
  if (!written) (void)remove_file_if_exists(output);
  return written;
}

Result<std::string> encode_base64_with_progress(std::string_view bytes, AccountCloneProgressReporter& reporter) {
  constexpr std::string_view kMessage = "Encoding encrypted clone payload";
  std::string text;
  // Exact when a partial group remains, as 5 bytes give 1 * 4 + 4 = 8 characters, and 4 too many
  // when none does.
  text.reserve(bytes.size() / 3 * 4 + 4);
  const auto total = static_cast<std::uint64_t>(bytes.size());
  TRY(reporter.emit(Phase::verifying, kMessage, 0, total));
  // The step of 1,048,575 is a multiple of 3, so each full chunk becomes 1,398,100 characters
  // without padding and the joined pieces equal one encoding of the whole. A step not divisible by
  // 3 would put padding in the middle.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kBase64EncodeChunk) {
    TRY(reporter.check_cancelled());
    const std::string_view chunk = bytes.substr(offset, kBase64EncodeChunk);
    text += text::base64_encode(chunk);
    TRY(reporter.emit(Phase::verifying, kMessage, offset + chunk.size(), total));
  }
  return text;
}

Result<std::string> decode_base64_with_progress(std::string_view text, AccountCloneProgressReporter& reporter) {
  constexpr std::string_view kMessage = "Decoding encrypted clone payload";
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  const auto total = static_cast<std::uint64_t>(text.size());
  TRY(reporter.emit(Phase::verifying, kMessage, 0, total));
  // The step of 1,048,576 is a multiple of 4, so no quartet is split; a full chunk without padding
  // decodes to 786,432 bytes.
  for (std::size_t offset = 0; offset < text.size(); offset += kPayloadChunk) {
    TRY(reporter.check_cancelled());
    const std::string_view chunk = text.substr(offset, kPayloadChunk);
    // A chunk before the last is whole quartets, so its padding (if any) would be refused here.
    if (offset + chunk.size() < text.size() && chunk.find('=') != std::string_view::npos) {
      return VelmoraError::message("invalid clone ciphertext");
    }
    auto decoded = text::base64_decode(chunk);
    if (!decoded) return VelmoraError::message("invalid clone ciphertext");
    bytes += *decoded;
    TRY(reporter.emit(Phase::verifying, kMessage, offset + chunk.size(), total));
  }
  return bytes;
}

Result<FileDigest> sha256_file_with_progress(const std::filesystem::path& path, AccountCloneProgressPhase phase,
                                             std::string_view message, AccountCloneProgressReporter& reporter) {
  return hash_file(path, reporter, &reporter, phase, message);
}

Result<FileDigest> sha256_file_with_cancellation(const std::filesystem::path& path,
                                                 const AccountCloneProgressReporter& reporter) {
  // The phase and the empty message are placeholders, because a null progress pointer means
  // nothing is emitted.
  return hash_file(path, reporter, nullptr, Phase::verifying, {});
}

Result<FileDigest> sha256_secure_clone_archive_file_with_cancellation(const SecureCloneArchiveFile& archive,
                                                                      const AccountCloneProgressReporter& reporter) {
  TRY(archive.verify_unchanged());
  digest::Sha256Hasher hasher;
  TRY(read_validated_archive(archive, reporter, "clone archive changed while hashing",
                             [&](std::string_view chunk, std::uint64_t) -> Status {
                               hasher.update(chunk);
                               return ok();
                             }));
  TRY(reporter.check_cancelled());
  TRY(archive.verify_unchanged());
  // The recorded size can stand for the count here, as the read has just proved the two equal.
  return FileDigest{digest::to_hex(hasher.finish()), archive.size()};
}

}  // namespace velmora::transfer
