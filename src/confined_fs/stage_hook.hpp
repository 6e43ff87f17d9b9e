#pragma once
// A seam for tests: one process-wide callback that the confined operations invoke at each
// named stage of their re-checks (the stage texts that their messages quote, such as
// "immediately before commit"), with the entry name about to be checked, before the check
// looks at the directory. A bounded read also reports "before the bytes are read" and
// "after the bytes were read", and a compare-and-replace that changed the file, once it is
// complete, `kUpdateCompletedStage`. A test uses it to rename, rewrite or link real files at an
// exact moment; nothing is faked.
//
// The callback runs synchronously on the thread of the operation. With no callback set a
// stage costs one atomic load.

#include <functional>
#include <string_view>

namespace velmora::confined_fs {

inline constexpr std::string_view kUpdateCompletedStage = "after the update was completed";

using StageHook = std::function<void(std::string_view stage, std::string_view name)>;

// Installs the callback (an empty one removes it) and returns the previous one.
StageHook set_stage_hook(StageHook hook);

// Invokes the callback, when one is set.
void reach_stage(std::string_view stage, std::string_view name);

}  // namespace velmora::confined_fs
