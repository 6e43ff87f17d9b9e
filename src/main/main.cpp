// The engine's entry; everything it does lives in cli/entry.

#include "cli/entry.hpp"

int main(int argc, char** argv) { return velmora::cli::engine_main(argc, argv); }
