// The engine's entry. The full command line comes with its own module; until then the
// engine answers --help and refuses everything else as a usage error.

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kAbout =
    "Velmora looks after the Zedorizid projects on this machine: projects, IDEs, runtimes, servers, builds "
    "and databases.";

void print_help(std::FILE* out) {
  std::fprintf(out, "%.*s\n\nUsage: Velmora [OPTIONS] <COMMAND>\n\nOptions:\n  -h, --help  Print help\n",
               static_cast<int>(kAbout.size()), kAbout.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    print_help(stdout);
    return 0;
  }
  if (argc > 1) std::fprintf(stderr, "error: unrecognized subcommand '%s'\n\n", argv[1]);
  print_help(stderr);
  return 2;
}
