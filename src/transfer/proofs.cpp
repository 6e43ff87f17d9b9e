/*
 * Builds the signed texts with which a device proves itself to the account service and the relays.
 * The request signers first check method, path and body hash, then share one routine that loads
 * the identity, adds a timestamp and a nonce, joins the fields with newlines and signs them. The
 * session and password proofs follow the same course with their own tags, which keeps a signature
 * for one purpose from serving another. All of these proofs use the request signing key, and only
 * after its stored public half has been matched to its secret half.
 */
#include "transfer/proofs.hpp"

#include <algorithm>

#include "crypto/primitives.hpp"
#include "platform/random.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "transfer/identity_store.hpp"
#include "transfer/primitives.hpp"
#include "transfer/proof_tags.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {
namespace {

constexpr std::size_t kMaxPathBytes = 4'096;
constexpr std::string_view kAccountPrefix = "/v1/account/";
constexpr std::string_view kRotationPrefix = "/v1/account/devices/";
constexpr std::string_view kRotationSuffix = "/request-signing-key-rotation";

bool has_fragment_or_control(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as a control character
    // without this cast. Refusing controls also keeps a newline in a path from adding a line to
    // the signed text.
    const auto byte = static_cast<unsigned char>(c);
    return c == '#' || byte < 0x20 || byte == 0x7f;
  });
}

bool is_rotation_path(std::string_view path) {
  // Without a "?" find returns npos and the whole path is kept, so a query can't hide a rotation
  // path from the test.
  const std::string_view before_query = path.substr(0, path.find('?'));
  // 49 is the prefix's 20 bytes plus the suffix's 29. It stops the two from overlapping:
  // "/v1/account/devices/request-signing-key-rotation" has 48 bytes, matches both ends by sharing
  // a slash, and is not a rotation path.
  return before_query.size() >= 49 && before_query.starts_with(kRotationPrefix) && before_query.ends_with(kRotationSuffix);
}

// The two sign-in help paths lie outside the account prefix and must match exactly, by POST and
// without a query. Below the prefix the method is not considered, and rotation paths are refused.
bool is_account_path(std::string_view method, std::string_view path) {
  if (method == "POST" &&
      (path == "/v1/auth/password-recovery-requests" || path == "/v1/auth/registration-continuations/status")) {
    return true;
  }
  // 12 is the length of the prefix itself, so the bare prefix passes.
  return path.size() >= 12 && path.size() <= kMaxPathBytes && path.starts_with(kAccountPrefix) &&
         !has_fragment_or_control(path) && !is_rotation_path(path);
}

// 1 to 160 of A-Z, a-z, 0-9 and "-".
bool is_relay_id(std::string_view id) {
  return !id.empty() && id.size() <= 160 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_client_id(std::string_view id) {
  // The UUID form is the narrower rule: an id such as "laptop_1" meets the device id rule and is
  // still refused here.
  return validate_device_id(id).has_value() && text::is_canonical_lowercase_uuid(id) && id.find('&') == std::string_view::npos;
}

// "<id>?client_id=<client id>" after a route's prefix.
bool is_binding_query(std::string_view rest) {
  constexpr std::string_view kClient = "?client_id=";
  const auto at = rest.find(kClient);
  // Everything after the "=" has to be the client id, so a second query parameter makes the whole
  // path fail.
  return at != std::string_view::npos && is_relay_id(rest.substr(0, at)) && is_client_id(rest.substr(at + kClient.size()));
}

// The two segments "<id>/<word>" after a route's prefix.
bool is_id_and_word(std::string_view rest, std::initializer_list<std::string_view> words) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view id = rest.substr(0, slash);
  // The word is all that follows the first slash, so "a1/progress/x" yields "progress/x" and
  // matches nothing, as does a word with a query.
  const std::string_view word = rest.substr(slash + 1);
  return is_relay_id(id) && std::find(words.begin(), words.end(), word) != words.end();
}

// A list of permitted routes for each method: whatever is not matched here falls through to false,
// so a new relay route has to be added before it can be signed.
bool is_telegram_path(std::string_view method, std::string_view path) {
  if (path.size() > kMaxPathBytes || has_fragment_or_control(path)) return false;
  constexpr std::string_view kBindings = "/v1/telegram/bindings/";
  constexpr std::string_view kNextAction = "/v1/telegram/actions/next?client_id=";
  constexpr std::string_view kActions = "/v1/telegram/actions/";
  if (method == "GET") {
    // This route also begins with the general actions prefix, but that one is consulted for POST
    // only.
    if (path.starts_with(kNextAction)) return is_client_id(path.substr(kNextAction.size()));
    return path.starts_with(kBindings) && is_binding_query(path.substr(kBindings.size()));
  }
  if (method == "DELETE") return path.starts_with(kBindings) && is_binding_query(path.substr(kBindings.size()));
  if (method == "POST") {
    if (path == "/v1/events/telegram" || path == "/v1/telegram/bindings" || path == "/v1/telegram/sessions") return true;
    if (path.starts_with(kBindings)) return is_id_and_word(path.substr(kBindings.size()), {"relay-token"});
    if (path.starts_with(kActions)) return is_id_and_word(path.substr(kActions.size()), {"progress", "complete"});
  }
  return false;
}

// The directory goes through ensure_state_dir before the identity is loaded from it; a failure of
// any step is returned as it came, and nothing is signed.
Result<DeviceIdentityFile> load_for_signing(const OptionalStateDir& state_dir) {
  const std::filesystem::path dir = TRY(resolve_state_dir(state_dir));
  TRY(ensure_state_dir(dir));
  return load_device_identity(dir);
}

// Derives the public key from the secret seed and compares it with the stored one. Signing with a
// mismatched pair would give signatures that fail under the public key the device presents. The
// field names only shape the decoder's messages.
Result<crypto::Ed25519Key> validated_pair(std::string_view secret_hex, std::string_view public_hex,
                                          std::string_view secret_field, std::string_view public_field,
                                          std::string_view mismatch) {
  const crypto::SecretString seed = TRY(decode_fixed_hex(secret_hex, secret_field));
  const crypto::SecretString public_key = TRY(decode_fixed_hex(public_hex, public_field));
  crypto::Ed25519Key key(seed.view());
  const auto derived = key.public_key();
  // Compared as raw bytes, so the letter case of the stored hex makes no difference.
  if (!crypto::constant_time_equal(std::string_view(reinterpret_cast<const char*>(derived.data()), derived.size()),
                                   public_key.view())) {
    return VelmoraError::message(std::string(mismatch));
  }
  return key;
}

// Puts a newline between lines and none at the end. The first line must not be empty, since the
// separator depends on text already written; the callers open with a tag. An empty later line
// still keeps its place.
std::string joined(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const std::string_view line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The normalised e-mail of a password sign-in.
Result<std::string> normalized_email(std::string_view email) {
  // Trimming and lower-casing come before the checks, so the 254-byte limit applies to the
  // normalised form.
  const std::string lowered = text::ascii_lower(text::trim(email));
  const bool ascii = std::all_of(lowered.begin(), lowered.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (lowered.empty() || lowered.size() > 254 || !ascii || lowered.find('@') == std::string::npos) {
    return VelmoraError::message("normalized account email is invalid");
  }
  return lowered;
}

}  // namespace

// The seed is the raw 32 bytes, not their hex text; decode_fixed_hex yields such a value.
std::string ed25519_public_hex(std::string_view seed) {
  const auto key = crypto::ed25519_public_key(seed);
  return text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::string ed25519_signature_hex(const crypto::Ed25519Key& key, std::string_view message) {
  const auto signature = key.sign(message);
  return text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

Result<std::string> random_nonce() { return platform::random_hex(32); }

// Three to ten capital letters: "GET" passes, "get" does not. A method that passes can't contain
// the newline that separates the signed fields.
Status validate_request_method(std::string_view method) {
  if (method.size() < 3 || method.size() > 10 || !std::all_of(method.begin(), method.end(), [](char c) {
        return c >= 'A' && c <= 'Z';
      })) {
    return VelmoraError::message("account device request method is invalid");
  }
  return ok();
}

Status validate_request_body_sha256(std::string_view body_sha256) {
  if (body_sha256.size() != 64 || !text::is_lower_hex(body_sha256)) {
    return VelmoraError::message("request body SHA-256 is invalid");
  }
  return ok();
}

// The device id rule runs first, so an id with a bad character gets that rule's message, and one
// that is merely not a UUID gets the message below.
Result<std::string> validate_account_device_session_id(std::string_view device_id) {
  TRY(validate_device_id(device_id));
  if (!text::is_canonical_lowercase_uuid(device_id)) {
    return VelmoraError::message("account device id must be a canonical lowercase UUID");
  }
  return std::string(device_id);
}

// The identity holds two key pairs. This one signs the requests and session proofs below; the
// other is checked by the next function, with messages that tell the two apart.
Result<crypto::Ed25519Key> validated_device_request_signing_key(const DeviceIdentityFile& identity) {
  return validated_pair(identity.request_signing_secret_key_hex.view(), identity.request_signing_public_key_hex,
                        "device request signing secret key", "device request signing public key",
                        "device request signing identity keypair does not match");
}

Result<crypto::Ed25519Key> validated_device_signing_key(const DeviceIdentityFile& identity) {
  return validated_pair(identity.signing_secret_key_hex.view(), identity.signing_public_key_hex,
                        "device signing secret key", "device signing public key",
                        "device signing identity keypair does not match");
}

// The field order is part of the format, since a verifier has to rebuild the same bytes: seven
// lines, from the tag to the nonce, with six newlines between them.
std::string account_device_request_signing_bytes(std::string_view device_id, std::string_view method,
                                                 std::string_view path_and_query, std::string_view body_sha256,
                                                 std::string_view timestamp, std::string_view nonce) {
  return joined({kAccountDeviceRequestTag, device_id, method, path_and_query, body_sha256, timestamp, nonce});
}

// Takes method, path and body hash as already checked and signs them as given, so a caller must do
// its own checks first. The identity is loaded anew on each call.
Result<AccountDeviceRequestProof> sign_validated_account_device_request(const OptionalStateDir& state_dir,
                                                                        std::string_view method,
                                                                        std::string_view path_and_query,
                                                                        std::string_view body_sha256) {
  const DeviceIdentityFile identity = TRY(load_for_signing(state_dir));
  TRY(validate_account_device_session_id(identity.device_id));
  AccountDeviceRequestProof proof;
  proof.device_id = identity.device_id;
  proof.timestamp = TRY(current_rfc3339_timestamp());
  proof.nonce = TRY(random_nonce());
  // Built from the proof's own fields, so the timestamp and nonce that are sent are exactly those
  // that were signed.
  const std::string text = account_device_request_signing_bytes(proof.device_id, method, path_and_query, body_sha256,
                                                                proof.timestamp, proof.nonce);
  const crypto::Ed25519Key key = TRY(validated_device_request_signing_key(identity));
  proof.signature = ed25519_signature_hex(key, text);
  return proof;
}

Result<AccountDeviceRequestProof> sign_account_device_request(std::string_view method, std::string_view path_and_query,
                                                              std::string_view body_sha256,
                                                              const OptionalStateDir& state_dir) {
  TRY(validate_request_method(method));
  // The path is judged together with the method, as some paths are allowed for one method only.
  // These checks all come before the identity is read from disk.
  if (!is_account_path(method, path_and_query)) return VelmoraError::message("account device request path is invalid");
  TRY(validate_request_body_sha256(body_sha256));
  return sign_validated_account_device_request(state_dir, method, path_and_query, body_sha256);
}

Result<AccountDeviceRequestProof> sign_telegram_device_request(std::string_view method, std::string_view path_and_query,
                                                               std::string_view body_sha256,
                                                               const OptionalStateDir& state_dir) {
  TRY(validate_request_method(method));
  if (!is_telegram_path(method, path_and_query)) return VelmoraError::message("telegram device request path is invalid");
  TRY(validate_request_body_sha256(body_sha256));
  return sign_validated_account_device_request(state_dir, method, path_and_query, body_sha256);
}

Result<AccountDeviceRequestProof> sign_notification_relay_request(const OptionalStateDir& state_dir,
                                                                  std::string_view body_sha256) {
  TRY(validate_request_body_sha256(body_sha256));
  // Method and path are constants here, so only the body hash needs a check. Neither path list
  // above admits this path.
  return sign_validated_account_device_request(state_dir, "POST", "/v1/events/notifications", body_sha256);
}

Result<AccountDeviceRequestProof> sign_telegram_notification_request(const OptionalStateDir& state_dir,
                                                                     std::string_view body_sha256) {
  TRY(validate_request_body_sha256(body_sha256));
  // The same path is also open to a POST through sign_telegram_device_request; both ways give a
  // text of the same form.
  return sign_validated_account_device_request(state_dir, "POST", "/v1/events/telegram", body_sha256);
}

Result<AccountDeviceSessionProof> sign_account_device_session(const OptionalStateDir& state_dir) {
  const DeviceIdentityFile identity = TRY(load_for_signing(state_dir));
  AccountDeviceSessionProof proof;
  proof.issued_at = TRY(current_rfc3339_timestamp());
  proof.nonce = TRY(random_nonce());
  // The id is checked before it enters the signed text, and the proof carries the checked copy.
  proof.device_id = TRY(validate_account_device_session_id(identity.device_id));
  const crypto::Ed25519Key key = TRY(validated_device_request_signing_key(identity));
  proof.signature =
      ed25519_signature_hex(key, joined({kAccountDeviceSessionTag, proof.device_id, proof.issued_at, proof.nonce}));
  return proof;
}

Result<AccountDeviceSessionProof> sign_password_login_device(std::string_view email, const OptionalStateDir& state_dir) {
  // Done first, so a malformed e-mail is refused before the state directory is touched.
  const std::string normalized = TRY(normalized_email(email));
  const DeviceIdentityFile identity = TRY(load_for_signing(state_dir));
  AccountDeviceSessionProof proof;
  proof.device_id = TRY(validate_account_device_session_id(identity.device_id));
  const crypto::Ed25519Key key = TRY(validated_device_request_signing_key(identity));
  proof.issued_at = TRY(current_rfc3339_timestamp());
  proof.nonce = TRY(random_nonce());
  // The normalised e-mail is signed but is not put into the proof, so a verifier must apply the
  // same trimming and lower-casing to the address it receives. Signing it ties the proof to that
  // one account name.
  proof.signature = ed25519_signature_hex(
      key, joined({kPasswordSignInDeviceTag, proof.device_id, normalized, proof.issued_at, proof.nonce}));
  return proof;
}

}  // namespace velmora::transfer
