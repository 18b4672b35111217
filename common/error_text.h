#pragma once

// The system's text for an errno value ("No such file or directory"). Safe to use from several
// threads, which strerror is not.

#include <string>

namespace quellorn {

std::string ErrorText(int error_number);

}  // namespace quellorn
