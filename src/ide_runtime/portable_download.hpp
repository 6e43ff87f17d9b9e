#pragma once
// The download of a portable runtime archive into memory and its digest check. One GET at a
// time over the engine's HTTP client, redirects followed by hand with every hop held to the
// download URL rules, a byte limit on the announced length and on the bytes received, throttled
// progress lines, and the digest compared before anything is unpacked.
//
// Time-outs: 10 s to connect; a transfer that moves less than 1 KiB/s for 60 s fails with the
// HTTP error; there is no bound on the whole transfer. The interrupt's checkpoint is asked about
// every 100 ms while bytes are awaited (the install's cancel marker); when it fires the download
// fails with "portable runtime install was cancelled". Blocks the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/portable_artifact.hpp"
#include "rt/wait.hpp"

namespace velmora::ide_runtime {

// What a download may be given besides its URL: where tests serve the allowlisted hosts from
// (a CA bundle and libcurl CONNECT_TO entries; empty in production) and the cancel checkpoint.
struct RuntimeDownloadOptions {
  std::string ca_file;
  std::vector<std::string> connect_to;
  rt::Interrupt interrupt{};
};

inline constexpr std::size_t kRuntimeRedirectRequestLimit = 8;

Result<std::string> download_runtime_artifact(std::string_view url, std::optional<std::uint64_t> max_bytes,
                                              const std::optional<std::string>& progress_name,
                                              const RuntimeDownloadOptions& options = {});

// The redirect loop and the body read of one download. `check_first_url` off lets a fixed
// service URL with a query (the Adoptium assets query) start the chain; every later hop passes
// the download rules.
Result<std::string> get_runtime_artifact_response(std::string_view url, std::uint64_t limit,
                                                  const std::optional<std::string>& progress_name,
                                                  const RuntimeDownloadOptions& options, bool check_first_url = true);

struct RuntimeChecksumVerification {
  std::string kind;      // "sha512" or "sha256"
  std::string expected;  // normalized
};
Result<RuntimeChecksumVerification> verify_runtime_artifact_checksum(std::string_view bytes,
                                                                     const PortableRuntimeArtifact& artifact);

}  // namespace velmora::ide_runtime
