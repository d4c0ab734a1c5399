/*
 * Keeps a two-way map between FUSE inode numbers and path keys: records by number, path entries by
 * component-ordered key, and a node-id index so every name of a multi-name file shares one number.
 * `intern` and `add_name` take lookup references, and `forget` returns them. Once a record has no
 * references, `reclaim_if_unreferenced` erases it along with each path and link entry that still
 * points at it. `number_for` hands out reference-free numbers for listings, bounded by a FIFO.
 * Renames and removals edit whole key ranges, while records keep answering `path_of` until
 * `detach` clears them.
 */
#include "fs/filesystem/inodes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/pathx.hpp"

namespace halvo::fs::filesystem {

InodeTable::InodeTable() {
    // The root starts with one lookup, and both `forget` and `reclaim_if_unreferenced` skip it, so
    // it is never erased.
    records_.emplace(kRootInode, InodeData{"/", 1, std::nullopt, {}, std::nullopt});
    paths_.emplace("/", kRootInode);
}

std::uint64_t InodeTable::intern(std::string_view path, std::optional<NodeId> id) {
    std::string key = pathx::key(path);
    if (auto it = paths_.find(key); it != paths_.end()) {
        if (auto rec = records_.find(it->second); rec != records_.end()) {
            take(it->second, rec->second, id);
            return it->second;
        }
        paths_.erase(it);  // stale: its record was reclaimed
    }
    if (id) {
        // Another name of the same node already has a number, so this path becomes one more name
        // of that record instead of getting a number of its own.
        if (auto l = linked_.find(*id); l != linked_.end()) {
            add_name(l->second, key, *id);
            return l->second;
        }
    }
    // `next_` starts at 2, so it never hands out the root's number, and it only counts up.
    std::uint64_t n = next_++;
    records_.insert_or_assign(n, InodeData{key, 1, id, {}, std::nullopt});
    paths_.insert_or_assign(std::move(key), n);
    if (id) linked_.insert_or_assign(*id, n);
    return n;
}

void InodeTable::add_name(std::uint64_t number, std::string_view path, NodeId id) {
    auto rec = records_.find(number);
    if (rec == records_.end()) return;
    std::string key = pathx::key(path);
    auto& r = rec->second;
    take(number, r, id);
    // The path is empty after `detach`, so this name becomes the main path again.
    if (r.path.empty()) {
        r.path = key;
    } else if (r.path != key && std::find(r.aliases.begin(), r.aliases.end(), key) == r.aliases.end()) {
        r.aliases.push_back(key);
    }
    paths_.insert_or_assign(std::move(key), number);
}

void InodeTable::take(std::uint64_t number, InodeData& record, std::optional<NodeId> id) {
    ++record.lookups;
    // `try_emplace` fails when the id already maps to another number; the record then stays
    // unlinked, so each id maps to one number.
    if (id && !record.id && linked_.try_emplace(*id, number).second) record.id = id;
}

void InodeTable::drop_name(std::uint64_t number, const std::string& key) {
    auto rec = records_.find(number);
    if (rec == records_.end()) return;
    auto& r = rec->second;
    // For example, path "/a" with aliases {"/b"}: dropping "/a" leaves path "/b" and no aliases.
    // With no alias the path stays, so `path_of` still answers.
    std::erase(r.aliases, key);
    if (r.path == key && !r.aliases.empty()) {
        r.path = std::move(r.aliases.back());
        r.aliases.pop_back();
    }
}

std::uint64_t InodeTable::number_for(std::string_view path) {
    std::string key = pathx::key(path);
    if (auto it = paths_.find(key); it != paths_.end()) return it->second;
    std::uint64_t n = next_++;
    // A listed number has zero lookups; a later `intern` of the same path finds it and takes the
    // first reference.
    records_.insert_or_assign(n, InodeData{key, 0, std::nullopt, {}, std::nullopt});
    paths_.insert_or_assign(std::move(key), n);
    // Only numbers from listings enter the FIFO. When the 65537th arrives, the oldest leaves and
    // is erased only if nothing interned it meanwhile.
    fifo_.push_back(n);
    if (fifo_.size() > kListedInodes) {
        std::uint64_t oldest = fifo_.front();
        fifo_.pop_front();
        reclaim_if_unreferenced(oldest);
    }
    return n;
}

std::optional<std::uint64_t> InodeTable::number_of(std::string_view path) const {
    auto it = paths_.find(pathx::key(path));
    if (it == paths_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> InodeTable::path_of(std::uint64_t number) const {
    auto it = records_.find(number);
    if (it == records_.end() || it->second.path.empty()) return std::nullopt;
    return it->second.path;
}

std::optional<std::uint64_t> InodeTable::lookups_of(std::uint64_t number) const {
    auto it = records_.find(number);
    if (it == records_.end()) return std::nullopt;
    return it->second.lookups;
}

std::optional<InodeTable::Sole> InodeTable::sole_of(std::uint64_t number) const {
    auto it = records_.find(number);
    if (it == records_.end()) return std::nullopt;
    if (!it->second.sole) return Sole::Undecided;
    return *it->second.sole ? Sole::Yes : Sole::No;
}

void InodeTable::set_sole(std::uint64_t number, bool sole) {
    if (auto it = records_.find(number); it != records_.end()) it->second.sole = sole;
}

void InodeTable::forget(std::uint64_t number, std::uint64_t count) {
    if (number == kRootInode) return;
    auto it = records_.find(number);
    if (it == records_.end()) return;
    // Clamped so an oversized count gives zero instead of wrapping: lookups 2 and count 5 leaves
    // 0.
    it->second.lookups -= std::min(it->second.lookups, count);
    reclaim_if_unreferenced(number);
}

void InodeTable::reclaim_if_unreferenced(std::uint64_t number) {
    auto it = records_.find(number);
    if (it == records_.end() || it->second.lookups > 0 || number == kRootInode) return;
    // The entries go first, because `drop_entry_of` reads the record's path and aliases.
    drop_entry_of(number, it->second);
    records_.erase(it);
}

void InodeTable::drop_entry_of(std::uint64_t number, const InodeData& record) {
    // The path may name another number by now (a rename over it).
    auto drop = [&](const std::string& path) {
        auto p = paths_.find(path);
        if (p != paths_.end() && p->second == number) paths_.erase(p);
    };
    drop(record.path);
    for (const auto& a : record.aliases) drop(a);
    if (record.id) {
        // The link entry is removed only while it still names this number.
        if (auto l = linked_.find(*record.id); l != linked_.end() && l->second == number) linked_.erase(l);
    }
}

void InodeTable::evict_path(std::string_view path) {
    auto it = paths_.find(pathx::key(path));
    if (it == paths_.end()) return;
    std::uint64_t n = it->second;
    // The key is copied because erasing the entry frees the string that `it->first` refers to.
    std::string key = it->first;
    paths_.erase(it);
    drop_name(n, key);
}

std::pair<InodeTable::Paths::iterator, InodeTable::Paths::iterator> InodeTable::subtree(const std::string& key) {
    // Relies on `pathx::Less` placing everything under a key right after it, so the loop stops at
    // the first entry outside the subtree.
    auto first = paths_.lower_bound(key);
    auto last = first;
    while (last != paths_.end() && pathx::at_or_under(last->first, key)) ++last;
    return {first, last};
}

void InodeTable::evict_subtree(std::string_view path) {
    auto [first, last] = subtree(pathx::key(path));
    paths_.erase(first, last);
}

void InodeTable::rekey_subtree(std::string_view from_path, std::string_view to_path) {
    std::string from = pathx::key(from_path);
    std::string to = pathx::key(to_path);
    // A rename into its own subtree, or onto an ancestor, changes nothing here; for example "/a"
    // to "/a/b".
    if (pathx::at_or_under(from, to) || pathx::at_or_under(to, from)) return;
    // What the rename replaced; its records keep their paths, but a file of
    // several names answers by another of them.
    auto [tf, tl] = subtree(to);
    std::vector<std::pair<std::uint64_t, std::string>> replaced;
    // The entries are copied out before the range is erased, since erasing invalidates the
    // iterators.
    for (auto it = tf; it != tl; ++it) replaced.emplace_back(it->second, it->first);
    paths_.erase(tf, tl);
    for (const auto& [n, key] : replaced) {
        if (auto rec = records_.find(n); rec != records_.end() && !rec->second.aliases.empty()) drop_name(n, key);
    }
    // Records without an entry here were removed or replaced before: they
    // keep the path they had.
    std::vector<std::pair<std::string, std::uint64_t>> moved;
    auto [ff, fl] = subtree(from);
    for (auto it = ff; it != fl; ++it) {
        std::string moved_path = pathx::rebase(it->first, from, to);
        if (auto rec = records_.find(it->second); rec != records_.end()) {
            // The path is replaced only when it still equals this entry's key; an alias equal to
            // the key is replaced the same way.
            if (rec->second.path == it->first) rec->second.path = moved_path;
            std::replace(rec->second.aliases.begin(), rec->second.aliases.end(), it->first, moved_path);
        }
        moved.emplace_back(std::move(moved_path), it->second);
    }
    // The old range is erased first and the new keys are inserted after, so the loop never walks a
    // map it is changing.
    paths_.erase(ff, fl);
    for (auto& [p, n] : moved) paths_.insert_or_assign(std::move(p), n);
}

void InodeTable::detach(std::uint64_t number) {
    if (number == kRootInode) return;
    auto it = records_.find(number);
    if (it == records_.end()) return;
    auto& r = it->second;
    if (!r.aliases.empty()) {
        // Only this name went to another file: the others still lead here.
        auto p = paths_.find(r.path);
        if (p != paths_.end() && p->second == number) paths_.erase(p);
        // The path is passed as a copy because `drop_name` reassigns `r.path`, which a reference
        // argument would alias.
        drop_name(number, std::string(r.path));
        return;
    }
    // A single-name record loses every entry and its path, so `path_of` answers nothing while the
    // record lives on until its lookups are forgotten.
    drop_entry_of(number, r);
    r.path.clear();
}

}  // namespace halvo::fs::filesystem
