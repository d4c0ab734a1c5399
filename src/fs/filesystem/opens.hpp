#pragma once
// FUSE names open files by handles; the open table keeps, for each, the
// inode and the way it was opened.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/fd.hpp"

namespace halvo::fs::filesystem {

struct OpenFlags {
    bool read = false;
    bool write = false;
    bool truncate = false;  // cut to 0 when opened, unless this open created it
    bool create = false;
    bool create_new = false;  // with create: fail when the file exists

    // O_RDONLY, O_WRONLY or O_RDWR.
    int access() const;
};

struct Open {
    std::uint64_t inode = 0;
    OpenFlags flags;
    // The handle's own descriptor of a host file, for its reads, writes and
    // locks; none for a file of the in-memory tree.
    std::shared_ptr<const platform::Fd> fd;
};

// Handles start at 1 and are never reused.
class OpenTable {
public:
    std::uint64_t insert(Open open);
    std::optional<Open> get(std::uint64_t handle) const;
    std::optional<Open> remove(std::uint64_t handle);
    bool any_on(std::uint64_t inode) const;

private:
    std::unordered_map<std::uint64_t, Open> handles_;
    std::unordered_map<std::uint64_t, std::size_t> per_inode_;  // open handles on each inode
    std::uint64_t next_ = 1;
};

}  // namespace halvo::fs::filesystem
