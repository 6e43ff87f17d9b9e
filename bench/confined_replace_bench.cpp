// Compare-and-replace of a 64 KiB file against the plain way of writing the same bytes
// (write a sibling, fsync it, rename it over the file), both on a real directory.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "scratch_dir.hpp"

#include "confined_fs/replace.hpp"

namespace {

namespace fs = std::filesystem;

using bench::Scratch;

// Both benchmarks seed their file with this, and the plain one also writes its sibling through it
// inside the timed loop, so there the fsync is part of the measured cost.
void write_whole(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write counts as a failure just as an error does, since a partly written file would
  // make the timings meaningless.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    ::abort();
  }
  ::close(fd);
}

void BM_CompareReplace64KiB(benchmark::State& state) {
  Scratch scratch;
  const fs::path file = scratch.root / "data.bin";
  std::string versions[2] = {std::string(64 * 1024, 'a'), std::string(64 * 1024, 'b')};
  write_whole(file, versions[0]);
  int current = 0;
  for (auto _ : state) {
    // While passes succeed, the file holds versions[current] here, so the expected bytes match and
    // the new ones differ: pass 0 turns a into b, pass 1 turns b back into a.
    auto result = velmora::confined_fs::compare_replace(scratch.root, file, versions[current], versions[1 - current],
                                                        1 << 20, false, "bench");
    if (!result) state.SkipWithError(result.error().text().c_str());
    current = 1 - current;
  }
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
}

void BM_PlainWriteFsyncRename64KiB(benchmark::State& state) {
  Scratch scratch;
  const fs::path file = scratch.root / "data.bin";
  const fs::path temporary = scratch.root / ".data.bin.tmp";
  std::string versions[2] = {std::string(64 * 1024, 'a'), std::string(64 * 1024, 'b')};
  write_whole(file, versions[0]);
  int current = 0;
  for (auto _ : state) {
    // The rename of the previous pass took the sibling away, so this creates a new file each time.
    write_whole(temporary, versions[1 - current]);
    if (::rename(temporary.c_str(), file.c_str()) != 0) state.SkipWithError("rename failed");
    current = 1 - current;
  }
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
}

BENCHMARK(BM_CompareReplace64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWriteFsyncRename64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
