#pragma once
// Compare-and-replace of one IntelliJ run-configuration file.
//
// `atomic_replace_application_xml` replaces `target` with `replacement` only while the file
// still holds exactly `expected`: it compares once before it writes a temporary file next to
// the target and again just before the rename. Everything after the first comparison happens
// relative to the target's parent directory, opened once without following a symbolic link
// at its last component, so a directory swapped in meanwhile cannot redirect the write. The
// temporary file ".velmora-vm-arguments-<pid>-<16 hex>.tmp" is created exclusively with the
// target's permission bits and is gone afterwards, whatever happens. The target must be a
// regular file (a symbolic link is refused). Blocks on file-system calls only; takes no lock.
//
// Fails with "refusing to save Application VM arguments because the IntelliJ XML changed
// during the update" when either comparison fails (nothing is replaced), with the other
// texts of the rewrite for a missing parent or a non-plain target, and with `Io` for a
// failing system call. After a failed directory flush the new contents are already in place.

#include <filesystem>
#include <functional>
#include <string_view>

#include "error/result.hpp"

namespace velmora::project {

Status atomic_replace_application_xml(const std::filesystem::path& target, std::string_view expected,
                                      std::string_view replacement);

// A seam for tests: called with "temporary file written" after the temporary file was
// written and closed, before the second comparison. An empty function removes it.
using ApplicationXmlReplaceHook = std::function<void(std::string_view stage)>;
ApplicationXmlReplaceHook set_application_xml_replace_hook(ApplicationXmlReplaceHook hook);

}  // namespace velmora::project
