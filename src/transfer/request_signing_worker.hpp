#pragma once
// `transfer request-signing-worker`: one long-lived engine process that signs the app's ordinary
// account and Telegram requests over its standard input and output, one JSON request per line in,
// one response line out, strictly in order, for as long as its input lasts.
//
//   in:  {"id":"<canonical UUID>","kind":"account"|"telegram","method":…,"path_and_query":…,
//         "body_sha256":…}            exactly these members, a line of at most 8,192 bytes
//   out: {"id":"<the same>","proof":{"device_id":…,"timestamp":…,"nonce":…,"signature":…}|null}
//
// A request the signer refuses (a path it does not sign, no identity, a rotation path) is
// answered with a null proof and the worker goes on. Anything wrong with the channel ends it with
// "request signing channel unavailable" and no answer for that line: a malformed, oversized or
// unterminated line, an id that is not a canonical lower-case UUID, or a parent other than the
// expected one, which is checked at the start, after every read and before and after every
// write. An input that ends at a line boundary ends it with success; read and write failures are
// Io errors. Runs on the calling thread; writes nothing else to standard output.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "error/result.hpp"

namespace velmora::transfer::request_signing_worker {

inline constexpr std::size_t kMaxRequestLine = 8'192;

struct Streams {
  int input = 0;
  int output = 1;
};

Status run(const std::optional<std::filesystem::path>& state_dir, std::uint32_t parent_pid, Streams streams = {});

}  // namespace velmora::transfer::request_signing_worker
