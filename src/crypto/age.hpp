#pragma once
// The age file format, version 1 (age-encryption.org/v1), with X25519 recipients: binary files
// only (no ASCII armour), one recipient stanza written, any number read.
//
// A file is the header ("age-encryption.org/v1", one stanza per recipient, "---" and the
// header's HMAC), a 16-byte nonce, then the payload in chunks of 64 KiB of plaintext sealed with
// ChaCha20-Poly1305 under a key derived from that nonce; the last chunk carries a final flag,
// may be shorter and is empty only when the whole plaintext is.
//
// Reading is strict: canonical unpadded Base64 everywhere, a header of at most 64 KiB, an X25519
// stanza with exactly one argument of 32 bytes and a body of exactly 32 bytes (anything else is
// a malformed file, not a stanza for someone else), a passphrase stanza refused, and plaintext
// released only chunk by chunk after each chunk's tag verified. Failures are message errors with
// short fixed reasons; the source's and the sink's own errors pass through unchanged.
//
// Keys: a recipient is "age1" and Bech32 of the 32-byte X25519 public key, written in lower
// case (an upper-case text parses too: callers that need the canonical form compare it with
// `Recipient::text`); an identity is "AGE-SECRET-KEY-1" and Bech32 of the 32-byte private key, in
// upper case, and is wiped when it goes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "crypto/secret.hpp"
#include "error/result.hpp"

namespace velmora::crypto::age {

inline constexpr std::size_t kChunkSize = 64 * 1024;
inline constexpr std::size_t kMaxHeaderSize = 64 * 1024;

struct Recipient {
  Bytes32 public_key{};
  std::string text() const;
};

// Fails with "invalid recipient: " and the fault (the Bech32 reader's, "unexpected type" for
// another prefix, "invalid length" for a key of the wrong size).
Result<Recipient> parse_recipient(std::string_view text);

class Identity {
 public:
  // A new identity from 32 bytes of the operating system's random source.
  static Result<Identity> generate();
  // Fails with "invalid identity: " and the fault, as parse_recipient.
  static Result<Identity> parse(std::string_view text);

  SecretString text() const;
  Recipient recipient() const;
  std::string_view private_key() const noexcept { return private_key_.view(); }

 private:
  explicit Identity(SecretString private_key) : private_key_(std::move(private_key)) {}
  SecretString private_key_;
};

// Reads up to `buffer.size()` bytes, 0 at the end of the input.
using Source = std::function<Result<std::size_t>(std::span<char> buffer)>;
// Takes the next bytes of the output.
using Sink = std::function<Status(std::string_view bytes)>;

// Streams plaintext out as an age file. The header and nonce go to the sink at start; a chunk is
// sealed once the next byte proves it is not the last, so the sink lags the input by up to one
// chunk. Movable; one thread at a time.
class Encryptor {
 public:
  static Result<Encryptor> start(const Recipient& recipient, Sink sink);
  Status write(std::string_view plaintext);
  // Seals the last chunk. Nothing may be written after it.
  Status finish();

 private:
  Encryptor(ChaCha20Poly1305 aead, Sink sink) : aead_(std::move(aead)), sink_(std::move(sink)) {}
  Status seal_buffered(bool final_chunk);

  ChaCha20Poly1305 aead_;
  Sink sink_;
  std::string plaintext_;
  std::string sealed_;
  std::uint64_t counter_ = 0;
  bool finished_ = false;
};

// Reads an age file chunk by chunk. `open` reads and authenticates the header; `next` gives each
// authenticated plaintext chunk (a view into the decryptor, valid until the next call) and
// nothing once the final chunk has been given and the input has been proved to end there.
class Decryptor {
 public:
  static Result<Decryptor> open(const Identity& identity, Source source);
  Result<std::optional<std::string_view>> next();

 private:
  Decryptor(Source source) : source_(std::move(source)) {}
  Result<std::size_t> buffered_at_least(std::size_t wanted);
  Result<std::string_view> read_header_line();
  Status read_header(const Identity& identity);

  Source source_;
  std::string input_;
  std::size_t consumed_ = 0;
  bool input_ended_ = false;
  std::optional<ChaCha20Poly1305> aead_;
  std::string plaintext_;
  std::uint64_t counter_ = 0;
  bool finished_ = false;
};

// Whole texts in memory.
Result<std::string> encrypt(const Recipient& recipient, std::string_view plaintext);
Result<std::string> decrypt(const Identity& identity, std::string_view ciphertext);

}  // namespace velmora::crypto::age
