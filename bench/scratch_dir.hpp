#pragma once
// A fresh directory under the system's temporary folder ($TMPDIR, else /tmp), removed with
// everything in it when the scratch goes away or when the program ends through std::exit (a
// bench's die()), whichever comes first, so a bench that fails leaves nothing behind either.

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bench {

struct Scratch {
  std::filesystem::path root;
  explicit Scratch(std::string_view prefix = "velmora-bench") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ::perror("mkdtemp");
      ::exit(1);
    }
    root = std::filesystem::canonical(pattern);
    // The list is made before the handler is registered, so it outlives the handler at exit.
    live().push_back(root);
    static const bool registered = (::atexit(remove_live) == 0);
    (void)registered;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    auto& roots = live();
    roots.erase(std::remove(roots.begin(), roots.end(), root), roots.end());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  static std::vector<std::filesystem::path>& live() {
    static std::vector<std::filesystem::path> roots;
    return roots;
  }
  static void remove_live() {
    for (const auto& root : live()) {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  }
};

}  // namespace bench
