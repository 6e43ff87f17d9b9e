// The import's ZIP checks on hostile bytes: the bounded preflight, then (when it passes) the
// reader and the inspection. Whatever the input, a passed preflight's central directory lies
// inside the archive and an inspected plan stays within the entry and size limits.

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz_target.hpp"
#include "platform/unique_fd.hpp"
#include "project_import/archive.hpp"
#include "project_import/zip_reader.hpp"

namespace pi = velmora::project_import;

VELMORA_FUZZ_TARGET(zip_archive) {
  const velmora::platform::UniqueFd fd(::memfd_create("zip-archive-fuzz", MFD_CLOEXEC));
  if (!fd) return;
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
  const auto preflight = pi::preflight_zip_central_directory(fd.get(), input.size(), std::nullopt);
  if (!preflight) return;
  VELMORA_FUZZ_CHECK(preflight->central_directory_start + preflight->central_directory_size <= input.size());
  VELMORA_FUZZ_CHECK(preflight->entry_count <= pi::kEntryLimit);
  const auto reader = pi::ZipReader::open(fd.get(), input.size(), preflight->archive_offset);
  if (!reader) return;
  const auto plan = pi::inspect_archive(*reader, std::nullopt);
  if (!plan) return;
  VELMORA_FUZZ_CHECK(plan->entries.size() == reader->size());
  VELMORA_FUZZ_CHECK(plan->total_uncompressed_size <= pi::kTotalLimit);
  char buffer[4096];
  for (std::size_t i = 0; i < reader->size(); ++i) {
    auto stream = reader->stream(i);
    if (!stream) continue;
    std::uint64_t total = 0;
    for (;;) {
      const auto n = stream->read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      total += *n;
      if (total > plan->entries[i].uncompressed_size) break;  // what the extraction refuses
    }
  }
}
