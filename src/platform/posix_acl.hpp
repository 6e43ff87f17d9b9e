#pragma once
// Whether an open file or directory carries an access control list beyond its mode bits, read
// from the "system.posix_acl_access" attribute (directories also "system.posix_acl_default").
// A list of only the three base entries (owner, group, other) is the mode itself and counts as
// none; a file system without ACL support has none. Blocks in one or two fgetxattr calls.

#include "error/result.hpp"

namespace velmora::platform {

// True when an extended entry (named user or group, mask, any default list) is present; an Io
// error when an attribute cannot be read, so privacy that cannot be proved is refused.
Result<bool> has_extended_acl(int fd, bool directory);

}  // namespace velmora::platform
