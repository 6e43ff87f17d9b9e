#pragma once
// An owned directory stream (opendir/fdopendir), closed when the owner goes away.

#include <dirent.h>

#include <memory>

namespace velmora::platform {

struct DirStreamCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirStreamCloser>;

}  // namespace velmora::platform
