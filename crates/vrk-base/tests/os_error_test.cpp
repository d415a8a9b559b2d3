// errno values as kind names and as the debug form.
#include "vrk/base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vrk::base {
namespace {

// Several codes may share a kind, as EPERM and EACCES do. ENOEXEC and EISDIR are real codes, yet
// they are expected under the same Uncategorized as 0 and the unknown 99999.
TEST(OsError, KindsOfTheCodesLaunchesAndReadsMeet) {
  const std::pair<int, std::string_view> cases[] = {
      {EPERM, "PermissionDenied"},    {EACCES, "PermissionDenied"},    {ENOENT, "NotFound"},
      {E2BIG, "ArgumentListTooLong"}, {EAGAIN, "WouldBlock"},          {ENOMEM, "OutOfMemory"},
      {ENOTDIR, "NotADirectory"},     {ETXTBSY, "ExecutableFileBusy"}, {ENAMETOOLONG, "InvalidFilename"},
      {ELOOP, "FilesystemLoop"},      {ENOEXEC, "Uncategorized"},      {EISDIR, "Uncategorized"},
      {0, "Uncategorized"},           {99999, "Uncategorized"},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(error_kind(code), kind) << code;
}

// The texts are compared whole, with Linux's numbers for the codes and the quotes around the
// message. ENOEXEC shows that an Uncategorized code still carries its own message, and 99999 that
// an unknown code is named by its number.
TEST(OsError, DebugFormCarriesCodeKindAndQuotedMessage) {
  EXPECT_EQ(os_error_text(ENOENT), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(os_error_text(EACCES), "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
  EXPECT_EQ(os_error_text(ENOEXEC), "Os { code: 8, kind: Uncategorized, message: \"Exec format error\" }");
  EXPECT_EQ(errno_message(99999), "Unknown error 99999");
}

}  // namespace
}  // namespace vrk::base
