/*
 * Decides from files on disk whether Spotlight control is offered, and answers commands with a
 * failure without starting a process.
 */
#include "spotlight_executors.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace velmora::mac {

namespace {

bool isExecutableFile(const std::string& path) {
  // stat follows links, so a link to a regular file passes; S_ISREG keeps out directories, which
  // can carry the execute bit too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool SystemSpotlightIndexingCommandExecutor::isAvailable() {
  return isExecutableFile(SpotlightIndexingPreference::osascriptExecutablePath) &&
         isExecutableFile(SpotlightIndexingPreference::mdutilExecutablePath) && isFile(metadataFrameworkPath);
}

bool SystemSpotlightIndexingCommandExecutor::projectExclusionsAreAvailable() { return isFile(metadataFrameworkPath); }

void SystemSpotlightIndexingCommandExecutor::execute(const SpotlightIndexingCommand&, SpotlightReply<void> reply) {
  // The reply runs before execute returns, so a caller must be ready for its callback inside the
  // call.
  reply(std::unexpected(SpotlightError{SpotlightIndexingExecutionError::failed}));
}

}  // namespace velmora::mac
