#pragma once

// Where this program's file lies, and the folder and file-name parts of a path. Safe from any
// thread.

#include <string>
#include <string_view>

namespace quellorn {

// The full path of the running program's file (/proc/self/exe); empty, with errno set, when the
// system cannot say.
std::string ProgramPath();

// Everything up to and including the last "/": the folder that beside-the-program files are
// found in. Empty for a bare name, which means the working folder.
std::string FolderOf(std::string_view path);

// Everything after the last "/": the file's own name. The whole of a bare name.
std::string FileNameOf(std::string_view path);

}  // namespace quellorn
