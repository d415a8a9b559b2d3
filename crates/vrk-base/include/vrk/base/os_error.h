// Operating-system error codes (errno values) as text: the kind name, the C
// library's message, and the debug form every error value of the workspace
// uses. Pure functions; any thread.
#pragma once

#include <string>

namespace vrk::base {

// The kind of an errno value: PermissionDenied, NotFound, WouldBlock, ...;
// Uncategorized for a code without a kind of its own.
const char* error_kind(int code);

// The C library's message for `code` ("No such file or directory").
std::string errno_message(int code);

// Os { code: 2, kind: NotFound, message: "No such file or directory" }
std::string os_error_text(int code);

}  // namespace vrk::base
