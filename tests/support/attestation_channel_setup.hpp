#pragma once
// A BuildMain attestation channel for tests: a project with an output root, a private controller
// cache holding the published capture library, the channel's frames as the builder writes and
// reads them on its end of the socket, and its record lines.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jps_watch/buildmain_attestation_channel.hpp"
#include "jps_capability/native_capture_artifact.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

inline const std::string kAttestationSession = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
inline const std::string kAttestationGeneration(64, 'e');

// A length-prefixed frame.
inline std::string attestation_frame(std::string_view body) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return out + std::string(body);
}

// The next frame's body; empty at the end of the stream.
inline std::string read_attestation_frame(int fd) {
  unsigned char header[4];
  if (::recv(fd, header, 4, MSG_WAITALL) != 4) return "";
  const std::size_t length = (std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
  std::string body(length, '\0');
  if (::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return "";
  return body;
}

struct AttestationChannelSetup {
  AttestationChannelSetup() {
    std::filesystem::create_directories(project / "out");
    std::filesystem::create_directories(cache);
    ::chmod(cache.c_str(), 0700);
    if (!headless_jps::native_capture_artifact::publish(cache)) throw std::runtime_error("cannot publish capture");
    struct stat status {};
    if (::stat(project.c_str(), &status) != 0) throw std::runtime_error("cannot stat project");
    device = status.st_dev;
  }
  std::unique_ptr<headless_jps::BuildMainAttestation> create() {
    auto channel = headless_jps::BuildMainAttestation::create(project, {project / "out"}, kAttestationSession,
                                                              kAttestationGeneration, device, "p");
    if (!channel) throw std::runtime_error(channel.error().text());
    return std::move(*channel);
  }
  // Configures a launch and returns the builder's end of the socket.
  int configure(headless_jps::BuildMainAttestation& channel, std::vector<std::string>& arguments) {
    std::vector<platform::KeptFd> keep;
    auto configured = channel.configure_builder(arguments, keep, cache);
    if (!configured) throw std::runtime_error(configured.error().text());
    return keep.empty() ? -1 : ::dup(keep[0].source);
  }
  // One record line of the builder (this process's pid as its own).
  std::string record(const headless_jps::BuildMainAttestation& channel, std::uint64_t sequence,
                     std::string_view rest) const {
    return fmt::format("buildmain-terminal-hook.v8\t{}\t{}\t{}\t{}\t{}\t{}", channel.nonce(), kAttestationSession,
                       kAttestationGeneration, ::getpid(), sequence, rest);
  }

  TempDir dir;
  std::filesystem::path project = std::filesystem::canonical(dir.path()) / "project";
  std::filesystem::path cache = std::filesystem::canonical(dir.path()) / "cache";
  std::uint64_t device = 0;
};

}  // namespace velmora::testing
