#include "platform/fuse/session.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/fd.hpp"
#include "platform/fuse/library.hpp"

namespace halvo::platform::fuse {

namespace {

constexpr std::uint32_t kChannelEvent = 0;
constexpr std::uint32_t kWakeEvent = 1;
constexpr const char* kDevice = "/dev/fuse";

// A failed step and the errno it met.
IoError step_failed(std::string_view step, int err) {
    return IoError(kind_of_errno(err), std::string(step) + ": " + IoError::os(err).text());
}

// What libfuse would refuse with a line on standard error of its own.
IoResult<struct stat> usable_mount_point(const std::string& mountpoint) {
    struct stat st;
    if (::stat(mountpoint.c_str(), &st) != 0) return fail(step_failed("cannot look up the mount point", errno));
    // The tree's root is a folder: mounted on a file, it would never show.
    if (!S_ISDIR(st.st_mode)) return fail(IoError(ErrorKind::NotADirectory, "the mount point is not a folder"));
    std::error_code ec;
    std::filesystem::directory_iterator it(mountpoint, ec);
    if (ec) return fail(step_failed("cannot list the mount point", ec.value()));
    if (it != std::filesystem::directory_iterator())
        return fail(IoError(ErrorKind::DirectoryNotEmpty, "the mount point is not empty"));
    return st;
}

// libfuse's argument list, freed by libfuse.
struct Args {
    fuse_args a = FUSE_ARGS_INIT(0, nullptr);
    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    ~Args() { lib().opt_free_args(&a); }
};

// Undoes a half-made mount unless dismissed: the connection and the mount.
struct Undo {
    explicit Undo(const std::string& mp) : mountpoint(mp) {}

    const std::string& mountpoint;
    bool direct = false;        // mounted here, not through libfuse's helper
    bool mounted = false;       // direct only: the mount(2) went through
    fuse_chan* channel = nullptr;
    bool armed = true;

    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    ~Undo() {
        if (!armed) return;
        if (direct) {
            if (mounted) ::umount2(mountpoint.c_str(), MNT_DETACH);
            if (channel) lib().chan_destroy(channel);
        } else if (channel) {
            lib().unmount(mountpoint.c_str(), channel);
        }
    }
};

// As root: /dev/fuse opened close-on-exec from the start, so no child
// started meanwhile by another thread inherits the connection, and the
// mount made here.
IoResult<Fd> mount_directly(const std::string& mountpoint, std::string_view fsname, const struct stat& st) {
    Fd fd(::open(kDevice, O_RDWR | O_CLOEXEC));
    if (!fd) return fail(step_failed(std::string("cannot open ") + kDevice, errno));
    char mode[12] = {};
    std::to_chars(mode, mode + sizeof mode - 1, static_cast<unsigned>(st.st_mode & S_IFMT), 8);
    std::string opts = "fd=" + std::to_string(fd.get()) + ",rootmode=" + mode + ",user_id=" +
                       std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
    if (::mount(std::string(fsname).c_str(), mountpoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
        return fail(step_failed("the kernel refused the mount", errno));
    return fd;
}

bool watch(int ep, int fd, std::uint32_t events, std::uint32_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = tag;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

IoResult<std::unique_ptr<Session>> Session::mount(std::string mountpoint, std::string_view fsname, Filesystem& fs) {
    if (load_status() != LoadStatus::Usable)
        return fail(IoError(ErrorKind::Unsupported, "libfuse is not usable here"));
    HALVO_TRY(struct stat st, usable_mount_point(mountpoint));
    auto wake = EventFd::create();
    if (!wake) return fail(IoError(wake.error().kind, "cannot make the session's wake-up: " + wake.error().text()));
    std::unique_ptr<Session> s(new Session(std::move(mountpoint), fs, std::move(wake).value()));
    const std::string& mp = s->mountpoint_;

    Undo undo(mp);
    // As root the mount is made here; where that is refused (a user
    // namespace, say), libfuse's own way is tried, and the refusal is what
    // a failure of that reports.
    std::optional<IoError> refused;
    if (::geteuid() == 0) {
        auto fd = mount_directly(mp, fsname, st);
        if (fd) {
            undo.direct = undo.mounted = true;
            undo.channel = s->channel_ = lib().kern_chan_new(fd->get());
            if (!s->channel_) return fail(step_failed("cannot make the FUSE channel", ENOMEM));
            (void)fd->release();  // the channel owns it now
        } else {
            refused = std::move(fd).error();
        }
    }

    // big_writes: 128 KiB per write request in place of 4 KiB.
    std::string opts = undo.direct ? "big_writes" : "fsname=" + std::string(fsname) + ",big_writes";
    Args args;
    if (lib().opt_add_arg(&args.a, "halvo") != 0 || lib().opt_add_arg(&args.a, "-o") != 0 ||
        lib().opt_add_arg(&args.a, opts.c_str()) != 0)
        return fail(IoError(ErrorKind::OutOfMemory, "cannot build libfuse's arguments"));
    if (!s->channel_) {
        undo.channel = s->channel_ = lib().mount(mp.c_str(), &args.a);
        if (!s->channel_) {
            if (refused) return fail(std::move(*refused));
            return fail(IoError(ErrorKind::Other, "libfuse's mount helper (fusermount) failed"));
        }
    }
    int fd = lib().chan_fd(s->channel_);
    // The helper's descriptor lacks close-on-exec; a child's copy would keep
    // the connection, and so the mount, alive after we die. Non-blocking, so
    // a thread woken when no request is left goes back to waiting.
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    const fuse_lowlevel_ops& ops = operations();
    s->session_ = lib().lowlevel_new(&args.a, &ops, sizeof ops, &s->served_);
    if (!s->session_) return fail(IoError(ErrorKind::Other, "libfuse could not start the session"));
    lib().session_add_chan(s->session_, s->channel_);
    undo.armed = false;
    return s;
}

IoResult<void> Session::serve() {
    const Lib& l = lib();
    std::size_t bufsize = l.chan_bufsize(channel_);
    std::vector<char> mem;
    try {
        mem.resize(bufsize);
    } catch (const std::bad_alloc&) {
        return fail(IoError(ErrorKind::OutOfMemory));
    }
    int fd = l.chan_fd(channel_);
    // An epoll of this thread's own, exclusive on the channel: a request wakes
    // one idle thread, the first to have started before the others, so a lone
    // caller keeps meeting the same thread; a stop wakes them all.
    Fd ep(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep || !watch(ep.get(), fd, EPOLLIN | EPOLLEXCLUSIVE, kChannelEvent) ||
        !watch(ep.get(), wake_.fd(), EPOLLIN, kWakeEvent))
        return fail(IoError::last_os());
    while (!l.session_exited(session_)) {
        epoll_event ev[2]{};
        int n = ::epoll_wait(ep.get(), ev, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(IoError::last_os());
        for (int i = 0; i < n; ++i)
            if (ev[i].data.u32 == kWakeEvent) return {};
        fuse_buf buf{};
        buf.mem = mem.data();
        buf.size = bufsize;
        fuse_chan* ch = channel_;
        // EAGAIN: another thread took the request this one was told of.
        int got = l.session_receive_buf(session_, &buf, &ch);
        if (got == -EINTR || got == -EAGAIN) continue;
        // 0: the connection ended (unmounted or aborted).
        if (got == 0) return {};
        if (got < 0) return fail(IoError::os(-got));
        l.session_process_buf(session_, &buf, ch);
    }
    return {};
}

void Session::stop() {
    if (stopped_.exchange(true)) return;
    served_.ending.store(true);
    if (session_) lib().session_exit(session_);
    wake_.signal();
}

Session::~Session() {
    stop();
    // Lock waiters answer and end within one pause once told to.
    while (served_.waiters.load() != 0) ::usleep(1000);
    // Closes /dev/fuse: a mount still present answers ENOTCONN from now on.
    if (session_) lib().session_destroy(session_);
}

IoResult<void> Session::invalidate(std::uint64_t inode) {
    if (!can_notify() || !channel_) return fail(IoError(ErrorKind::Unsupported));
    // A negative offset: attributes only, so no page lock is taken.
    int rc = lib().notify_inval_inode(channel_, inode, -1, 0);
    if (rc < 0) return fail(IoError::os(-rc));
    return {};
}

void name_this_thread(std::string_view name) {
    char cut[16] = {};
    name.copy(cut, sizeof cut - 1);
    ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace halvo::platform::fuse
