#pragma once
// FUSE names files by inode numbers; the trees name them by path. The inode
// table joins the two.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/filesystem/filesystem.hpp"
#include "base/pathx.hpp"

namespace halvo::fs::filesystem {

inline constexpr std::uint64_t kRootInode = 1;
// Numbers handed out by listings alone that may stay alive at once.
inline constexpr std::size_t kListedInodes = 65536;

struct InodeData {
    std::string path;  // "" once the path names another file (see `detach`)
    std::uint64_t lookups = 0;
    // For a file of several names (hard links): which node it is, and its
    // names known here besides `path`, one of which takes over when `path` goes.
    std::optional<NodeId> id;
    std::vector<std::string> aliases;
    // Whether only this mount changes it (see FileSystem::sole_writer); none
    // until first asked. A node never moves between trees.
    std::optional<bool> sole;
};

// Paths are keyed by components: "/a/." is "/a", "/a/.." is its own key.
// Numbers come only from `next` and are never handed out twice. Path entries
// are kept in component order, so a subtree is one range: renaming or
// removing a directory touches only what lies under it.
class InodeTable {
public:
    InodeTable();

    // The number for the path, taking one lookup reference. `id`, given for
    // a file of several names, gives every name of one file one number.
    std::uint64_t intern(std::string_view path, std::optional<NodeId> id = std::nullopt);
    // `path` is a new name of the file `number` (a hard link); takes one
    // lookup reference on it.
    void add_name(std::uint64_t number, std::string_view path, NodeId id);
    // The number for the path without a reference (for listings).
    std::uint64_t number_for(std::string_view path);
    std::optional<std::uint64_t> number_of(std::string_view path) const;
    std::optional<std::string> path_of(std::uint64_t number) const;
    std::optional<std::uint64_t> lookups_of(std::uint64_t number) const;
    // None when the record is gone; a record not yet decided answers `undecided`.
    enum class Sole { No, Yes, Undecided };
    std::optional<Sole> sole_of(std::uint64_t number) const;
    void set_sole(std::uint64_t number, bool sole);
    void forget(std::uint64_t number, std::uint64_t count);
    void reclaim_if_unreferenced(std::uint64_t number);
    // Drop path entries; the records keep answering `path_of`.
    void evict_path(std::string_view path);
    void evict_subtree(std::string_view path);
    // Move the path and everything under it after a rename.
    void rekey_subtree(std::string_view from, std::string_view to);
    // The record stops naming any path, so its users get not found.
    void detach(std::uint64_t number);

private:
    using Paths = std::map<std::string, std::uint64_t, pathx::Less>;

    // One lookup reference on `record`, joined to the file `id` names when it
    // was not yet known as a file of several names.
    void take(std::uint64_t number, InodeData& record, std::optional<NodeId> id);
    void drop_entry_of(std::uint64_t number, const InodeData& record);
    // `key` no longer names the file `number`: another of its names takes over.
    void drop_name(std::uint64_t number, const std::string& key);
    // The entries at or under `key`.
    std::pair<Paths::iterator, Paths::iterator> subtree(const std::string& key);

    std::deque<std::uint64_t> fifo_;
    std::unordered_map<std::uint64_t, InodeData> records_;
    Paths paths_;
    std::map<NodeId, std::uint64_t> linked_;  // files of several names
    std::uint64_t next_ = 2;
};

}  // namespace halvo::fs::filesystem
