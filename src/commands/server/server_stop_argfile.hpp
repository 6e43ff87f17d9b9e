#pragma once
// The launch's stop key kept off the server's command line, which every local user can read: a
// private Java @argfile (0600, one link) in the user's private directory
// $HOME/Library/Application Support/Velmora/server-launch (0700), holding "-DSTOP.KEY={key}" and,
// when given, arguments too long for one command-line argument. Its modification time is set 2 s
// into the past, since the process scan trusts only an argfile older than the process it reads.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::commands {

// 64 lower-case hex characters of system randomness.
Result<std::string> new_server_stop_key();

// Writes a new argfile (a fresh random name, created exclusively) with one argument per line,
// each quoted for the Java launcher. Fails with the I/O error; nothing is left behind then.
Result<std::filesystem::path> write_server_launch_argfile(const std::vector<std::string>& arguments);

// The private directory's argfiles that the process names as "@{path}" on its command line.
std::vector<std::filesystem::path> server_launch_argfiles_of_process(std::uint32_t pid);

// Removes the argfiles of the private directory that no running process names as "@{path}" on
// its command line; silent about files it cannot remove.
void remove_unnamed_server_launch_argfiles();

}  // namespace velmora::commands
