/*
 * Reads the host's mount table from /proc/self/mountinfo and parses each line into a MountEntry,
 * decoding the octal escapes in the mount point, file system type and source. Devices are turned
 * into "major:minor" text and back. The unmount commands come back as a list of argument vectors
 * for the caller to run in turn. A FUSE connection is aborted through its control file when it can
 * be, else by a forced unmount.
 */
#include "platform/fuse/system_mounts.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include "platform/fd.hpp"

namespace halvo::platform::fuse {

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape is a backslash and three octal digits, the first at most 3, so the value fits
        // in a byte; "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three such
        // digits is copied as it is.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            // Skips the three digits; the loop's own step then moves past the last one.
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::string device_text(dev_t dev) { return std::to_string(::major(dev)) + ":" + std::to_string(::minor(dev)); }

std::optional<dev_t> parse_device(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned major = 0, minor = 0;
    const char* end = text.data() + text.size();
    auto [p1, e1] = std::from_chars(text.data(), text.data() + colon, major);
    auto [p2, e2] = std::from_chars(text.data() + colon + 1, end, minor);
    // Both halves must be numbers that fill them exactly: "8:1x" fails because p2 stops before the
    // end, and ":5" fails because from_chars finds no digits.
    if (e1 != std::errc() || p1 != text.data() + colon || e2 != std::errc() || p2 != end) return std::nullopt;
    return ::makedev(major, minor);
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        std::vector<std::string_view> fields;
        while (!line.empty()) {
            auto sp = line.find(' ');
            // An empty piece between two spaces (sp == 0) is dropped, so a run of spaces never
            // makes an empty field.
            if (sp != 0) fields.push_back(line.substr(0, sp));
            line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
        }
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        if (fields.size() < 5) continue;
        // Optional fields begin at index 6, so the "-" separator is looked for from there; with
        // none, dash ends at fields.size() and fstype and source stay empty.
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        MountEntry e;
        // from_chars leaves its target untouched on failure, so a field that is not a number
        // leaves id (and parent) at 0.
        std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), e.id);
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), e.parent);
        // A malformed device field leaves dev at 0.
        e.dev = parse_device(fields[2]).value_or(0);
        e.mount_point = unescape(fields[4]);
        if (dash + 2 < fields.size()) {
            e.fstype = unescape(fields[dash + 1]);
            e.source = unescape(fields[dash + 2]);
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<MountEntry> mount_table() {
    std::ifstream in("/proc/self/mountinfo", std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_mountinfo(text);
}

bool is_fuse_mount_named(const MountEntry& entry, std::string_view fsname) {
    return entry.fstype == "fuse" && entry.source == fsname;
}

std::vector<std::vector<std::string>> unmount_ladder(const std::string& m) {
    // -c: the point is taken as it is, not looked up first.
    std::vector<std::vector<std::string>> rungs = {{"umount", "-c", m}, {"umount", "-l", "-c", m}};
    // The fusermount rung is added only for a caller who is not root.
    if (::geteuid() != 0) rungs.push_back({"fusermount", "-u", "-z", m});
    return rungs;
}

bool abort_connection(dev_t dev, const std::string& mount_point) {
    // The control directory is named by the device's minor number; writing "1" to its abort file
    // ends the connection.
    std::string control = "/sys/fs/fuse/connections/" + std::to_string(::minor(dev)) + "/abort";
    if (Fd fd(::open(control.c_str(), O_WRONLY | O_CLOEXEC)); fd && ::write(fd.get(), "1", 1) == 1) return true;
    // A forced unmount aborts a FUSE connection before anything else, busy
    // or not.
    return ::umount2(mount_point.c_str(), MNT_FORCE) == 0 || errno == EBUSY;
}

}  // namespace halvo::platform::fuse
