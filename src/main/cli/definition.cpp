#include "cli/definition.hpp"

namespace velmora::cli {

Command command_tree() {
  return Command{
      .name = "velmora",
      .record = "Cli",
      .about = "Velmora for Zedorizid development",
  };
}

}  // namespace velmora::cli
