#pragma once

// A runtime folder for Qt when the environment names none. Qt wants one of the user's own
// (XDG_RUNTIME_DIR); a service, su and a container leave it unset, and Qt then says so on
// standard error at every start ("QStandardPaths: XDG_RUNTIME_DIR not set"). Main thread only,
// before the application object, since it changes the environment.

#include <string>

namespace quellorn {

// A folder of this user's with no rights for anyone else (mode 0700), not a link:
// `<parent>/quellorn-runtime-<uid>`, made when missing, its mode set to 0700 when it is this
// user's; when that name is taken by anything else (a link, a file, someone else's folder), a new
// folder `<parent>/quellorn-runtime-<uid>-XXXXXX` of a name nobody can foresee. Empty when neither
// can be made.
std::string PrivateRuntimeFolder(const std::string& parent = "/tmp");

// Sets XDG_RUNTIME_DIR to PrivateRuntimeFolder() when it is unset or empty; leaves a set one alone.
void GiveQtARuntimeFolder();

}  // namespace quellorn
