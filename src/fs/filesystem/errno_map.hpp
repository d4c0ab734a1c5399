#pragma once
// What a FUSE reply carries of a failure: one positive errno.
#include "base/error.hpp"

namespace halvo::fs::filesystem::posix {

// The positive errno a FUSE reply carries: an OS error keeps its number,
// a kind is mapped (unsupported is EOPNOTSUPP: ENOSYS would make the kernel
// treat the operation as unimplemented), anything else is EIO.
int host_errno(const IoError& error);
// EBADF as an OS error.
IoError bad_handle();

}  // namespace halvo::fs::filesystem::posix
