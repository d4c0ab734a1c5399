/*
 * An in-memory tree of shared, reference-counted nodes. Bytes is a malloc'd buffer that grows by
 * doubling and holds file content. A Node keeps a body variant (Dir, File, Link or Special), its
 * own mutex, owner, mode, times, link count and a process-wide serial used as its inode. InMemFs
 * splits each path into checked components and walks from root_ holding one node's lock at a time.
 * A change locks the parent and, nested inside, the child. Hard links are one NodeRef held in
 * several directories and counted by nlink. Links are never followed.
 */
#include "fs/filesystem/impl/inmem.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include "base/lock.hpp"
#include "base/pathx.hpp"
#include "base/utf8.hpp"
#include "platform/hostfs.hpp"

namespace halvo::fs::filesystem::impl {

namespace {

Unexpected<IoError> kind(ErrorKind k) { return fail(IoError(k)); }

}  // namespace

// A moved-from buffer is left empty, with a null pointer and zero size and capacity, which free
// and later writes accept.
Bytes::Bytes(Bytes&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}

Bytes& Bytes::operator=(Bytes&& o) noexcept {
    if (this != &o) {
        // The old block is freed before o's is taken, so assignment never leaks.
        std::free(p_);
        p_ = std::exchange(o.p_, nullptr);
        size_ = std::exchange(o.size_, 0);
        cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
}

Bytes::~Bytes() { std::free(p_); }

std::optional<Bytes> Bytes::of(std::string_view content) {
    Bytes b;
    // This fails only when allocation fails. Empty content reserves 0 bytes, copies nothing and
    // yields an empty buffer with no allocation.
    if (!b.write(0, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})) return std::nullopt;
    return b;
}

bool Bytes::reserve(std::uint64_t size) {
    if (size <= cap_) return true;
    // Sizes above SIZE_MAX / 2 fail before cap_ * 2 is used, which also keeps a 64-bit size from
    // being narrowed on a smaller size_t.
    if (size > SIZE_MAX / 2) return false;
    // Doubling, so a file written from start to end is moved a few times at most.
    std::size_t cap = std::max<std::size_t>(size, cap_ * 2);
    // realloc of a null p_ acts as malloc. If it fails, the old block and cap_ are left as they
    // were.
    auto* p = static_cast<std::uint8_t*>(std::realloc(p_, cap));
    if (!p) return false;
    p_ = p;
    cap_ = cap;
    return true;
}

bool Bytes::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // The in-memory callers bound offset and length by kMaxFile first, so end is the new length at
    // most.
    std::uint64_t end = offset + data.size();
    if (!reserve(end)) return false;
    // A write past the end zero-fills the gap. For example, with size 10, a write at offset 16
    // zeroes bytes 10 through 15 first.
    if (offset > size_) std::memset(p_ + size_, 0, offset - size_);
    if (!data.empty()) std::memcpy(p_ + offset, data.data(), data.size());
    // The size only grows; a write inside the content leaves it unchanged.
    size_ = std::max<std::size_t>(size_, end);
    return true;
}

bool Bytes::resize(std::uint64_t size) {
    if (size > size_) {
        if (!reserve(size)) return false;
        // Growing zero-fills the new tail, as truncate does on a host.
        std::memset(p_ + size_, 0, size - size_);
    }
    size_ = size;
    // A file cut down to a fraction gives the rest of its memory back.
    if (size_ < cap_ / 4) {
        if (size_ == 0) {
            // Zero frees the block outright rather than calling realloc with size 0, whose result
            // varies by implementation.
            std::free(std::exchange(p_, nullptr));
            cap_ = 0;
        } else if (auto* p = static_cast<std::uint8_t*>(std::realloc(p_, size_))) {
            p_ = p;
            cap_ = size_;
        }
    }
    return true;
}

namespace {

NodeRef new_node(Node::Body body, std::uint32_t mode) {
    auto n = std::make_shared<Node>();
    n->body = std::move(body);
    n->mode = mode;
    // The counter is shared by every InMemFs in the process, so serials are unique across trees
    // and start at 1. Relaxed order is enough because only uniqueness matters.
    static std::atomic<std::uint64_t> next_serial{1};
    n->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    // New nodes belong to the effective uid and gid, and all four times start equal.
    n->uid = ::geteuid();
    n->gid = ::getegid();
    n->modified = n->accessed = n->changed = n->created = WallTime::now();
    return n;
}

}  // namespace

NodeRef Node::new_dir() { return new_node(Dir{}, kDirMode); }

NodeRef Node::new_file(Bytes data) { return new_node(File{std::move(data)}, kFileMode); }

// Links get 0777, and apply never changes it.
NodeRef Node::new_link(std::string target) { return new_node(Link{std::move(target)}, 0777); }

// Any file-type bits in mode are dropped; only permission bits stay.
NodeRef Node::new_special(FileType type, std::uint32_t mode) { return new_node(Special{type}, mode & platform::kPermissionBits); }

// Content and directory changes move modified and changed, never accessed.
void Node::touch() { modified = changed = WallTime::now(); }

IoResult<void> Node::apply(const SetAttr& attr) {
    // Non-root callers may not give the node to another uid, must own it to change its gid or
    // mode, and may give it only to a group they are in. Root skips every check.
    if (::geteuid() != 0) {
        bool owner = uid == ::geteuid();
        if ((attr.uid && *attr.uid != uid) || ((attr.gid || attr.mode) && !owner) ||
            (attr.gid && *attr.gid != gid && !in_group(*attr.gid)))
            return fail(IoError::os(EPERM));
    }
    if (attr.uid || attr.gid) {
        // As the host does: a file changing hands loses its set-id bits.
        if (!is_dir()) {
            // setuid always goes, but setgid goes only with group-execute set. For example, 06755
            // becomes 0755, while 02644 keeps its setgid bit.
            mode &= ~std::uint32_t{S_ISUID};
            if (mode & S_IXGRP) mode &= ~std::uint32_t{S_ISGID};
        }
        uid = attr.uid.value_or(uid);
        gid = attr.gid.value_or(gid);
    }
    // A link keeps the bits it was made with.
    if (attr.mode && !is_link()) mode = *attr.mode & platform::kPermissionBits;
    if (attr.accessed) accessed = *attr.accessed;
    if (attr.modified) modified = *attr.modified;
    // changed moves on every successful call, even when attr is empty.
    changed = WallTime::now();
    return {};
}

Stat Node::stat() const {
    Stat s;
    s.modified = modified;
    s.accessed = accessed;
    s.changed = changed;
    s.created = created;
    struct Kind {
        Stat& s;
        void operator()(const Dir&) const { s.type = FileType::Dir; }
        // A file's size is its content length, and its type stays the default File.
        void operator()(const File& f) const { s.size = f.data.size(); }
        void operator()(const Link& l) const {
            s.type = FileType::Symlink;
            s.size = l.target.size();
        }
        void operator()(const Special& sp) const { s.type = sp.type; }
    };
    std::visit(Kind{s}, body);
    s.mode = mode;
    s.uid = uid;
    s.gid = gid;
    s.nlink = nlink;
    s.id = NodeId{0, serial};  // no host device is 0
    return s;
}

namespace inmem {

IoResult<std::vector<std::string_view>> components(std::string_view path) {
    std::vector<std::string_view> names;
    for (auto c : pathx::components(path)) {
        // ".." is refused here rather than folded, and so are names that are not UTF-8. An empty
        // path gives no names, which is the root.
        if (c == ".." || !utf8::valid(c)) return kind(ErrorKind::InvalidFilename);
        // For example, a 256-byte name fails with ENAMETOOLONG; 255 bytes are still taken.
        if (c.size() > kNameMax) return fail(IoError::os(ENAMETOOLONG));
        names.emplace_back(c);
    }
    return names;
}

}  // namespace inmem

InMemFs::InMemFs() : root_(Node::new_dir()) {}

// Only one node's lock is held at a time. The child's reference is copied before unlocking, so the
// child stays alive even if another thread removes its entry meanwhile.
IoResult<NodeRef> InMemFs::navigate(NodeRef node, std::span<const std::string_view> names) {
    for (const auto& name : names) {
        auto g = lock::lock(node->m);
        if (!node->is_dir()) return kind(ErrorKind::NotADirectory);
        auto& entries = node->dir().entries;
        auto it = entries.find(name);
        if (it == entries.end()) return kind(ErrorKind::NotFound);
        NodeRef child = it->second;
        g.unlock();
        node = std::move(child);
    }
    return node;
}

IoResult<std::pair<NodeRef, std::string>> InMemFs::parent_of(std::string_view path) {
    HALVO_TRY(auto names, inmem::components(path));
    // The root has no parent, so creating or removing "" or "/" is an invalid file name.
    if (names.empty()) return kind(ErrorKind::InvalidFilename);
    // The parent is found through every name but the last, and the last name comes back as an
    // owned string.
    HALVO_TRY(auto parent, navigate(root_, std::span(names).first(names.size() - 1)));
    return std::pair{std::move(parent), std::string(names.back())};
}

IoResult<NodeRef> InMemFs::file_at(std::string_view path) {
    HALVO_TRY(auto names, inmem::components(path));
    HALVO_TRY(auto node, navigate(root_, names));
    auto g = lock::lock(node->m);
    // Only regular files pass. A link is not followed (ELOOP), and a FIFO or socket is EINVAL.
    if (node->is_dir()) return kind(ErrorKind::IsADirectory);
    if (node->is_link()) return fail(IoError::os(ELOOP));
    if (node->is_special()) return fail(IoError::os(EINVAL));
    return node;
}

IoResult<bool> InMemFs::contains(std::string_view path) {
    HALVO_TRY(auto names, inmem::components(path));
    auto r = navigate(root_, names);
    if (r) return true;
    // A missing name anywhere along the path is false. Other failures, such as a file met midway,
    // are errors.
    if (r.error().kind == ErrorKind::NotFound) return false;
    return fail(std::move(r).error());
}

IoResult<NodeRef> InMemFs::dir_all(std::span<const std::string_view> names) {
    NodeRef node = root_;
    for (const auto& name : names) {
        auto g = lock::lock(node->m);
        if (!node->is_dir()) return kind(ErrorKind::NotADirectory);
        auto& entries = node->dir().entries;
        auto it = entries.find(name);
        if (it == entries.end()) {
            // A missing directory is created on the way, and its parent is touched for each one
            // made.
            it = entries.emplace(std::string(name), Node::new_dir()).first;
            node->touch();
        }
        NodeRef child = it->second;
        g.unlock();
        node = std::move(child);
    }
    auto g = lock::lock(node->m);
    // This catches a last name that exists as something other than a directory. For example,
    // mkdir_all("a/b") where b is a file fails with NotADirectory.
    if (!node->is_dir()) return kind(ErrorKind::NotADirectory);
    return node;
}

IoResult<void> InMemFs::mkdir_all(std::string_view path) {
    HALVO_TRY(auto names, inmem::components(path));
    HALVO_TRY(auto node, dir_all(names));
    (void)node;
    return {};
}

IoResult<Stat> InMemFs::insert(std::string_view path, NodeRef node, const Adopt& adopt) {
    HALVO_TRY(auto pn, parent_of(path));
    auto& [parent, name] = pn;
    // The parent stays locked from the existence check to the emplace, so two inserts of one name
    // cannot both succeed.
    auto g = lock::lock(parent->m);
    if (!parent->is_dir()) return kind(ErrorKind::NotADirectory);
    auto& entries = parent->dir().entries;
    if (entries.contains(name)) return kind(ErrorKind::AlreadyExists);
    Stat st;
    {
        auto gn = lock::lock(node->m);
        if (adopt) {
            // adopt runs under both locks, after the name check. If it fails, the directory is
            // left unchanged.
            HALVO_CHECK(adopt(*node));
        }
        st = node->stat();
    }
    entries.emplace(std::move(name), std::move(node));
    parent->touch();
    return st;
}

IoResult<void> InMemFs::remove(std::string_view path, bool want_dir) {
    HALVO_TRY(auto pn, parent_of(path));
    auto& [parent, name] = pn;
    auto g = lock::lock(parent->m);
    if (!parent->is_dir()) return kind(ErrorKind::NotADirectory);
    auto& entries = parent->dir().entries;
    auto it = entries.find(name);
    if (it == entries.end()) return kind(ErrorKind::NotFound);
    {
        auto gc = lock::lock(it->second->m);
        Node& child = *it->second;
        if (!child.is_dir()) {
            if (want_dir) return kind(ErrorKind::NotADirectory);
            // The node itself lives on while any other name or open NodeRef holds it.
            --child.nlink;
            child.changed = WallTime::now();
        } else {
            if (!want_dir) return kind(ErrorKind::IsADirectory);
            // Only an empty directory is removed.
            if (!child.dir().entries.empty()) return kind(ErrorKind::DirectoryNotEmpty);
        }
    }
    entries.erase(it);
    parent->touch();
    return {};
}

IoResult<void> InMemFs::remove_file(std::string_view path) { return remove(path, false); }

IoResult<Stat> InMemFs::stat(std::string_view path) {
    HALVO_TRY(auto names, inmem::components(path));
    HALVO_TRY(auto node, navigate(root_, names));
    auto g = lock::lock(node->m);
    return node->stat();
}

IoResult<std::vector<Dirent>> InMemFs::list(std::string_view path) {
    HALVO_TRY(auto names, inmem::components(path));
    HALVO_TRY(auto node, navigate(root_, names));
    auto g = lock::lock(node->m);
    if (!node->is_dir()) return kind(ErrorKind::NotADirectory);
    std::vector<Dirent> out;
    out.reserve(node->dir().entries.size());
    for (const auto& [name, child] : node->dir().entries) {
        auto gc = lock::lock(child->m);
        Stat st = child->stat();
        out.push_back(Dirent{name, st.type, st});
    }
    return out;
}

IoResult<std::size_t> InMemFs::read_at(std::string_view path, std::span<std::uint8_t> buf,
                                       std::uint64_t offset) {
    HALVO_TRY(auto node, file_at(path));
    auto g = lock::lock(node->m);
    const auto& data = node->file().data;
    // An offset at or past the end reads 0 bytes, not an error.
    if (offset >= data.size()) return std::size_t{0};
    std::size_t n = std::min<std::uint64_t>(buf.size(), data.size() - offset);
    std::memcpy(buf.data(), data.data() + offset, n);
    return n;
}

IoResult<void> InMemFs::read_with(std::string_view path, std::uint64_t offset, std::size_t size,
                                  const ReadInto& give) {
    HALVO_TRY(auto node, file_at(path));
    auto g = lock::lock(node->m);
    // give runs while the node's lock is held, so the span it sees cannot change under it.
    auto bytes = node->file().data.view();
    if (offset >= bytes.size()) {
        give({});
    } else {
        give(bytes.subspan(offset, std::min<std::uint64_t>(size, bytes.size() - offset)));
    }
    return {};
}

IoResult<Stat> InMemFs::create(std::string_view path) { return insert(path, Node::new_file()); }

IoResult<Stat> InMemFs::mkdir(std::string_view path) { return insert(path, Node::new_dir()); }

IoResult<void> InMemFs::unlink(std::string_view path) { return remove(path, false); }

IoResult<void> InMemFs::rmdir(std::string_view path) { return remove(path, true); }

IoResult<std::size_t> InMemFs::write_at(std::string_view path, std::span<const std::uint8_t> data,
                                        std::uint64_t offset) {
    // Checked before the path, so a missing file over the limit is still too large.
    if (offset > kMaxFile || data.size() > kMaxFile - offset) return kind(ErrorKind::FileTooLarge);
    HALVO_TRY(auto node, file_at(path));
    auto g = lock::lock(node->m);
    // A failed allocation leaves the content as it was, since Bytes::write reserves before it
    // changes anything.
    if (!node->file().data.write(offset, data)) return kind(ErrorKind::OutOfMemory);
    node->touch();
    // On success every byte is taken.
    return data.size();
}

IoResult<void> InMemFs::truncate(std::string_view path, std::uint64_t size) {
    if (size > kMaxFile) return kind(ErrorKind::FileTooLarge);
    HALVO_TRY(auto node, file_at(path));
    auto g = lock::lock(node->m);
    // As ftruncate and O_TRUNC: the times move also when the size does not.
    if (!node->file().data.resize(size)) return kind(ErrorKind::OutOfMemory);
    node->touch();
    return {};
}

IoResult<void> InMemFs::set_attr(std::string_view path, const SetAttr& attr) {
    HALVO_TRY(auto names, inmem::components(path));
    HALVO_TRY(auto node, navigate(root_, names));
    auto g = lock::lock(node->m);
    return node->apply(attr);
}

IoResult<Stat> InMemFs::symlink(std::string_view path, std::string_view target) {
    // An empty target fails with ENOENT, as symlink(2) does on a host.
    if (target.empty()) return fail(IoError::os(ENOENT));
    return insert(path, Node::new_link(std::string(target)));
}

IoResult<Stat> InMemFs::mknod(std::string_view path, FileType type, std::uint32_t mode) {
    // Only FIFOs and sockets are made; any other type is EPERM.
    if (type != FileType::Fifo && type != FileType::Socket) return fail(IoError::os(EPERM));
    return insert(path, Node::new_special(type, mode));
}

IoResult<std::string> InMemFs::readlink(std::string_view path) {
    HALVO_TRY(auto names, inmem::components(path));
    HALVO_TRY(auto node, navigate(root_, names));
    auto g = lock::lock(node->m);
    // A name that is not a link is EINVAL, as readlink(2) gives.
    if (!node->is_link()) return fail(IoError::os(EINVAL));
    return std::get<Node::Link>(node->body).target;
}

IoResult<Stat> InMemFs::link(std::string_view existing, std::string_view path) {
    HALVO_TRY(auto names, inmem::components(existing));
    // existing is resolved without following links, so linking a symlink gives the link itself a
    // second name.
    HALVO_TRY(auto node, navigate(root_, names));
    // Never the new parent itself: that is a directory, and those get no second name.
    return insert(path, std::move(node), [](Node& n) -> IoResult<void> {
        if (n.is_dir()) return fail(IoError::os(EPERM));
        // This count moves only once the name is known to be free, so a failed link leaves nlink
        // as it was.
        ++n.nlink;
        n.changed = WallTime::now();
        return {};
    });
}

IoResult<void> InMemFs::rename(std::string_view from, std::string_view to) { return move(from, to, true); }

IoResult<void> InMemFs::rename_noreplace(std::string_view from, std::string_view to) {
    return move(from, to, false);
}

IoResult<void> InMemFs::move(std::string_view from, std::string_view to, bool replace) {
    HALVO_TRY(auto src_names, inmem::components(from));
    HALVO_TRY(auto dst_names, inmem::components(to));
    // Renaming a name onto itself is a no-op, while the noreplace form reports that the name
    // already exists.
    if (src_names == dst_names) return replace ? IoResult<void>() : kind(ErrorKind::AlreadyExists);
    // Comparing whole components refuses moving "a" to "a/b" but allows moving "ab" to "a/x".
    if (dst_names.size() > src_names.size() &&
        std::equal(src_names.begin(), src_names.end(), dst_names.begin()))
        return kind(ErrorKind::InvalidInput);
    HALVO_TRY(auto src, parent_of(from));
    HALVO_TRY(auto dst, parent_of(to));

    NodeRef moving;
    {
        auto g = lock::lock(src.first->m);
        if (!src.first->is_dir()) return kind(ErrorKind::NotADirectory);
        auto& entries = src.first->dir().entries;
        auto it = entries.find(src.second);
        if (it == entries.end()) return kind(ErrorKind::NotFound);
        // The node is held as a NodeRef, so it survives between the separate locks that follow.
        moving = it->second;
    }
    bool moving_file;
    {
        auto g = lock::lock(moving->m);
        moving_file = !moving->is_dir();
    }
    {
        auto g = lock::lock(dst.first->m);
        if (!dst.first->is_dir()) return kind(ErrorKind::NotADirectory);
        auto& entries = dst.first->dir().entries;
        auto it = entries.find(dst.second);
        if (it != entries.end()) {
            if (!replace) return kind(ErrorKind::AlreadyExists);
            auto gt = lock::lock(it->second->m);
            Node& target = *it->second;
            if (it->second == moving) return {};  // two names of one file: nothing moves
            if (!target.is_dir()) {
                if (!moving_file) return kind(ErrorKind::NotADirectory);
                // The replaced file loses the name, and with it one link.
                --target.nlink;
            } else {
                if (moving_file) return kind(ErrorKind::IsADirectory);
                if (!target.dir().entries.empty()) return kind(ErrorKind::DirectoryNotEmpty);
            }
        }
        // insert_or_assign puts the moving node in place of any replaced target.
        entries.insert_or_assign(dst.second, moving);
        dst.first->touch();
    }
    {
        auto g = lock::lock(src.first->m);
        auto& entries = src.first->dir().entries;
        auto it = entries.find(src.second);
        // The source entry is erased only if it still points to the moving node, so an entry
        // another thread put there between the locks stays.
        if (it != entries.end() && it->second == moving) entries.erase(it);
        src.first->touch();
    }
    auto g = lock::lock(moving->m);
    // A moved node gets a new change time, as a host rename gives.
    moving->changed = WallTime::now();
    return {};
}

}  // namespace halvo::fs::filesystem::impl
