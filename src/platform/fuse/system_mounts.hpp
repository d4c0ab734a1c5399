#pragma once
// The host's mount table, and the ways our FUSE mounts are taken down: the
// unmount commands and aborting a connection.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::platform::fuse {

struct MountEntry {
    int id = 0;
    int parent = 0;
    dev_t dev = 0;            // the mounted file system's device
    std::string mount_point;  // escapes decoded
    std::string fstype;
    std::string source;
};

// A device as the mount table writes it, "major:minor", and back.
std::string device_text(dev_t dev);
std::optional<dev_t> parse_device(std::string_view text);

// The host's mounts in table order; an unreadable table is empty.
std::vector<MountEntry> mount_table();
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// A FUSE mount that this library made under the name `fsname`.
bool is_fuse_mount_named(const MountEntry& entry, std::string_view fsname);

// The commands to try in turn to take `mount_point` down: a plain unmount,
// then a lazy detach. None of them looks at the mount point first, so none
// hangs on a file system that no longer answers.
std::vector<std::vector<std::string>> unmount_ladder(const std::string& mount_point);

// Ends the FUSE connection of the mount of device `dev` at `mount_point`,
// which must be the topmost mount there: every request waiting on it, and
// every later one, fails at once with ENOTCONN, so nothing can hang on it.
// Through the fuse control file system when it is mounted, else by a forced
// unmount (which also takes the mount down when nothing holds it). Needs
// root; false when no way worked.
bool abort_connection(dev_t dev, const std::string& mount_point);

}  // namespace halvo::platform::fuse
