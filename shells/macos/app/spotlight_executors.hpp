#pragma once
// The system side of Spotlight control. macOS switches indexing with an administrator `mdutil`
// command and keeps folder exclusions through its metadata framework; neither exists here, so the
// system-wide controls and the project exclusions report themselves unavailable and the command
// executor starts no process (it has no elevated path at all). There is no status query.

#include <memory>

#include "spotlight/spotlight_indexing_preference.hpp"

namespace velmora::mac {

class SystemSpotlightIndexingCommandExecutor final : public SpotlightIndexingCommandExecuting {
 public:
  inline static const std::string metadataFrameworkPath =
      "/System/Library/Frameworks/CoreServices.framework/Frameworks/Metadata.framework/Metadata";
  // Executable osascript and mdutil and a loadable metadata framework; never the case here.
  static bool isAvailable();
  // Whether folder exclusions can be used: the metadata framework is there.
  static bool projectExclusionsAreAvailable();

  // Fails with `failed` without running anything.
  void execute(const SpotlightIndexingCommand& command, SpotlightReply<void> reply) override;
};

// The controller's executors on this system: the command executor above and the unavailable
// folder exclusion executor.
struct SystemSpotlightExecutors {
  std::shared_ptr<SpotlightIndexingCommandExecuting> command =
      std::make_shared<SystemSpotlightIndexingCommandExecutor>();
  std::shared_ptr<SpotlightProjectExclusionExecuting> projectExclusions =
      std::make_shared<UnavailableSpotlightProjectExclusionExecutor>();
};

}  // namespace velmora::mac
