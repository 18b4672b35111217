#pragma once

// Whole reads and writes on a descriptor, past short counts and interrupted calls. Each call
// works on the descriptor it is given; safe from several threads on different descriptors.

#include <cstddef>
#include <string>
#include <string_view>

namespace quellorn {

// Appends everything up to the end of the file to `text`. 0, or the errno of the failed read.
int ReadAll(int fd, std::string& text);

// Writes all of `bytes`. 0, or the errno of the failed write; `written` (when given) counts
// what reached the file either way.
int WriteAll(int fd, std::string_view bytes, std::size_t* written = nullptr);

}  // namespace quellorn
