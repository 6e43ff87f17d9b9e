#pragma once
// What a killed run of ours left beside a managed JAR: the hidden temporaries of its confined
// replacements (".{name}.velmora-{pid}-{nanos}-{counter}", confined_fs/temporary.hpp) for the JAR
// and its app-owned backup, partial or whole copies of bytes the JAR or the backup hold whole.

#include <filesystem>

#include "error/result.hpp"

namespace velmora::jar {

// Removes, beside `jar`, every such temporary of the JAR or of `backup` whose writer is gone: its
// pid is not running, or runs a process started after the name's time. Called while the caller
// holds the JAR's Fast Server Mode locks, under which no live writer of ours replaces either.
// Leaves anything else (a live writer's, a link, a directory, another user's). Io errors of the
// listing pass through.
Status remove_dead_writer_temporaries(const std::filesystem::path& jar, const std::filesystem::path& backup);

}  // namespace velmora::jar
