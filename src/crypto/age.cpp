/*
 * Encrypts to one X25519 recipient and decrypts with one identity, as streams or as whole strings.
 * A random file key ties the parts together: it is wrapped for the recipient in a header stanza,
 * keys the header's MAC, and with the payload nonce yields the key that seals the chunks.
 * Encryptor::start emits header and nonce, write seals full chunks, and finish must follow to seal
 * the last one. Decryptor::open finds the stanza its identity can unwrap and checks the MAC before
 * next releases any chunk. Both sides count chunks from zero, and the count and final flag form
 * each chunk's nonce.
 */
#include "crypto/age.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "crypto/bech32.hpp"
#include "text/base64url.hpp"

namespace velmora::crypto::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kArmorLine = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kPayloadNonceSize = 16;
constexpr std::size_t kSealedChunkSize = kChunkSize + kAeadTagSize;
constexpr std::size_t kBodyColumns = 64;

VelmoraError failure(std::string_view reason) { return VelmoraError::message(std::string(reason)); }

std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The chunk nonce: an 11-byte big-endian counter and the final flag.
std::array<unsigned char, kAeadNonceSize> chunk_nonce(std::uint64_t counter, bool final_chunk) {
  std::array<unsigned char, kAeadNonceSize> nonce{};
  // Byte 10 gets the counter's lowest byte and bytes 0 to 2 stay zero, so counter 258 puts 2 in
  // nonce[10] and 1 in nonce[9].
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
  nonce[11] = final_chunk ? 1 : 0;
  return nonce;
}

// The salt is the ephemeral public key followed by the recipient's, which binds the wrapping key
// to both. Encryptor::start and Decryptor::read_header must join them in this same order or the
// stanza does not open.
SecretString wrap_key(std::string_view shared, std::string_view share, const Bytes32& recipient) {
  std::string salt(share);
  salt += as_text(recipient);
  return hkdf_sha256(shared, salt, kX25519Label, kKeySize);
}

// The MAC key comes from the file key, so a reader can check the header only after unwrapping a
// stanza. `header` runs through the "---" of the last line, without the space and the MAC after
// it.
std::array<unsigned char, 32> header_mac(std::string_view file_key, std::string_view header) {
  const SecretString key = hkdf_sha256(file_key, "", "header", kKeySize);
  return hmac_sha256(key.view(), header);
}

// A key text's 32 bytes under the expected prefix.
Result<SecretString> decode_key(std::string_view text, std::string_view hrp, std::string_view what) {
  auto decoded = bech32::decode(text);
  if (!decoded) return VelmoraError::message("invalid " + std::string(what) + ": " + decoded.error().text());
  if (decoded->hrp != hrp) {
    // The groups hold the key's bits, possibly a private key's, so they are wiped on each path
    // from here on.
    wipe(decoded->groups.data(), decoded->groups.size());
    return VelmoraError::message("invalid " + std::string(what) + ": unexpected type");
  }
  auto bytes = bech32::from_groups(decoded->groups);
  wipe(decoded->groups.data(), decoded->groups.size());
  if (!bytes || bytes->size() != kKeySize) {
    if (bytes) wipe(*bytes);
    return VelmoraError::message("invalid " + std::string(what) + ": invalid length");
  }
  return SecretString(std::move(*bytes));
}

// Rejecting an empty argument also catches doubled and trailing spaces, since read_header splits
// at each single space: "-> X25519 " gives an empty second argument.
bool is_stanza_argument(std::string_view argument) {
  return !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) { return c >= 33 && c <= 126; });
}

// The fields are copies, because reading further header lines can move the buffer that the lines
// are views into.
struct Stanza {
  std::vector<std::string> arguments;  // the type first
  std::string body;
};

}  // namespace

std::string Recipient::text() const {
  // Bech32 of 32 bytes under "age" stays far below the length bound.
  return *bech32::encode(kRecipientHrp, bech32::to_groups(public_key));
}

Result<Recipient> parse_recipient(std::string_view text) {
  const SecretString bytes = TRY(decode_key(text, kRecipientHrp, "recipient"));
  Recipient recipient;
  std::copy_n(bytes.bytes(), kKeySize, recipient.public_key.begin());
  return recipient;
}

Result<Identity> Identity::generate() { return Identity(TRY(random_secret(kKeySize))); }

Result<Identity> Identity::parse(std::string_view text) {
  return Identity(TRY(decode_key(text, kIdentityHrp, "identity")));
}

SecretString Identity::text() const {
  std::vector<std::uint8_t> groups =
      bech32::to_groups(std::span(private_key_.bytes(), private_key_.size()));
  // 15 prefix characters, the separator, 52 groups and 6 checksum characters make 74, under the
  // bound of 90, so the optional holds a value.
  std::string encoded = *bech32::encode(kIdentityHrp, groups);
  wipe(groups.data(), groups.size());
  // Upper-casing after encoding keeps the checksum valid, because decode lowers the text before
  // checking it.
  for (char& c : encoded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return SecretString(std::move(encoded));
}

Recipient Identity::recipient() const { return Recipient{x25519_public_key(private_key_.view())}; }

Result<Encryptor> Encryptor::start(const Recipient& recipient, Sink sink) {
  const SecretString file_key = TRY(random_secret(kFileKeySize));
  // A new ephemeral key gives each file its own wrapping key, which is why the fixed all-zero
  // nonce below is used only once per key.
  const SecretString ephemeral = TRY(random_secret(kKeySize));
  const Bytes32 share = x25519_public_key(ephemeral.view());
  const SecretString shared = TRY(x25519(ephemeral.view(), as_text(recipient.public_key)));
  const SecretString wrapping = wrap_key(shared.view(), as_text(share), recipient.public_key);
  ChaCha20Poly1305 stanza_aead(wrapping.view());
  std::string body;
  stanza_aead.seal(chunk_nonce(0, false) /* all zero */, file_key.view(), body);

  std::string header(kVersionLine);
  header += "\n-> X25519 ";
  header += text::base64_unpadded_encode(share);
  header += '\n';
  header += text::base64_unpadded_encode(body);  // 43 characters: one short line
  header += "\n---";
  // The MAC is taken while the header still ends in "---"; the space, the MAC and the newline are
  // added after it.
  const auto mac = header_mac(file_key.view(), header);
  header += ' ';
  header += text::base64_unpadded_encode(mac);
  header += '\n';

  const SecretString nonce = TRY(random_secret(kPayloadNonceSize));
  header += nonce.view();
  const SecretString payload_key = hkdf_sha256(file_key.view(), nonce.view(), "payload", kKeySize);
  TRY(sink(header));
  Encryptor encryptor(ChaCha20Poly1305(payload_key.view()), std::move(sink));
  encryptor.plaintext_.reserve(kChunkSize);
  encryptor.sealed_.reserve(kSealedChunkSize);
  return encryptor;
}

Status Encryptor::seal_buffered(bool final_chunk) {
  sealed_.clear();
  aead_.seal(chunk_nonce(counter_, final_chunk), plaintext_, sealed_);
  // The counter moves on before the sink runs, so a failing sink cannot lead to a second chunk
  // under the same nonce.
  ++counter_;
  plaintext_.clear();
  return sink_(sealed_);
}

Status Encryptor::write(std::string_view plaintext) {
  if (finished_) return failure("age encryption already finished");
  // Writing 65,537 bytes at once fills the buffer, seals it as chunk 0 and keeps 1 byte. Writing
  // exactly 65,536 seals nothing yet.
  while (!plaintext.empty()) {
    // A full buffer is sealed only now that more plaintext proves it is not the last chunk.
    if (plaintext_.size() == kChunkSize) TRY(seal_buffered(false));
    const std::size_t take = std::min(kChunkSize - plaintext_.size(), plaintext.size());
    plaintext_.append(plaintext.substr(0, take));
    plaintext.remove_prefix(take);
  }
  return ok();
}

Status Encryptor::finish() {
  if (finished_) return failure("age encryption already finished");
  // Set before sealing, so no write or second finish can follow even when the sink fails.
  finished_ = true;
  // A full buffer is sealed as the final chunk here, with no empty one after it. If no byte was
  // ever written, the only chunk is a bare tag.
  return seal_buffered(true);
}

// Returns how many unread bytes are buffered, capped at `wanted`; fewer than `wanted` means the
// input has ended.
Result<std::size_t> Decryptor::buffered_at_least(std::size_t wanted) {
  // Used bytes are dropped only when they fill half the buffer or the rest is too short, so the
  // tail is not moved on each call. Dropping them invalidates views into input_ and offsets
  // counted from its start.
  if (consumed_ > 0 && (consumed_ >= input_.size() / 2 || input_.size() - consumed_ < wanted)) {
    input_.erase(0, consumed_);
    consumed_ = 0;
  }
  while (!input_ended_ && input_.size() - consumed_ < wanted) {
    const std::size_t start = input_.size();
    const std::size_t room = std::max<std::size_t>(wanted - (start - consumed_), 64 * 1024);
    input_.resize(start + room);
    auto got = source_(std::span(input_.data() + start, room));
    if (!got) {
      input_.resize(start);
      return std::unexpected(std::move(got.error()));
    }
    // Cuts the buffer back to what was read; the min keeps a source that reports more than its
    // room from leaving unread bytes in play. A short read is not the end, only 0 is.
    input_.resize(start + std::min(*got, room));
    if (*got == 0) input_ended_ = true;
  }
  return std::min(wanted, input_.size() - consumed_);
}

// Returns the line without its newline, as a view into input_ that holds only until the next read,
// which can reallocate the buffer.
Result<std::string_view> Decryptor::read_header_line() {
  for (std::size_t scanned = 0;;) {
    const std::size_t available = input_.size() - consumed_;
    const auto at = std::string_view(input_).substr(consumed_ + scanned).find('\n');
    if (at != std::string_view::npos) {
      const std::string_view line = std::string_view(input_).substr(consumed_, scanned + at);
      consumed_ += scanned + at + 1;
      return line;
    }
    scanned = available;
    // The buffer still starts at the file's first byte, so this sum counts all the header input
    // read so far, not just the current line.
    if (consumed_ + available > kMaxHeaderSize) return failure("header is too long");
    if (input_ended_) return failure("header is truncated");
    // Lines are read in place: compaction must not move the header being collected, so the
    // buffer only grows until the header is done.
    const std::size_t start = input_.size();
    input_.resize(start + 4096);
    auto got = source_(std::span(input_.data() + start, 4096));
    if (!got) {
      input_.resize(start);
      return std::unexpected(std::move(got.error()));
    }
    input_.resize(start + std::min<std::size_t>(*got, 4096));
    if (*got == 0) input_ended_ = true;
  }
}

Status Decryptor::read_header(const Identity& identity) {
  const std::string_view version = TRY(read_header_line());
  if (version == kArmorLine) return failure("armored age files are not supported");
  if (version != kVersionLine) return failure("not an age v1 file");

  std::vector<Stanza> stanzas;
  std::string mac_text;
  std::size_t header_end = 0;
  for (;;) {
    const std::size_t line_start = consumed_;
    const std::string_view line = TRY(read_header_line());
    if (line.starts_with("--- ")) {
      header_end = line_start + 3;
      mac_text = line.substr(4);
      break;
    }
    if (!line.starts_with("-> ")) return failure("malformed header");
    Stanza stanza;
    std::string_view rest = line.substr(3);
    for (;;) {
      const auto space = rest.find(' ');
      const std::string_view argument = rest.substr(0, space);
      if (!is_stanza_argument(argument)) return failure("malformed stanza");
      stanza.arguments.emplace_back(argument);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    std::string encoded;
    // Lines of 64 characters continue the body and a shorter one ends it. A body that fills its
    // last line therefore needs an empty line after it: 48 bytes are 64 characters, then an empty
    // line.
    for (;;) {
      const std::string_view body_line = TRY(read_header_line());
      if (body_line.size() > kBodyColumns) return failure("malformed stanza body");
      encoded += body_line;
      if (body_line.size() < kBodyColumns) break;
    }
    auto body = text::base64_unpadded_decode(encoded);
    if (!body) return failure("malformed stanza body");
    stanza.body = std::move(*body);
    stanzas.push_back(std::move(stanza));
  }
  if (stanzas.empty()) return failure("malformed header");

  for (const Stanza& stanza : stanzas) {
    if (stanza.arguments[0] == "scrypt") {
      if (stanzas.size() != 1) return failure("an scrypt stanza must be the only one");
      return failure("passphrase-encrypted files are not supported");
    }
  }
  // The stanza does not carry the recipient's public key, so it is recomputed here for the salt in
  // wrap_key.
  const Bytes32 own = x25519_public_key(identity.private_key());
  std::optional<SecretString> file_key;
  for (const Stanza& stanza : stanzas) {
    if (stanza.arguments[0] != "X25519") continue;
    if (stanza.arguments.size() != 2) return failure("malformed X25519 stanza");
    const auto share = text::base64_unpadded_decode(stanza.arguments[1]);
    // The body length is checked before any key is tried: a body of another size must never be
    // taken for a stanza of someone else's.
    if (!share || share->size() != kKeySize || stanza.body.size() != kFileKeySize + kAeadTagSize) {
      return failure("malformed X25519 stanza");
    }
    auto shared = x25519(identity.private_key(), *share);
    if (!shared) return failure("malformed X25519 stanza");
    const SecretString wrapping = wrap_key(shared->view(), *share, own);
    ChaCha20Poly1305 stanza_aead(wrapping.view());
    std::string unwrapped;
    // A tag that does not verify means the stanza is for another recipient, so the search goes on;
    // the first one that opens ends it.
    if (stanza_aead.open(chunk_nonce(0, false), stanza.body, unwrapped)) {
      file_key.emplace(std::move(unwrapped));
      break;
    }
  }
  if (!file_key) return failure("no identity matched any of the recipients");

  const auto mac = text::base64_unpadded_decode(mac_text);
  // Must run before buffered_at_least below, which may erase the header bytes from the buffer.
  const auto expected = header_mac(file_key->view(), std::string_view(input_).substr(0, header_end));
  if (!mac || !constant_time_equal(*mac, as_text(expected))) return failure("header MAC mismatch");

  if (TRY(buffered_at_least(kPayloadNonceSize)) < kPayloadNonceSize) return failure("encrypted file is truncated");
  const std::string_view nonce = std::string_view(input_).substr(consumed_, kPayloadNonceSize);
  const SecretString payload_key = hkdf_sha256(file_key->view(), nonce, "payload", kKeySize);
  consumed_ += kPayloadNonceSize;
  aead_.emplace(payload_key.view());
  return ok();
}

Result<Decryptor> Decryptor::open(const Identity& identity, Source source) {
  Decryptor decryptor(std::move(source));
  TRY(decryptor.read_header(identity));
  decryptor.plaintext_.reserve(kChunkSize);
  return decryptor;
}

Result<std::optional<std::string_view>> Decryptor::next() {
  if (finished_) return std::optional<std::string_view>();
  // One byte past a full chunk tells whether it is the last.
  const std::size_t available = TRY(buffered_at_least(kSealedChunkSize + 1));
  if (available == 0) return failure("encrypted file is truncated");
  // `available` is capped at 65,553, so 65,552 or fewer means the input ends with this chunk.
  const bool short_chunk = available <= kSealedChunkSize;
  const std::string_view sealed = std::string_view(input_).substr(consumed_, std::min(available, kSealedChunkSize));
  if (sealed.size() < kAeadTagSize) return failure("encrypted file is truncated");
  plaintext_.clear();
  // At the end of the input the final flag is tried first, otherwise the plain nonce. The second
  // attempt only tells faults apart: a full chunk that opens as final with bytes behind it means
  // trailing data, and a last chunk that opens as not final means a cut file.
  bool final_chunk = short_chunk;
  bool opened = aead_->open(chunk_nonce(counter_, final_chunk), sealed, plaintext_);
  if (!opened && !short_chunk) {
    final_chunk = true;
    opened = aead_->open(chunk_nonce(counter_, true), sealed, plaintext_);
  }
  if (!opened && short_chunk && aead_->open(chunk_nonce(counter_, false), sealed, plaintext_)) {
    // A whole chunk that is not the last, then the end: the file was cut at a chunk boundary.
    plaintext_.clear();
    return failure("encrypted file is truncated");
  }
  if (!opened) return failure("failed to decrypt and authenticate payload chunk");
  // Only an empty plaintext ends in an empty chunk: one after others is not how a file ends.
  if (sealed.size() == kAeadTagSize && counter_ != 0) return failure("final chunk is empty");
  if (final_chunk && !short_chunk) return failure("trailing data after end of encrypted file");
  consumed_ += sealed.size();
  ++counter_;
  if (final_chunk) finished_ = true;
  return std::optional<std::string_view>(plaintext_);
}

Result<std::string> encrypt(const Recipient& recipient, std::string_view plaintext) {
  std::string out;
  // Header and nonce take 184 bytes and the last chunk's tag 16, so 256 covers what the chunk
  // count leaves out.
  out.reserve(plaintext.size() + plaintext.size() / kChunkSize * kAeadTagSize + 256);
  auto encryptor = TRY(Encryptor::start(recipient, [&out](std::string_view bytes) -> Status {
    out += bytes;
    return ok();
  }));
  TRY(encryptor.write(plaintext));
  TRY(encryptor.finish());
  return out;
}

Result<std::string> decrypt(const Identity& identity, std::string_view ciphertext) {
  auto decryptor = TRY(Decryptor::open(identity, [&ciphertext](std::span<char> buffer) -> Result<std::size_t> {
    const std::size_t take = std::min(buffer.size(), ciphertext.size());
    std::copy_n(ciphertext.data(), take, buffer.data());
    ciphertext.remove_prefix(take);
    return take;
  }));
  std::string out;
  for (;;) {
    const auto chunk = TRY(decryptor.next());
    // Only a proven end returns the text; if a chunk fails, the plaintext gathered so far is
    // dropped and the error returned.
    if (!chunk) return out;
    out += *chunk;
  }
}

}  // namespace velmora::crypto::age
