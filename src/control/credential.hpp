#pragma once
// The bearer credential of the loopback control server: the SHA-256 of the token kept in a
// private token file (0600, single-linked, owned by the effective user, under a parent that is
// the user's and writable by neither group nor others). The token text is never kept, written
// elsewhere, logged or answered.
//
// load_or_create reads the file or, when it is absent, creates it with 48 random bytes as
// unpadded base64url and a line feed (creation needs a 0700 parent, and a file that appeared
// meanwhile is never overwritten: a start that loses that race reads the winner's token). A
// stored token is 43 to 256 base64url characters, optionally followed by carriage returns and
// line feeds, and decodes to at least 32 bytes.
//
// authorizes takes the first Authorization header: "Bearer " (exactly) and a token without
// white space, whose SHA-256 is compared with the digest over all 32 bytes.

#include <filesystem>
#include <vector>

#include "digest/sha256_hasher.hpp"
#include "error/result.hpp"
#include "http/client.hpp"

namespace velmora::control {

class ControlCredential {
 public:
  static Result<ControlCredential> load_or_create(const std::filesystem::path& path);
  // A credential of a known token, for tests.
  static ControlCredential of_token(std::string_view token);

  bool authorizes(const std::vector<http::Header>& headers) const noexcept;

 private:
  explicit ControlCredential(const digest::Sha256Digest& digest) : digest_(digest) {}
  digest::Sha256Digest digest_;
};

}  // namespace velmora::control
