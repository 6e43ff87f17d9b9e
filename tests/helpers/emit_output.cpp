// Writes a given number of bytes to stdout and to stderr, alternating 4 KiB chunks, then
// exits with the given status. Each stream starts with 'S' and ends with 'E' (streams of
// one or two bytes are just "S" or "SE"); the bytes between are 'o' (stdout) or 'e' (stderr).
//   emit_output <stdout bytes> <stderr bytes> [exit status]
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

char byte_at(unsigned long long i, unsigned long long total, char fill) {
  if (i == 0) return 'S';
  if (i + 1 == total) return 'E';
  return fill;
}

bool write_some(int fd, unsigned long long& done, unsigned long long total, char fill) {
  if (done >= total) return false;
  const unsigned long long n = std::min<unsigned long long>(4096, total - done);
  std::string chunk(n, fill);
  for (unsigned long long k = 0; k < n; ++k) chunk[k] = byte_at(done + k, total, fill);
  std::size_t off = 0;
  while (off < chunk.size()) {
    const ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
    if (w <= 0) std::exit(99);
    off += static_cast<std::size_t>(w);
  }
  done += n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 98;
  const unsigned long long out_total = std::strtoull(argv[1], nullptr, 10);
  const unsigned long long err_total = std::strtoull(argv[2], nullptr, 10);
  const int status = argc > 3 ? std::atoi(argv[3]) : 0;
  unsigned long long out_done = 0, err_done = 0;
  while (out_done < out_total || err_done < err_total) {
    write_some(1, out_done, out_total, 'o');
    write_some(2, err_done, err_total, 'e');
  }
  return status;
}
