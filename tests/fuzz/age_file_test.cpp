// The age reader on any bytes, with the identity the seed files are encrypted to: it refuses or
// decrypts, and never hands out more than the file could hold.

#include "crypto/age.hpp"
#include "fuzz/fuzz_target.hpp"

VELMORA_FUZZ_TARGET(age_file) {
  static const auto identity =
      *velmora::crypto::age::Identity::parse("AGE-SECRET-KEY-1WS9EVCWX9833U0AX5VJ2QQJ02NXPP57Y4HCNQLXAXKQ6APR8DGUQA8TP4F");
  const auto plaintext = velmora::crypto::age::decrypt(identity, input);
  if (plaintext) VELMORA_FUZZ_CHECK(plaintext->size() < input.size());
  (void)velmora::crypto::age::parse_recipient(input);
}
