// Verification of a compiled controller cache (what every broker preparation pays once the
// revision is compiled), against a bare loop that lists the directory and reads and hashes every
// file in it, interleaved round by round. The cache is compiled once by the host JDK's javac. The
// target is a median of the rounds' ratios of at most 1.5. Also printed: the whole preparation of
// a compiled revision (compile lock, existence test, verification) and the reader artifact check
// that the verification makes, for scale.
//
// Run: controller_cache_bench [rounds] (default 200) [javac] (default the JDK 17 javac) [ide]
// (default the build tree's fake IDE, whose builder libraries the controller compiles against).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

#include "digest/sha256_hasher.hpp"
#include "jps_launch/controller_compile.hpp"
#include "jps_state/private_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::headless_jps;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void bare_loop(const fs::path& cache) {
  DIR* listing = ::opendir(cache.c_str());
  if (listing == nullptr) ::abort();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const int fd = ::open((cache / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) ::abort();
    velmora::digest::Sha256Hasher hasher;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) hasher.update(std::string_view(buffer, n));
    (void)hasher.finish();
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path javac = argc > 2 ? fs::path(argv[2]) : fs::path("/usr/lib/jvm/java-17-openjdk-amd64/bin/javac");
  bench::Scratch scratch;
  const fs::path root = scratch.root / "controller-cache";
  if (!ensure_private_directory(root)) return 1;
  const std::string product_build = "IC-243.26574.91";
  const fs::path ide = argc > 3 ? fs::path(argv[3]) : fs::path(VELMORA_FAKE_IDE_CONTENTS);
  std::vector<fs::path> builder_classpath = {ide / "plugins/java/lib/jps-builders.jar", ide / "lib/protobuf.jar"};
  for (const char* module : {"common", "buffer", "resolver", "transport", "codec"}) {
    builder_classpath.push_back(ide / (std::string("lib/netty-") + module + ".jar"));
  }
  JpsControllerCompilation compilation(javac, builder_classpath, product_build, std::nullopt);
  const std::atomic<bool> stop{false};
  const auto compiled =
      ensure_controller_compiled(root, compilation, stop, velmora::rt::Deadline::after(std::chrono::seconds(120)));
  if (!compiled) {
    std::fprintf(stderr, "compile: %s\n", compiled.error().text().c_str());
    return 1;
  }
  std::vector<double> verification, bare, preparation, reader, ratios;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    const auto verified = verify_controller_cache(*compiled, compilation.revision(), product_build, std::nullopt);
    verification.push_back(seconds_since(start));
    if (!verified) {
      std::fprintf(stderr, "verification: %s\n", verified.error().text().c_str());
      return 1;
    }
    start = std::chrono::steady_clock::now();
    if (!reader_compatibility::verify(*compiled, std::nullopt)) return 1;
    reader.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    bare_loop(*compiled);
    bare.push_back(seconds_since(start));
    ratios.push_back(verification.back() / bare.back());
    start = std::chrono::steady_clock::now();
    if (!ensure_controller_compiled(root, compilation, stop, velmora::rt::Deadline::after(std::chrono::seconds(120))))
      return 1;
    preparation.push_back(seconds_since(start));
  }
  const double v = median(verification), b = median(bare);
  std::printf(
      "cache verification median %.1f us; bare read and hash median %.1f us; ratio %.2f (target <= 1.5); "
      "whole preparation median %.1f us; the reader artifact check in it %.1f us\n",
      v * 1e6, b * 1e6, median(ratios), median(preparation) * 1e6, median(reader) * 1e6);
  return 0;
}
