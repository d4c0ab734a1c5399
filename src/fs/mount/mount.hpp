#pragma once
// Anything that names a host folder a console can be given: a plain host
// path, or a live host mount.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvo::fs::mount {

// The path made absolute by its text alone, against the working folder:
// "." and repeated separators go, ".." and a trailing "/" stay, and so does
// a leading "//" (exactly two). An empty path is invalid input: taken
// against the working folder it would name that folder unasked.
IoResult<std::string> absolute(std::string_view path);

class Mount {
public:
    virtual ~Mount() = default;

    // The host folder where the tree can be found.
    virtual std::string mountpoint() const = 0;
    // "file://" and the mount point unchanged, when it is absolute and UTF-8.
    std::optional<std::string> url() const;
    // The mount point joined with `rel`; an absolute `rel` replaces it.
    std::string host_path(std::string_view rel) const;
};

class PathMount : public Mount {
public:
    explicit PathMount(std::string path) : path_(std::move(path)) {}
    std::string mountpoint() const override { return path_; }

private:
    std::string path_;
};

}  // namespace halvo::fs::mount
