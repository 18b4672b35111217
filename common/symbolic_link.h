#pragma once

// Where a chain of symbolic links ends. Safe from any thread.

#include <optional>
#include <string>

namespace quellorn {

// The path the last component of `path` leads to when its chain of symbolic links is followed,
// whether or not a file stands there yet: writing through a link must write its target and
// leave the link. A path that is no link comes back as it is. Empty, with errno set to ELOOP,
// for a chain that never ends.
std::optional<std::string> FollowLinks(std::string path);

}  // namespace quellorn
