/*
 * Hashes a file's revision and contents while proving that the file stayed the same throughout.
 * Small inputs are read whole through the memo when one is active; others are streamed through a
 * borrowed scratch buffer. Both ways feed the hasher in the same order, so the fingerprint doesn't
 * depend on which was taken.
 */
#include "jps_capability/fingerprint_stream.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "error/io_error.hpp"
#include "jps_capability/inspection_scratch.hpp"
#include "jps_state/stable_file_memo.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps::fingerprint_stream {
namespace {

// The largest bound among the streamed inputs (a JDK's launchers and JRT provider).
constexpr std::uint64_t kMemoStreamBound = 16u << 20;

Result<StableFingerprintFileRevision> append_stable_stream(FingerprintHasher& hasher, const std::filesystem::path& path,
                                                           std::string_view label, std::uint64_t max_bytes,
                                                           bool allow_empty,
                                                           std::optional<std::string_view> display_name) {
  // With a memo open the file is read whole once and its bytes fed from memory while its revision holds.
  if (max_bytes <= kMemoStreamBound && stable_file_memo::active()) {
    // The read finishes before the caller's hasher is touched, so a failure here needs no working
    // copy to undo.
    const StableFileContents contents = TRY(read_stable_fingerprint_file(path, label, max_bytes, allow_empty));
    if (display_name) fingerprint_text(hasher, *display_name);
    contents.revision.fingerprint(hasher);
    hasher.update(contents.bytes);
    return contents.revision;
  }
  const OpenedStableFile opened = TRY(open_stable_fingerprint_file(path, label, max_bytes, allow_empty));
  const std::uint64_t size = opened.revision.size;
  // Streaming feeds bytes before the file is proved unchanged, so it works on a copy that is
  // dropped on failure.
  FingerprintHasher working = hasher.clone();
  if (display_name) fingerprint_text(working, *display_name);
  opened.revision.fingerprint(working);

  // One byte more than the file's size leaves room to notice growth, and an empty file still gets
  // a one-byte buffer. The sum saturates instead of wrapping to zero, and the 65,536 cap stays
  // below the scratch buffer's MAX_BYTES.
  const std::uint64_t size_plus_one = size == UINT64_MAX ? UINT64_MAX : size + 1;
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(size_plus_one, 65'536));
  const Status streamed = inspection_scratch::with_buffer(length, [&](std::span<std::uint8_t> buffer) -> Status {
    std::uint64_t total = 0;
    while (true) {
      const std::uint64_t remaining = size > total ? size - total : 0;
      // For a 10-byte file the first read asks for 11 bytes and normally gets 10; the next asks
      // for 1 and must get end of file. Asking only for the remaining bytes would hide data
      // appended meanwhile.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining + 1, buffer.size()));
      const ssize_t got = ::read(opened.descriptor.get(), buffer.data(), want);
      if (got < 0) {
        if (errno == EINTR) continue;
        return VelmoraError::message(fmt::format("cannot fingerprint {} `{}`: {}", label, paths::display(path),
                                                 IoError::from_errno(errno).text()));
      }
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
      // Leaves before hashing the excess bytes; the size test after the loop then reports the
      // change. A file that shrank ends at the zero-byte read with too small a total and fails
      // there too.
      if (total > size || total > max_bytes) break;
      working.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got)));
    }
    if (total != size || size > max_bytes) {
      return VelmoraError::message(
          fmt::format("{} `{}` changed size while it was fingerprinted", label, paths::display(path)));
    }
    return ok();
  });
  TRY(streamed);
  // The byte count can't reveal a rewrite of the same length, so the descriptor and path are
  // checked against the opening revision once all bytes are read.
  TRY(validate_stable_fingerprint_file(opened.descriptor.get(), path, label, opened.revision));
  // The caller's hasher changes only here, after the last step that can fail.
  hasher = std::move(working);
  return opened.revision;
}

}  // namespace

Result<StableFingerprintFileRevision> append(FingerprintHasher& hasher, const std::filesystem::path& path,
                                             std::string_view label, std::uint64_t max_bytes, bool allow_empty) {
  return append_stable_stream(hasher, path, label, max_bytes, allow_empty, std::nullopt);
}

Result<StableFingerprintFileRevision> append(FingerprintHasher& hasher, const std::filesystem::path& path,
                                             std::string_view label, std::uint64_t max_bytes, bool allow_empty,
                                             std::string_view display_name) {
  return append_stable_stream(hasher, path, label, max_bytes, allow_empty, display_name);
}

}  // namespace velmora::headless_jps::fingerprint_stream
