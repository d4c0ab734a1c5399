#pragma once
// The host's libfuse 2, loaded at run time (the module has no link-time
// dependency on it): whether it is usable, its functions, and the advice
// when it is not. Only libfuse 2's struct layouts and function types come
// from its headers.
#define FUSE_USE_VERSION 26
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <fuse/fuse_lowlevel.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace halvo::platform::fuse {

enum class LoadStatus {
    Missing,     // not installed, or a function missing
    Usable,      // loaded, checked and fully resolved
    WrongApi,    // an API outside 26..29
    WrongMajor,  // a release other than 2.x
    TooOld,      // a release older than the oldest accepted
};

// The first query loads the library, once per process.
LoadStatus load_status();
int api();
// From the library's real file name; "" when unknown.
std::string_view release();

// Dot-separated parts compared as numbers: <0 when `a` is older than `b`.
// "2.9" < "2.9.9"; "2.9.9-beta" equals "2.9.9".
int compare_release(std::string_view a, std::string_view b);

// The library's functions; only after load_status() answered Usable.
struct Lib {
    decltype(&::fuse_add_direntry) add_direntry;
    decltype(&::fuse_chan_bufsize) chan_bufsize;
    decltype(&::fuse_chan_destroy) chan_destroy;
    decltype(&::fuse_chan_fd) chan_fd;
    fuse_chan* (*kern_chan_new)(int fd);
    decltype(&::fuse_lowlevel_new) lowlevel_new;
    decltype(&::fuse_mount) mount;
    decltype(&::fuse_opt_add_arg) opt_add_arg;
    decltype(&::fuse_opt_free_args) opt_free_args;
    decltype(&::fuse_reply_attr) reply_attr;
    decltype(&::fuse_reply_buf) reply_buf;
    decltype(&::fuse_reply_create) reply_create;
    decltype(&::fuse_reply_entry) reply_entry;
    decltype(&::fuse_reply_err) reply_err;
    decltype(&::fuse_reply_none) reply_none;
    decltype(&::fuse_reply_lock) reply_lock;
    decltype(&::fuse_reply_open) reply_open;
    decltype(&::fuse_reply_iov) reply_iov;
    decltype(&::fuse_reply_readlink) reply_readlink;
    decltype(&::fuse_reply_statfs) reply_statfs;
    decltype(&::fuse_reply_write) reply_write;
    decltype(&::fuse_req_interrupted) req_interrupted;
    decltype(&::fuse_req_userdata) req_userdata;
    decltype(&::fuse_session_add_chan) session_add_chan;
    decltype(&::fuse_session_destroy) session_destroy;
    decltype(&::fuse_session_exit) session_exit;
    decltype(&::fuse_session_exited) session_exited;
    decltype(&::fuse_session_process_buf) session_process_buf;
    decltype(&::fuse_session_receive_buf) session_receive_buf;
    decltype(&::fuse_unmount) unmount;
    // Optional: without it, nothing is cached for long.
    decltype(&::fuse_lowlevel_notify_inval_inode) notify_inval_inode;
};
const Lib& lib();

// Whether the library can tell the kernel of changes it did not see
// (libfuse 2.8's notify call); without it nothing may be cached long.
bool can_notify();

// None when mounting can work here, else what to install or fix; `env`
// is searched for the mount helper.
std::optional<std::string> support_problem(const Env& env);
// How messages name the host's FUSE ("FUSE could not mount ...").
inline constexpr std::string_view kFuseName = "FUSE";

}  // namespace halvo::platform::fuse
