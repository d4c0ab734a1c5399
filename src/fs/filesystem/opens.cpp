/*
 * Hands out open-file handles from a counter and counts open handles per inode, so `any_on` is a
 * lookup instead of a scan.
 */
#include "fs/filesystem/opens.hpp"

#include <fcntl.h>

namespace halvo::fs::filesystem {

// Read and write gives O_RDWR, write alone gives O_WRONLY, and anything else, including neither,
// gives O_RDONLY.
int OpenFlags::access() const { return read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY; }

std::uint64_t OpenTable::insert(Open open) {
    std::uint64_t h = next_++;
    handles_.emplace(h, open);
    ++per_inode_[open.inode];
    return h;
}

std::optional<Open> OpenTable::get(std::uint64_t handle) const {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return std::nullopt;
    return it->second;
}

std::optional<Open> OpenTable::remove(std::uint64_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return std::nullopt;
    Open o = it->second;
    handles_.erase(it);
    // A count is erased when it reaches zero, so a key is present only while the inode has open
    // handles.
    if (auto c = per_inode_.find(o.inode); c != per_inode_.end() && --c->second == 0) per_inode_.erase(c);
    return o;
}

bool OpenTable::any_on(std::uint64_t inode) const { return per_inode_.contains(inode); }

}  // namespace halvo::fs::filesystem
