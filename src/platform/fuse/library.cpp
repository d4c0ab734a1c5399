/*
 * Opens libfuse.so.2 at run time on the first query, judges its API number and its release, and
 * fills a table of function pointers. All of these are held in one process-wide LoadState. load()
 * runs once under std::call_once through loaded(), and load_status, api, release and
 * support_problem all go through loaded(). lib() reads the state without loading, so it is only
 * meaningful after load_status() answered Usable. support_problem turns each status into advice
 * and, when the library is usable, also checks the device and the mount helper.
 */
#include "platform/fuse/library.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace halvo::platform::fuse {

namespace {

// The soname alone: the dynamic loader finds it in the host's own library
// folders, whatever the architecture's multiarch path.
constexpr const char* kSoname = "libfuse.so.2";
constexpr std::string_view kMinRelease = "2.9.0";  // the loop needs the FUSE_2.9 buffer calls
// Only named in advice messages; no check compares against it.
constexpr std::string_view kCheckedRelease = "2.9.9";
// Compared with the number that begins the release.
constexpr int kMajor = 2;
constexpr std::string_view kSoPrefix = "libfuse.so.";

// The status starts as Missing, so a failed dlopen or a missing fuse_version leaves Missing. lib
// is value-initialised, so unresolved slots are null.
struct LoadState {
    LoadStatus status = LoadStatus::Missing;
    int api = 0;
    std::string release;
    Lib lib{};
};

// Written only inside load(), which call_once runs once.
LoadState g_state;
std::once_flag g_once;

// The release R of a real file named "libfuse.so.R".
std::string read_release(void* sym) {
    Dl_info info{};
    if (::dladdr(sym, &info) == 0 || !info.dli_fname) return {};
    std::error_code ec;
    std::string real = std::filesystem::canonical(info.dli_fname, ec).filename().string();
    if (ec || real.size() <= kSoPrefix.size() || !real.starts_with(kSoPrefix)) return {};
    return real.substr(kSoPrefix.size());
}

// When the symbol is absent, `slot` is left as it was.
template <class F>
bool resolve(void* h, const char* name, F& slot) {
    void* p = ::dlsym(h, name);
    if (!p) return false;
    slot = reinterpret_cast<F>(p);
    return true;
}

// The API range is checked before the release. With the release "3.10.5", from_chars reads 3,
// which gives WrongMajor. With "2.8.7", the comparison with "2.9.0" is negative, which gives
// TooOld.
LoadStatus check_release(int api, std::string_view release) {
    if (api < 26 || api > 29) return LoadStatus::WrongApi;
    // A release that does not begin with a digit skips both checks.
    if (release.empty() || release[0] < '0' || release[0] > '9') return LoadStatus::Usable;
    int major = 0;
    std::from_chars(release.data(), release.data() + release.size(), major);
    if (major != kMajor) return LoadStatus::WrongMajor;
    if (compare_release(release, kMinRelease) < 0) return LoadStatus::TooOld;
    return LoadStatus::Usable;
}

// && stops at the first missing symbol. Slots resolved before it stay set, but load() then marks
// the library Missing.
bool resolve_all(void* h, Lib& l) {
    return resolve(h, "fuse_add_direntry", l.add_direntry) && resolve(h, "fuse_chan_bufsize", l.chan_bufsize) &&
           resolve(h, "fuse_chan_destroy", l.chan_destroy) && resolve(h, "fuse_chan_fd", l.chan_fd) &&
           resolve(h, "fuse_kern_chan_new", l.kern_chan_new) && resolve(h, "fuse_lowlevel_new", l.lowlevel_new) &&
           resolve(h, "fuse_mount", l.mount) && resolve(h, "fuse_opt_add_arg", l.opt_add_arg) &&
           resolve(h, "fuse_opt_free_args", l.opt_free_args) && resolve(h, "fuse_reply_attr", l.reply_attr) &&
           resolve(h, "fuse_reply_buf", l.reply_buf) && resolve(h, "fuse_reply_create", l.reply_create) &&
           resolve(h, "fuse_reply_entry", l.reply_entry) && resolve(h, "fuse_reply_err", l.reply_err) &&
           resolve(h, "fuse_reply_none", l.reply_none) && resolve(h, "fuse_reply_open", l.reply_open) &&
           resolve(h, "fuse_reply_lock", l.reply_lock) && resolve(h, "fuse_reply_readlink", l.reply_readlink) &&
           resolve(h, "fuse_reply_iov", l.reply_iov) && resolve(h, "fuse_req_interrupted", l.req_interrupted) &&
           resolve(h, "fuse_reply_statfs", l.reply_statfs) && resolve(h, "fuse_reply_write", l.reply_write) &&
           resolve(h, "fuse_req_userdata", l.req_userdata) &&
           resolve(h, "fuse_session_add_chan", l.session_add_chan) &&
           resolve(h, "fuse_session_destroy", l.session_destroy) && resolve(h, "fuse_session_exit", l.session_exit) &&
           resolve(h, "fuse_session_exited", l.session_exited) &&
           resolve(h, "fuse_session_process_buf", l.session_process_buf) &&
           resolve(h, "fuse_session_receive_buf", l.session_receive_buf) && resolve(h, "fuse_unmount", l.unmount);
}

// The library is never closed: sessions use it until the process ends.
void load() {
    // RTLD_NOW binds all of the library's symbols at open time, and RTLD_LOCAL keeps them out of
    // the global namespace.
    void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    int (*version)() = nullptr;
    if (!resolve(h, "fuse_version", version)) return;
    g_state.api = version();
    g_state.release = read_release(reinterpret_cast<void*>(version));
    g_state.status = check_release(g_state.api, g_state.release);
    // The function table is filled only when the API and release checks pass.
    if (g_state.status != LoadStatus::Usable) return;
    if (!resolve_all(h, g_state.lib)) {
        g_state.status = LoadStatus::Missing;
        return;
    }
    (void)resolve(h, "fuse_lowlevel_notify_inval_inode", g_state.lib.notify_inval_inode);
}

const LoadState& loaded() {
    std::call_once(g_once, load);
    return g_state;
}

std::string install_hint() {
    return "install libfuse " + std::string(kCheckedRelease) + " with apt-get install fuse libfuse2";
}

}  // namespace

LoadStatus load_status() { return loaded().status; }
int api() { return loaded().api; }
std::string_view release() { return loaded().release; }
// Unlike the queries above, this does not trigger loading.
const Lib& lib() { return g_state.lib; }
bool can_notify() { return load_status() == LoadStatus::Usable && lib().notify_inval_inode; }

// Each part is the number it begins with, or 0 if it has none, and a string that runs out counts
// its missing parts as 0. "2.9" against "2.9.9" compares 2=2 and 9=9, then 0<9, which gives -1.
// For "2.9.9-beta", the third part reads 9 and the rest of it is skipped because no dot follows.
int compare_release(std::string_view a, std::string_view b) {
    // One part's value, the text stepped past it and its dot.
    auto next = [](std::string_view& s) -> long {
        long v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc()) v = 0;
        auto dot = s.find('.', static_cast<std::size_t>(end - s.data()));
        s.remove_prefix(dot == std::string_view::npos ? s.size() : dot + 1);
        return v;
    };
    while (!a.empty() || !b.empty()) {
        long x = next(a), y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Each status maps to one message. Missing falls out of the switch to the final one.
std::optional<std::string> support_problem(const Env& env) {
    const LoadState& s = loaded();
    switch (s.status) {
        case LoadStatus::Usable: {
            // A usable library is not enough: the device must exist as a character device, and a
            // caller without root needs fusermount on the search path of `env`.
            struct stat st;
            if (::stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode))
                return "FUSE is installed without its device (/dev/fuse): load the fuse module (modprobe fuse)";
            // Without root, libfuse 2 mounts through its setuid helper.
            if (::geteuid() != 0 && !find_program("fusermount", env))
                return "FUSE is installed without its mount helper (fusermount): apt-get install fuse";
            return std::nullopt;
        }
        case LoadStatus::WrongApi:
            return "the installed libfuse speaks libfuse API " + std::to_string(s.api) +
                   ", and halvo is built for libfuse 2 (26 to 29): " + install_hint();
        case LoadStatus::WrongMajor:
            return "libfuse " + s.release + " is installed, and halvo is checked against libfuse 2.x (last " +
                   std::string(kCheckedRelease) + "): " + install_hint();
        case LoadStatus::TooOld:
            return "libfuse " + s.release + " is installed, and halvo needs libfuse " + std::string(kMinRelease) +
                   " or later: apt-get install --only-upgrade libfuse2, or install it from the Debian packages";
        case LoadStatus::Missing:
            break;
    }
    return std::string(
        "mounting on Linux needs FUSE 2 (libfuse.so.2), which is not installed: apt-get install fuse, or "
        "libfuse2 beside fuse3");
}

}  // namespace halvo::platform::fuse
