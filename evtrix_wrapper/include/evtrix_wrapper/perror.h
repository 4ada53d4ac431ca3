// The error and warning state of the maker's libraries (numbers and texts are theirs).
#pragma once

#include <string>

namespace travek::evtrix_wrapper {

int Perrorno();
// The current error text; empty when the library gives none. Throws DecodeError on a
// text that is not UTF-8.
std::string Perror();
int GetWarn();
std::string GetWarnMsg();

}  // namespace travek::evtrix_wrapper
