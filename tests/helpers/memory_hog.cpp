// Test helper: allocates and touches the given number of MiB, then sleeps until killed.
//   memory_hog <MiB>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::size_t bytes = std::strtoull(argv[1], nullptr, 10) * 1024 * 1024;
  auto* block = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (block == nullptr) return 1;
  // Touch every page so it becomes resident.
  for (std::size_t i = 0; i < bytes; i += 4096) block[i] = 1;
  for (;;) pause();
}
