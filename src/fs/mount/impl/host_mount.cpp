#include "fs/mount/impl/host_mount.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <system_error>

#include "base/diag.hpp"
#include "base/lock.hpp"
#include "base/pathx.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "fs/mount/support.hpp"
#include "platform/fuse/library.hpp"

namespace halvo::fs::mount::impl {

namespace {

constexpr std::string_view kThreadName = "halvo-fuse-t";
constexpr std::chrono::milliseconds kPoll{20};

std::string shown(std::string_view path) { return utf8::lossy(path); }

std::string parent_of(const std::string& abs) {
    auto slash = abs.rfind('/');
    return slash == 0 ? "/" : abs.substr(0, slash);
}

// The serving thread calls into the host folder; if that folder is the
// mount itself, or holds it, the thread would wait on itself for good.
IoResult<void> check_host_folders(Directory& tree, const std::string& resolved) {
    for (auto& [key, fs] : tree.host_folders()) {
        auto abs = absolute(fs->root());
        std::string host = abs ? *abs : fs->root();
        char real[PATH_MAX];
        if (::realpath(host.c_str(), real)) host = real;
        if (pathx::at_or_under(pathx::key(host), pathx::key(resolved)))
            return fail(IoError(ErrorKind::InvalidInput, "the host folder " + quoted(fs->root()) +
                                                             " lies at or under the mount point " +
                                                             quoted(resolved)));
        if (pathx::at_or_under(pathx::key(resolved), pathx::key(host)))
            return fail(IoError(ErrorKind::InvalidInput,
                                "the host folder " + quoted(fs->root()) + " holds the mount point " + quoted(resolved)));
    }
    return {};
}

template <class Pred>
bool poll_until(std::chrono::milliseconds limit, Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// This process's live mounts, for taking them all down at its end. The lock
// is held throughout that, so a mount released meanwhile waits for it. Never
// destroyed: used at exit. A forked child's list starts empty: its parent's
// mounts are its parent's to take down.
struct Live {
    std::mutex m;
    std::vector<HostMount*> mounts;
};
Live& live() {
    constinit static rt::PerProcess<Live> per_process;
    return per_process.get();
}

}  // namespace

IoResult<std::unique_ptr<HostMount>> HostMount::mount(std::unique_ptr<Directory> tree, std::string mountpoint,
                                                      MountTimings timings) {
    return mount(std::move(tree), std::move(mountpoint), platform::environ_snapshot(), timings);
}

IoResult<std::unique_ptr<HostMount>> HostMount::mount(std::unique_ptr<Directory> tree, std::string mountpoint,
                                                      const platform::Env& env, MountTimings timings) {
    if (mountpoint.empty()) return fail(IoError(ErrorKind::InvalidInput, std::string(kEmptyMountPoint)));
    HALVO_CHECK(support::mount_support(env));
    (void)claim::reclaim_abandoned(env);
    if (mountpoint.find('\0') != std::string::npos) return fail(IoError(ErrorKind::InvalidFilename));
    // A relative mount point is mounted, recorded and taken down by its
    // absolute form; "/" or a point without a parent is never mounted, as
    // tearing it down would reach every mount below it.
    HALVO_TRY(std::string abs, absolute(mountpoint));
    abs = pathx::key(abs);
    auto names = pathx::components(abs);
    if (names.empty() || names.back() == "..")
        return fail(IoError(ErrorKind::InvalidInput, "cannot mount on " + quoted(mountpoint) +
                                                         ": it has no parent folder"));
    // A link as mount point is mounted at its target: that is what every
    // later step must act on.
    std::string resolved = our_mounts::canonical(abs);
    if (pathx::key(resolved) == "/")
        return fail(IoError(ErrorKind::InvalidInput, "cannot mount on " + quoted(mountpoint) +
                                                         ": it has no parent folder"));
    HALVO_CHECK(check_host_folders(*tree, resolved));

    // Recorded before it exists, so a kill at any moment leaves either
    // nothing or something the watchdog and reclaim find.
    claim::Claim claim = claim::claim(resolved, env);
    auto callbacks = std::make_unique<handlers::Callbacks>(std::move(tree));
    auto session = platform::fuse::Session::mount(resolved, our_mounts::kFsName, *callbacks);
    if (!session) {
        claim.discard();
        // The kind stays "other" whatever the cause, told in the text; only
        // a mount point that is not a folder keeps its kind, as a script
        // catches that one apart.
        ErrorKind kind = session.error().kind == ErrorKind::NotADirectory ? ErrorKind::NotADirectory : ErrorKind::Other;
        return fail(IoError(kind, std::string(platform::fuse::kFuseName) + " could not mount " + shown(mountpoint) +
                                      ": " + session.error().text()));
    }
    // The session outlives every serving thread, the only callers.
    if (platform::fuse::can_notify())
        callbacks->adapter().set_notify(
            [s = session->get()](std::uint64_t inode) { (void)s->invalidate(inode); });

    std::unique_ptr<HostMount> m(new HostMount);
    m->session_ = std::move(session).value();
    m->finished_ = std::make_shared<std::atomic<int>>(0);
    m->mountpoint_ = std::move(mountpoint);
    m->resolved_ = std::move(resolved);
    m->callbacks_ = std::move(callbacks);
    m->claim_ = std::move(claim);
    m->timings_ = timings;
    try {
        for (int i = 0; i < kServingThreads; ++i)
            m->threads_.emplace_back([s = m->session_.get(), finished = m->finished_] {
                platform::fuse::name_this_thread(kThreadName);
                (void)s->serve();
                finished->fetch_add(1);
            });
    } catch (const std::system_error& e) {
        m.reset();  // the tear-down stops and joins the threads started so far
        return fail(IoError::os(e.code().value()));
    }
    {
        Live& l = live();
        std::lock_guard g(l.m);
        l.mounts.push_back(m.get());
    }
    if (!m->wait_until_mounted(timings.mount_wait)) {
        std::string text = std::string(platform::fuse::kFuseName) + " did not finish mounting " +
                           shown(m->mountpoint_) + " within " + quoted_duration(timings.mount_wait);
        m.reset();
        return fail(IoError(ErrorKind::TimedOut, std::move(text)));
    }
    m->claim_.set_device(m->dev_);
    return m;
}

bool HostMount::wait_until_mounted(std::chrono::milliseconds limit) {
    auto names = pathx::components(resolved_);
    if (names.empty()) return false;
    std::string parent = parent_of(resolved_);
    return poll_until(limit, [&] {
        struct stat mp, up;
        if (::stat(resolved_.c_str(), &mp) != 0 || ::stat(parent.c_str(), &up) != 0 || mp.st_dev == up.st_dev)
            return false;
        dev_ = mp.st_dev;
        return true;
    });
}

HostMount::~HostMount() {
    if (!origin_.here()) {
        // A forked child's copy: the parent's threads serve it from the tree
        // and handle kept here, and the parent takes it down.
        rt::abandon(std::move(threads_));
        rt::abandon(std::move(session_));
        rt::abandon(std::move(callbacks_));
        rt::abandon(std::move(claim_));
        return;
    }
    {
        // Waits while take_down_all runs, which may be tearing this one down.
        Live& l = live();
        std::lock_guard g(l.m);
        std::erase(l.mounts, this);
    }
    tear_down(false);
}

void HostMount::tear_down(bool abort_first) {
    if (!origin_.here()) return;
    std::lock_guard once(tear_down_m_);
    if (!session_) return;
    std::unique_ptr<platform::fuse::Session> session = std::move(session_);
    // Unmount while the loop still serves: only the loop can answer what the
    // unmount asks of the mount.
    our_mounts::Place first = our_mounts::take_down(resolved_, dev_, abort_first, timings_.command_limit);
    session->stop();

    const int started = static_cast<int>(threads_.size());
    auto finished = finished_;
    bool done = poll_until(timings_.thread_wait, [&] { return finished->load() == started; });
    for (auto& t : threads_) {
        if (done)
            t.join();
        else
            t.detach();
    }
    threads_.clear();

    if (first == our_mounts::Place::Covered) {
        diag::line(shown(resolved_) + " has another mount on top of it; leaving ours under it for a later clean-up");
    } else if (first == our_mounts::Place::OnTop) {
        our_mounts::Place left = our_mounts::take_down(resolved_, dev_, abort_first, timings_.command_limit);
        poll_until(timings_.settle_wait, [&] {
            left = our_mounts::place_of(resolved_, dev_);
            return left == our_mounts::Place::Gone;
        });
        if (left != our_mounts::Place::Gone) diag::line(shown(resolved_) + " would not unmount \u2014 take it down by hand");
    }

    if (done) {
        session.reset();
        // No release can come any more: what is still hidden goes now.
        if (callbacks_) callbacks_->adapter().drop_hidden();
    } else {
        diag::line("the thread serving " + shown(mountpoint_) + " did not stop within " +
                   quoted_duration(timings_.thread_wait) + "; leaving its session and filesystem allocated");
        // The threads still use both.
        (void)session.release();
        (void)callbacks_.release();
    }
    callbacks_.reset();
    claim_ = claim::Claim();
}

void take_down_all() {
    Live& l = live();
    std::lock_guard g(l.m);
    for (HostMount* m : l.mounts) m->tear_down(true);
}

// ---- sharing ----

Shared::Shared(std::unique_ptr<HostMount> mount) : mount_(std::move(mount)), mountpoint_(mount_->mountpoint()) {}

std::unique_ptr<HostMount> Shared::take() {
    auto g = lock::lock(m_);
    return std::move(mount_);
}

}  // namespace halvo::fs::mount::impl
