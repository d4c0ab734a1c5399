/*
 * Maps an IoError to the single positive errno a FUSE reply carries. It prefers the OS number the
 * error holds, and bad_handle supplies an EBADF error.
 */
#include "fs/filesystem/errno_map.hpp"

#include <cerrno>

namespace halvo::fs::filesystem::posix {

int host_errno(const IoError& error) {
    // A nonzero os_errno wins over the kind, so an OS error keeps its exact number.
    if (error.os_errno != 0) return error.os_errno;
    switch (error.kind) {
        case ErrorKind::NotFound: return ENOENT;
        case ErrorKind::PermissionDenied: return EACCES;
        case ErrorKind::AlreadyExists: return EEXIST;
        case ErrorKind::NotADirectory: return ENOTDIR;
        case ErrorKind::IsADirectory: return EISDIR;
        case ErrorKind::DirectoryNotEmpty: return ENOTEMPTY;
        case ErrorKind::ReadOnlyFilesystem: return EROFS;
        case ErrorKind::InvalidInput:
        case ErrorKind::InvalidFilename: return EINVAL;
        case ErrorKind::StorageFull: return ENOSPC;
        case ErrorKind::FileTooLarge: return EFBIG;
        case ErrorKind::CrossesDevices: return EXDEV;
        case ErrorKind::Unsupported: return EOPNOTSUPP;
        // Kinds with no mapping, such as OutOfMemory, become EIO.
        default: return EIO;
    }
}

IoError bad_handle() { return IoError::os(EBADF); }

}  // namespace halvo::fs::filesystem::posix
