/*
 * Reads the host mount table to find halvo FUSE mounts and takes them down without touching anyone
 * else's. Paths pass through resolved and actionable to become a key. standing compares that key
 * with every table entry and reports whether one of ours is gone, on top or covered. take_down
 * acts only on a mount that is on top, and checks its standing again before each rung of the
 * unmount ladder. unmount_under repeats take_down until nothing of ours is left or a pass fails.
 */
#include "fs/mount/our_mounts.hpp"

#include <stdlib.h>

#include <climits>
#include <optional>
#include <set>
#include <span>

#include "base/pathx.hpp"
#include "platform/fuse/system_mounts.hpp"
#include "platform/process.hpp"

namespace halvo::fs::mount::our_mounts {

namespace {

constexpr std::chrono::milliseconds kCommandPoll{50};

// Rebuilds a path from names; with absolute, each name gets a leading slash, so {"a","b"} gives
// "/a/b", and no names gives "/" rather than an empty string.
std::string join_names(std::span<const std::string_view> names, bool absolute) {
    std::string out;
    for (auto n : names) {
        if (!out.empty() || absolute) out += '/';
        out.append(n);
    }
    return absolute && out.empty() ? "/" : out;
}

// The key of a path we may act on: absolute and not the root.
std::optional<std::string> actionable(std::string_view path) {
    // Refusing the root key keeps any unmount from ever aiming at "/".
    std::string r = resolved(path);
    if (!pathx::is_absolute(r)) return std::nullopt;
    std::string key = pathx::key(r);
    if (key == "/") return std::nullopt;
    return key;
}

bool ours(const platform::fuse::MountEntry& e, dev_t dev) {
    // A dev of 0 matches any halvo mount; otherwise only the one with that device.
    return platform::fuse::is_fuse_mount_named(e, kFsName) && (dev == 0 || e.dev == dev);
}

struct Standing {
    Place place = Place::Gone;
    std::string point;  // as the table has it
    dev_t dev = 0;      // of our topmost mount
};

// Gathers every entry at the key; each entry's parent is the mount it sits on, so the ids
// collected in below are exactly those with something stacked on them.
Standing standing(const std::string& key, dev_t dev) {
    std::vector<platform::fuse::MountEntry> here;
    for (auto& e : platform::fuse::mount_table())
        if (pathx::key(e.mount_point) == key) here.push_back(std::move(e));
    Standing s;
    std::set<int> below;
    for (const auto& e : here) {
        below.insert(e.parent);
        // Any matching mount of ours marks Covered first; the next loop raises this to OnTop only
        // when ours is the topmost.
        if (ours(e, dev)) s.place = Place::Covered;
    }
    // The topmost mount is the one nothing at the same point is mounted on.
    for (const auto& e : here)
        if (!below.contains(e.id) && ours(e, dev)) s = {Place::OnTop, e.mount_point, e.dev};
    return s;
}

}  // namespace

std::string resolved(std::string_view path) {
    auto names = pathx::components(path);
    // Joining ".." to a resolved parent could lead elsewhere when that parent is a link, so such a
    // path is kept as given.
    if (names.empty() || names.back() == "..") return std::string(path);
    std::string parent = join_names(std::span(names).first(names.size() - 1), pathx::is_absolute(path));
    // A single relative name such as "mnt" has no parent to resolve, whereas "/mnt" resolves
    // against "/".
    if (parent.empty()) return std::string(path);
    char real[PATH_MAX];
    if (!::realpath(parent.c_str(), real)) return std::string(path);
    return pathx::join(real, names.back());
}

std::string canonical(std::string_view path) {
    char real[PATH_MAX];
    // When the whole path does not resolve (its last name does not exist yet, say), only its
    // parent is resolved.
    if (!::realpath(std::string(path).c_str(), real)) return resolved(path);
    return real;
}

std::vector<std::string> mounts_under(std::string_view path) {
    std::string r = resolved(path);
    // A relative path never matches the table's absolute mount points.
    if (!pathx::is_absolute(r)) return {};
    std::string key = pathx::key(r);
    std::vector<std::string> out;
    for (auto& e : platform::fuse::mount_table())
        if (pathx::at_or_under(pathx::key(e.mount_point), key)) out.push_back(std::move(e.mount_point));
    return out;
}

std::vector<std::string> own_mounts_at(std::string_view path) {
    auto key = actionable(path);
    if (!key) return {};
    std::vector<std::string> out;
    for (auto& e : platform::fuse::mount_table())
        if (ours(e, 0) && pathx::key(e.mount_point) == *key) out.push_back(std::move(e.mount_point));
    return out;
}

Place place_of(std::string_view path, dev_t dev) {
    auto key = actionable(path);
    if (!key) return Place::Gone;
    return standing(*key, dev).place;
}

Place take_down(std::string_view path, dev_t dev, bool abort_first, std::chrono::milliseconds command_limit) {
    auto key = actionable(path);
    if (!key) return Place::Gone;
    Standing s = standing(*key, dev);
    // A covered or absent mount is reported as it stands, and no command is run.
    if (s.place != Place::OnTop) return s.place;
    if (abort_first) (void)platform::fuse::abort_connection(s.dev, s.point);
    // Later checks pass s.dev rather than dev, so with dev 0 they keep following the one mount
    // found on top and not whichever of ours comes to the top next.
    for (auto& rung : platform::fuse::unmount_ladder(s.point)) {
        // Checked before every rung: something may have been stacked on top.
        if (standing(*key, s.dev).place != Place::OnTop) break;
        // Each rung is a command line: its first word is the program and the rest become its
        // arguments.
        std::string program = std::move(rung.front());
        rung.erase(rung.begin());
        // Its exit status tells nothing: only the table afterwards does.
        (void)platform::run_command(std::move(program), std::move(rung), command_limit, kCommandPoll);
    }
    // This may still be OnTop when every rung left the mount in place.
    return standing(*key, s.dev).place;
}

bool unmount_under(std::string_view path, std::chrono::milliseconds command_limit) {
    auto key = actionable(path);
    // Without an actionable key nothing of ours can be acted on there, and that counts as gone.
    if (!key) return true;
    // Several of ours may be stacked there; each comes off in turn.
    for (;;) {
        Standing s = standing(*key, 0);
        // True only when none of ours remains; a covered one cannot be taken down and gives false.
        if (s.place != Place::OnTop) return s.place == Place::Gone;
        // Each pass removes the current top by its device, so two of ours stacked at the point
        // take two passes; a pass that leaves its mount stops the loop with false.
        if (take_down(path, s.dev, false, command_limit) != Place::Gone) return false;
    }
}

}  // namespace halvo::fs::mount::our_mounts
