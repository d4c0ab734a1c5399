/*
 * Makes paths absolute by their text alone, and derives a mount's file URL and host paths from
 * whatever mountpoint() the concrete Mount returns.
 */
#include "fs/mount/mount.hpp"

#include <filesystem>
#include <system_error>

#include "base/pathx.hpp"
#include "base/utf8.hpp"

namespace halvo::fs::mount {

IoResult<std::string> absolute(std::string_view path) {
    if (path.empty()) return fail(IoError(ErrorKind::InvalidInput, "cannot make an empty path absolute"));
    std::string out;
    if (!pathx::is_absolute(path)) {
        std::error_code ec;
        out = std::filesystem::current_path(ec).native();
        if (ec) return fail(IoError::os(ec.value()));
    } else {
        // A path starting with exactly two slashes keeps both, as POSIX leaves a leading "//"
        // implementation-defined; three or more collapse to one.
        out = path.starts_with("//") && !path.starts_with("///") ? "//" : "/";
    }
    for (auto c : pathx::components(path)) out = pathx::join(out, c);
    // Puts back a trailing separator that the component walk does not carry, so "/x/" stays "/x/"
    // rather than "/x".
    if (path.back() == '/' && out.back() != '/') out += '/';
    return out;
}

std::optional<std::string> Mount::url() const {
    std::string mp = mountpoint();
    // A relative or non-UTF-8 mount point would make a malformed file URL, so none is given.
    if (!pathx::is_absolute(mp) || !utf8::valid(mp)) return std::nullopt;
    return "file://" + mp;
}

std::string Mount::host_path(std::string_view rel) const {
    // std::filesystem's operator/ replaces the left side when the right is absolute, which is why
    // an absolute rel wins.
    return (std::filesystem::path(mountpoint()) / std::filesystem::path(rel)).string();
}

}  // namespace halvo::fs::mount
