/*
 * Fetches the library's error and warning codes and messages, turning a message that yields no
 * text into an empty string.
 */
#include "evtrix_wrapper/perror.h"

#include "natives.h"
#include "text.h"

namespace travek::evtrix_wrapper {

int Perrorno() { return TRAVEK_NATIVE(Perrorno)(); }

std::string Perror() { return detail::DecodeText(TRAVEK_NATIVE(Perror)()).value_or(""); }

int GetWarn() { return TRAVEK_NATIVE(GetWarn)(); }

std::string GetWarnMsg() { return detail::DecodeText(TRAVEK_NATIVE(GetWarnMsg)()).value_or(""); }

}  // namespace travek::evtrix_wrapper
