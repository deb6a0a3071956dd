#pragma once
// Helpers of the Windows twins only: UTF-8 text of the program against the UTF-16 of Win32, and
// the system's messages.

#include <string>
#include <string_view>

namespace gorva::common {

// UTF-8 to UTF-16; a byte that is not UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's message for an error code, in UTF-8, without the final full stop and line end.
std::string SystemMessage(unsigned long code);

// The message of GetLastError().
std::string LastError();

}  // namespace gorva::common
