#pragma once
// `Posix` answers FUSE's inode and handle operations over a path-based
// FileSystem, through the inode and open tables.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/filesystem/filesystem.hpp"
#include "fs/filesystem/inodes.hpp"
#include "fs/filesystem/opens.hpp"
// Its failures reach the kernel as posix::host_errno maps them.
#include "fs/filesystem/errno_map.hpp"
#include "base/lock.hpp"
#include "base/pathx.hpp"
#include "platform/fd.hpp"
#include "platform/hostfs.hpp"

namespace halvo::fs::filesystem {

// Names beginning with this are files unlinked while open; listings skip them.
// The rest of such a name is "<inode>-<pid>-<mount token>", so no two
// mounts, in this process or another, ever pick the same one.
inline constexpr std::string_view kHiddenPrefix = ".halvo-unlinked-";

// How long the kernel may trust what we tell it, in seconds: for paths in
// a host folder, which may change beside the mount, and for what only this
// mount changes, when the kernel can be told of every change it does not
// make itself.
inline constexpr double kChangingTimeout = 1.0;
inline constexpr double kLastingTimeout = 24 * 3600.0;

class Posix {
public:
    struct Entry {
        std::uint64_t inode;
        Stat stat;
        double timeout = kChangingTimeout;  // for the entry and its attributes
    };
    struct Created {
        std::uint64_t inode;
        Stat stat;
        std::uint64_t handle;
        double timeout = kChangingTimeout;
    };
    // Tells the kernel that the attributes of an inode changed where it could
    // not see it. Called on serving threads, also inside a request.
    using Notify = std::function<void(std::uint64_t inode)>;
    // Given an entry's inode, NUL-terminated name, mode and the offset after
    // it; answers true when the reply is full.
    using Emit = std::function<bool(std::uint64_t inode, const char* name, std::uint32_t mode,
                                    std::int64_t next_offset)>;

    explicit Posix(std::unique_ptr<FileSystem> fs);

    FileSystem& fs() { return *fs_; }
    // With a way to tell the kernel of changes, what only this mount changes
    // gets the lasting time-out. Set before serving starts.
    void set_notify(Notify notify) { notify_ = std::move(notify); }

    // The time-out for what the kernel caches of `inode`, and for the name
    // `name` in `parent` being missing.
    double timeout_of(std::uint64_t inode);
    double missing_timeout(std::uint64_t parent, std::string_view name);
    // Whether the kernel may keep the listing it cached of the folder at the
    // last open. It drops the listing itself on every change made through the
    // mount; a host folder's listing is kept only while the folder's times
    // are still those read as it was last listed from the start.
    bool keeps_listing(std::uint64_t inode);

    IoResult<Entry> lookup_child(std::uint64_t parent, std::string_view name);
    IoResult<Stat> stat_inode(std::uint64_t inode);
    // As access(2) with R_OK, W_OK and X_OK bits: the owner, group and
    // permission bits we report decide, for this process as the caller,
    // root passing all but execution of a node without any execute bit.
    IoResult<void> access_inode(std::uint64_t inode, int mask);
    // The size first, then the permission bits and times.
    IoResult<Stat> setattr_inode(std::uint64_t inode, std::optional<std::uint64_t> size,
                                 const SetAttr& attr = {});
    IoResult<std::uint64_t> open_inode(std::uint64_t inode, OpenFlags flags);
    // `mode`: the permission bits a new file gets; none keeps the tree's own.
    IoResult<Created> create_child(std::uint64_t parent, std::string_view name, OpenFlags flags,
                                   std::optional<std::uint32_t> mode = std::nullopt);
    // Fills `buf` from `offset`; 0 means end of file.
    IoResult<std::size_t> read_handle(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> buf);
    // The same bytes handed to `give` as the tree holds them; empty at the end.
    IoResult<void> read_handle_with(std::uint64_t handle, std::uint64_t offset, std::size_t size,
                                    const ReadInto& give);
    // Writes all of `data` or fails.
    IoResult<std::size_t> write_handle(std::uint64_t handle, std::uint64_t offset,
                                       std::span<const std::uint8_t> data);
    IoResult<void> flush_handle(std::uint64_t handle);
    // POSIX locks belong to an owner (a process, as the kernel names it),
    // flock locks to the handle; both are taken on the host file too, so
    // processes using the host folder, or another mount of it, see them.
    // Neither ever waits: a lock held elsewhere is EAGAIN, for the caller to
    // try again.
    IoResult<void> test_lock(std::uint64_t handle, std::uint64_t owner, platform::RangeLock& lock);
    IoResult<void> set_lock(std::uint64_t handle, std::uint64_t owner, const platform::RangeLock& lock);
    IoResult<void> flock_handle(std::uint64_t handle, int op);
    // The owner closed a descriptor of the file: its POSIX locks on it go.
    void release_owner_locks(std::uint64_t handle, std::uint64_t owner);
    // Whether the kernel may keep what it cached of the handle's file: only
    // this mount ever changes it.
    bool keeps_cache(std::uint64_t handle);
    IoResult<void> release_handle(std::uint64_t handle);
    IoResult<Entry> mkdir_child(std::uint64_t parent, std::string_view name,
                                std::optional<std::uint32_t> mode = std::nullopt);
    IoResult<void> rmdir_child(std::uint64_t parent, std::string_view name);
    IoResult<Entry> symlink_child(std::uint64_t parent, std::string_view name, std::string_view target);
    IoResult<std::string> readlink_inode(std::uint64_t inode);
    IoResult<Entry> link_child(std::uint64_t inode, std::uint64_t new_parent, std::string_view new_name);
    IoResult<Entry> mknod_child(std::uint64_t parent, std::string_view name, FileType type, std::uint32_t mode);
    IoResult<void> unlink_child(std::uint64_t parent, std::string_view name);
    IoResult<void> rename_child(std::uint64_t parent, std::string_view name, std::uint64_t new_parent,
                                std::string_view new_name);
    // A directory handle lists a snapshot of its entries, taken at offset 0,
    // with offsets as positions in it: entries present throughout are listed
    // once each, whatever changes meanwhile.
    IoResult<std::uint64_t> open_dir(std::uint64_t inode);
    IoResult<void> for_each_dirent(std::uint64_t dir_handle, std::uint64_t offset, const Emit& emit);
    void release_dir(std::uint64_t dir_handle);
    void forget_inode(std::uint64_t inode, std::uint64_t count);
    // Deletes every file still hidden: for when the kernel can send no more
    // releases, as after the session has ended.
    void drop_hidden();

private:
    struct Listed {
        std::uint64_t inode;
        Dirent entry;
    };
    using Listing = std::shared_ptr<const std::vector<Listed>>;
    struct DirHandle {
        std::uint64_t inode;
        Listing listing;
    };
    // A host folder's times as a listing of it began. Times older than a
    // tick of the host's clock are `settled`: any later change gives the
    // folder other times.
    struct FolderTimes {
        WallTime modified, changed;
        bool settled = false;
    };

    IoResult<std::string> path_of(std::uint64_t inode);
    IoResult<std::string> child_path(std::uint64_t parent, std::string_view name);
    struct Record {
        // "" when the name went to another file: the handle's own
        // descriptor still reaches its file.
        std::string path;
        Open open;
    };
    // The handle's record with its file's path.
    IoResult<Record> record_of(std::uint64_t handle);
    // A new handle on `inode`, with its own descriptor where the tree has them.
    IoResult<std::uint64_t> add_handle(std::uint64_t inode, const std::string& path, OpenFlags flags);
    // A description of the handle's file of its own, to hold locks: a second
    // open of the host file, or of an anchor standing in for an in-memory one.
    // Fails for a handle released meanwhile.
    IoResult<platform::Fd> lock_description(std::uint64_t handle, const Open& open);
    // The description `map` keeps at `key` for the handle, made when it has none.
    template <class Map, class Key>
    IoResult<std::shared_ptr<const platform::Fd>> kept_description(Map& map, const Key& key, std::uint64_t handle,
                                                                   const Open& open);
    IoResult<std::shared_ptr<const platform::Fd>> owner_locks(std::uint64_t handle, std::uint64_t owner);
    bool still_open(std::uint64_t handle);
    IoResult<std::optional<Stat>> realize_open(const std::string& path, OpenFlags flags);
    IoResult<std::vector<Listed>> dir_entries(std::uint64_t inode);
    std::optional<FolderTimes> folder_times(const std::string& dir);
    // The inode behind `path` when a handle is open on it.
    std::optional<std::uint64_t> open_inode_at(const std::string& path);
    bool any_open(std::uint64_t inode);
    // Opening an existing file as `flags` asks, checked as access_inode does.
    IoResult<void> check_open(const std::string& path, OpenFlags flags);
    // Gives a new node the asked permission bits where the tree chose others.
    IoResult<Stat> with_mode(const std::string& path, Stat st, std::optional<std::uint32_t> mode);
    // Whether only this mount changes the node, decided once per node; none
    // when it is gone. `path`, when the caller has it, saves looking it up.
    std::optional<bool> sole_writer(std::uint64_t inode, const std::string* path = nullptr);
    double timeout_for(std::uint64_t inode, const std::string& path);
    // A name's entry, holding one lookup reference; `id` joins the names of
    // one file.
    Entry interned(const std::string& path, const Stat& st, std::optional<NodeId> id = std::nullopt);
    // The kernel's attributes of the folder at `dir` are out of date.
    void folder_changed(std::string_view dir);
    std::string hidden_name(std::uint64_t inode, int attempt) const;
    // Renames an open file out of sight; its handles follow it.
    IoResult<std::string> hide(const std::string& path, std::uint64_t inode);
    // Deletes the inode's hidden file once no handle is left on it.
    IoResult<void> drop_if_closed(std::uint64_t inode);
    IoResult<void> drop_hidden_of(std::uint64_t inode);
    // Clears a directory that holds only hidden names: ours move to the root
    // of the tree, those of ended owners go. False when anything else is left.
    IoResult<bool> evacuate_hidden(const std::string& dir);
    // Runs `op`, and when it finds `dir` not empty, again once `dir` is
    // cleared of hidden files: they are out of sight, so the folder is empty
    // to its users.
    template <class Op>
    IoResult<void> past_hidden(const std::string& dir, Op op);
    // The inode of an open file that renaming `from` to `to` would replace.
    IoResult<std::optional<std::uint64_t>> open_replaced(const std::string& from, const std::string& to);
    // Puts a file hidden for a rename that then failed back at `path`.
    void unhide(const std::string& hidden, const std::string& path);
    // The tables follow a rename; `orphan`, a replaced file left unhidden,
    // stops naming any path.
    void follow_rename(const std::string& from, const std::string& to, std::optional<std::uint64_t> orphan);

    // The order the mutexes below are taken in: a thread holding one takes
    // only those of a later rank (see base/lock.hpp). Only locks_m_ then
    // handles_m_, and hiding_m_ then inodes_m_ or hidden_m_, are ever held
    // at once; the rest are held alone, around their tables. Only hiding_m_
    // is held over a call into the tree.
    enum Rank : unsigned {
        kLocksRank,    // first: a lock description is kept only for a handle still open
        kHandlesRank,  // under locks_m_ to see that a handle is still open
        kHidingRank,
        kInodesRank,
        kHiddenRank,
        kDirsRank,
    };

    std::unique_ptr<FileSystem> fs_;
    Notify notify_;
    std::string token_;  // this mount's part of hidden names
    lock::Ranked<kInodesRank> inodes_m_;  // guards inodes_
    InodeTable inodes_;
    lock::Ranked<kHandlesRank> handles_m_;  // guards handles_
    OpenTable handles_;
    lock::Ranked<kHiddenRank> hidden_m_;  // guards hidden_
    // Held while hidden files are deleted or moved out of a folder being
    // removed: a release's delete and the move of the same file never cross,
    // which would leave the file moved and no entry naming it.
    lock::Ranked<kHidingRank> hiding_m_;
    // Hidden path (a key) -> its inode; a file of several names may have more than one.
    std::map<std::string, std::uint64_t, pathx::Less> hidden_;
    lock::Ranked<kDirsRank> dirs_m_;  // guards dirs_, listed_ and next_dir_
    std::unordered_map<std::uint64_t, DirHandle> dirs_;
    std::unordered_map<std::uint64_t, FolderTimes> listed_;  // host folders, by inode
    std::uint64_t next_dir_ = 1;
    // Guards the lock descriptions below, kept while a handle is open on their file.
    lock::Ranked<kLocksRank> locks_m_;
    std::unordered_map<std::uint64_t, platform::Fd> anchors_;  // inode -> anchor
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<const platform::Fd>> owners_;  // (inode, owner)
    std::unordered_map<std::uint64_t, std::shared_ptr<const platform::Fd>> flocks_;  // handle -> its own
};

}  // namespace halvo::fs::filesystem
