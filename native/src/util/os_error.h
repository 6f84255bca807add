// One place that turns OS error codes into the product's text form: "<description> (os error N)".
#pragma once

#include <string>

namespace kelo::util {

std::string os_error_text(int error_number);
// The text of the calling thread's errno.
std::string last_os_error_text();

}  // namespace kelo::util
