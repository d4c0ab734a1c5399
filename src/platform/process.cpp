/*
 * Starts and tracks child processes on Linux, plus a few helpers for environments and other
 * processes. A Command is resolved against its environment's PATH by find_program, turned into
 * posix_spawn file actions and signal attributes by spawn, and the resulting Child holds a pidfd
 * through which try_wait, wait_for and the coroutine wait reap it with waitid. A Child destroyed
 * or overwritten before it is reaped hands its pidfd, and the values kept alive for it, to a
 * detached coroutine that reaps it later. Children registered with end_at_exit sit in a
 * process-wide registry under one mutex; when the runtime stops, end_children puts /dev/null in
 * place of their inputs, waits up to kExitGrace and sends SIGKILL to those still running. The
 * /proc helpers decide whether every thread of a process has ended or is ending.
 */
#include "platform/process.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <fstream>
#include <sstream>

#include "base/quote.hpp"
#include "rt/runtime.hpp"
#include "base/utf8.hpp"

// The process's own environment, copied entry by entry by environ_snapshot.
extern char** environ;

namespace halvo::platform {

// ---- environment ----

namespace {

// True when `entry` is a "name=value" entry for exactly `name`: "PATH=/bin" names "PATH" (size 9 >
// 4, prefix matches, '=' at index 4), while "PATHX=1" and a bare "PATH" do not.
bool names(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

}  // namespace

// Replaces the first entry for `name` in place, keeping its position, or appends a new one; a
// later duplicate from the snapshot is left as it was, but get still finds the new value first.
Env& Env::set(std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    for (auto& e : entries_)
        if (names(e, name)) {
            e = std::move(entry);
            return *this;
        }
    entries_.push_back(std::move(entry));
    return *this;
}

// Removes every entry for `name`, duplicates included.
Env& Env::unset(std::string_view name) {
    std::erase_if(entries_, [&](const std::string& e) { return names(e, name); });
    return *this;
}

// The view points into the stored entry, so a later set or unset may leave it dangling; "A=" gives
// a present, empty value.
std::optional<std::string_view> Env::get(std::string_view name) const {
    for (const auto& e : entries_)
        if (names(e, name)) return std::string_view(e).substr(name.size() + 1);
    return std::nullopt;
}

// Absent, empty and non-UTF-8 values all come back as nullopt.
std::optional<std::string> Env::text(std::string_view name) const {
    auto v = get(name);
    if (!v || v->empty() || !utf8::valid(*v)) return std::nullopt;
    return std::string(*v);
}

Env environ_snapshot() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return Env(std::move(entries));
}

// ---- exit status ----

std::string ExitStatus::text() const {
    // A signalled status of 9 with a core reads "signal: 9 (SIGKILL) (core dumped)"; a signal with
    // no abbreviation gets no parenthesis.
    switch (kind_) {
        case Kind::Exited:
            return "exit status: " + std::to_string(value_);
        case Kind::Signalled: {
            std::string t = "signal: " + std::to_string(value_);
            if (const char* name = ::sigabbrev_np(value_)) t.append(" (SIG").append(name).append(")");
            if (core_) t += " (core dumped)";
            return t;
        }
        case Kind::Unknown:
            break;
    }
    return "exit status: unknown";
}

// ---- spawning ----

namespace {

// Called through syscall directly; failure returns -1 with errno set, which leaves the Fd empty.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Owns the actions for the whole of spawn, so every early return destroys them.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attrs {
    posix_spawnattr_t attr;
    Attrs() { posix_spawnattr_init(&attr); }
    ~Attrs() { posix_spawnattr_destroy(&attr); }
};

IoError from_rc(int rc) { return IoError::os(rc); }

// Only WEXITED is ever asked for, so any code other than these three is reported as an error
// rather than a status.
IoResult<ExitStatus> status_of(const siginfo_t& si) {
    switch (si.si_code) {
        case CLD_EXITED:
            return ExitStatus::exited(si.si_status);
        case CLD_KILLED:
            return ExitStatus::signalled(si.si_status, false);
        case CLD_DUMPED:
            return ExitStatus::signalled(si.si_status, true);
    }
    return fail(IoError(ErrorKind::Other, "unexpected child state " + std::to_string(si.si_code)));
}

}  // namespace

// A name containing '/' is returned untouched, unchecked. Otherwise each PATH element is tried in
// order, an empty one meaning the current directory: PATH "/usr/bin::/bin" tries "/usr/bin/p",
// "./p", "/bin/p". A regular file without execute permission turns the final error into EACCES but
// the search goes on; with no PATH at all "/bin:/usr/bin" is used.
IoResult<std::string> find_program(const std::string& program, const Env& env) {
    if (program.empty()) return fail(IoError::os(ENOENT));
    if (program.find('/') != std::string::npos) return program;
    std::string_view dirs = env.get("PATH").value_or("/bin:/usr/bin");
    int err = ENOENT;
    for (;;) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate.append("/").append(program);
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
            err = EACCES;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return fail(IoError::os(err));
}

namespace {

// exec takes C strings, which end at their first NUL: such a command line
// would run another program, or the right one with other arguments.
IoResult<void> check_no_nul(const Command& cmd) {
    auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    const std::string* bad = holds_nul(cmd.program) ? &cmd.program : nullptr;
    for (auto it = cmd.args.begin(); !bad && it != cmd.args.end(); ++it)
        if (holds_nul(*it)) bad = &*it;
    if (!bad) return {};
    return fail(IoError(ErrorKind::InvalidInput, "a command line cannot hold a NUL byte: " + quoted(*bad)));
}

}  // namespace

IoResult<Child> spawn(Command cmd) {
    // The environment is settled before the search so that PATH is the child's, not this
    // process's.
    HALVO_CHECK(check_no_nul(cmd));
    Env env = cmd.env ? std::move(*cmd.env) : environ_snapshot();
    HALVO_TRY(std::string path, find_program(cmd.program, env));

    FileActions actions;
    // parent_end become the Child's in_, out_ and err_; slots with no pipe stay empty.
    Fd parent_end[3];
    Fd child_end[3];  // closed here once the child has its copies
    const Stdio* streams[3] = {&cmd.in, &cmd.out, &cmd.err};
    for (int i = 0; i < 3; ++i) {
        int src = -1;
        switch (streams[i]->kind) {
            case Stdio::Kind::Inherit:
                // No action: the child gets this process's own descriptor i.
                continue;
            case Stdio::Kind::Null: {
                int rc = posix_spawn_file_actions_addopen(&actions.fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
                if (rc != 0) return fail(from_rc(rc));
                continue;
            }
            case Stdio::Kind::Pipe: {
                HALVO_TRY(Pipe p, make_pipe());
                // For stdin the child reads and this process writes; for stdout and stderr it is
                // the other way round.
                if (i == 0) {
                    child_end[i] = std::move(p.read);
                    parent_end[i] = std::move(p.write);
                } else {
                    child_end[i] = std::move(p.write);
                    parent_end[i] = std::move(p.read);
                }
                src = child_end[i].get();
                break;
            }
            case Stdio::Kind::Fd:
                // The caller's descriptor, not owned here and never closed by spawn.
                src = streams[i]->fd;
                break;
        }
        // A source among 0..2 could be overwritten by an earlier dup2 of the
        // child: move it out of the way first.
        if (src < 3 && src != i) {
            // The copy lands at 3 or above and is close-on-exec, so only its dup2 target reaches
            // the program; child_end owns it and closes it after the spawn. Example: with a piped
            // stdin and `out` set to descriptor 0, the dup2 into 0 runs first, so a later dup2(0,
            // 1) would copy the pipe instead.
            int moved = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return fail(IoError::last_os());
            child_end[i].reset(moved);
            src = moved;
        }
        int rc = posix_spawn_file_actions_adddup2(&actions.fa, src, i);
        if (rc != 0) return fail(from_rc(rc));
    }
    if (cmd.cwd) {
        // Runs in the child only, after the descriptor actions above.
        int rc = posix_spawn_file_actions_addchdir_np(&actions.fa, cmd.cwd->c_str());
        if (rc != 0) return fail(from_rc(rc));
    }

    Attrs attrs;
    // An empty mask means the child starts with no signal blocked, whatever the spawning thread
    // blocks; SETSIGDEF resets the signals listed in `defaults` to their default action.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t mask, defaults;
    sigemptyset(&mask);
    sigemptyset(&defaults);
    // Python ignores these, and an ignored disposition survives exec.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&attrs.attr, &mask);
    posix_spawnattr_setsigdefault(&attrs.attr, &defaults);
    if (cmd.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child's group id equal its pid, so signals sent to this process's
        // group miss it.
        posix_spawnattr_setpgroup(&attrs.attr, 0);
    }
    posix_spawnattr_setflags(&attrs.attr, flags);

    std::vector<char*> argv;
    // argv[0] is the program as the caller gave it, not the resolved path; `cmd` is owned here, so
    // the pointers stay valid through posix_spawn.
    argv.push_back(cmd.program.data());
    for (auto& a : cmd.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers refer into `env`, which outlives the call.
    for (const auto& e : env.entries()) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno.
    int rc = ::posix_spawn(&pid, path.c_str(), &actions.fa, &attrs.attr, argv.data(), envp.data());
    if (rc != 0) return fail(from_rc(rc));

    Fd pidfd(pidfd_open(pid));
    if (!pidfd) {
        int err = errno;
        if (err != ESRCH) {
            // Without a pidfd the child cannot be watched: end it here.
            ::kill(pid, SIGKILL);
            siginfo_t si;
            // Retried only on EINTR; the status is discarded.
            while (::waitid(P_PID, pid, &si, WEXITED) != 0 && errno == EINTR) {
            }
            return fail(IoError::os(err));
        }
    }
    Child child(pid, std::move(pidfd));
    // ESRCH: it has already ended and someone else reaped it.
    if (!child.pidfd_) child.status_ = ExitStatus::unknown();
    child.in_ = std::move(parent_end[0]);
    child.out_ = std::move(parent_end[1]);
    child.err_ = std::move(parent_end[2]);
    return child;
}

// ---- the child ----

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      origin_(o.origin_),
      pidfd_(std::move(o.pidfd_)),
      status_(o.status_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      kept_(std::move(o.kept_)),
      at_exit_(std::move(o.at_exit_)) {}

// reap_later first disposes of this object's own child; the moved-from object keeps its pid and
// status but an empty pidfd, so its own reap_later returns early.
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        reap_later();
        pid_ = o.pid_;
        origin_ = o.origin_;
        pidfd_ = std::move(o.pidfd_);
        status_ = o.status_;
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        kept_ = std::move(o.kept_);
        at_exit_ = std::move(o.at_exit_);
    }
    return *this;
}

Child::~Child() { reap_later(); }

// A cached status is returned without a system call. siginfo is zeroed because WNOHANG leaves
// si_pid at 0 when the child is still running. Once reaped, the pidfd, the kept values and the
// at-exit entry are all dropped, so each later call returns the cached status.
IoResult<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    siginfo_t si{};
    int r;
    while ((r = ::waitid(P_PIDFD, pidfd_.get(), &si, WEXITED | WNOHANG)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        // A script's child watcher calling waitpid(-1) may have taken it.
        if (errno != ECHILD) return fail(IoError::last_os());
        // The child is gone but its status cannot be known.
        status_ = ExitStatus::unknown();
    } else if (si.si_pid == 0) {
        return std::optional<ExitStatus>();
    } else {
        HALVO_TRY(ExitStatus s, status_of(si));
        status_ = s;
    }
    pidfd_.reset();
    kept_.clear();
    at_exit_.reset();
    return status_;
}

IoResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::nanoseconds limit) {
    using namespace std::chrono;
    // A zero or negative limit still makes one try_wait.
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        HALVO_TRY(auto s, try_wait());
        if (s) return s;
        auto left = deadline - steady_clock::now();
        if (left <= nanoseconds::zero()) return s;
        // Rounds the remainder up to whole milliseconds so poll never wakes early and spins: 1.2
        // ms left becomes 2, exactly 3 ms stays 3. The cap keeps the timeout within an int.
        auto ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1)).count();
        pollfd p{pidfd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30))) < 0 && errno != EINTR)
            return fail(IoError::last_os());
    }
}

asio::awaitable<IoResult<ExitStatus>> Child::wait() {
    for (;;) {
        auto s = try_wait();
        if (!s) co_return fail(std::move(s).error());
        if (*s) co_return **s;
        // asio closes the descriptor it is given, so it gets a duplicate and pidfd_ stays this
        // object's.
        int fd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) co_return fail(IoError::last_os());
        auto ex = co_await asio::this_coro::executor;
        asio::posix::stream_descriptor d(ex, fd);
        asio::error_code ec;
        co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        // Cancellation is rethrown so the coroutine unwinds; any other error becomes a result. A
        // successful wake loops back to try_wait, which reaps.
        if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
        if (ec) co_return fail(IoError::os(ec.value()));
    }
}

IoResult<void> Child::kill(int sig) {
    // Nothing is sent once the child is reaped, since its pid may belong to another process by
    // then, nor when origin_.here() is false. ESRCH, an exited but unreaped child, counts as
    // success.
    if (status_ || !origin_.here()) return {};
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH)
        return fail(IoError::last_os());
    return {};
}

void Child::keep_until_reaped(std::shared_ptr<const void> v) {
    // Dropped at once when the child is already reaped or has no pidfd; otherwise held until
    // reaping.
    if (v && pidfd_ && !status_) kept_.push_back(std::move(v));
}

// If try_wait reaps the child, nothing is left to do. Otherwise, still running or failing, the
// pidfd, kept values and at-exit entry move into a detached coroutine, and this object keeps none
// of them.
void Child::reap_later() {
    if (!pidfd_ || status_) return;
    if (!origin_.here()) {
        // Not this process's child: its parent reaps it, and the memory it
        // may still read is the parent's copy.
        pidfd_.reset();
        kept_.clear();
        at_exit_.reset();
        return;
    }
    if (auto s = try_wait(); s && *s) return;
    rt::spawn_detached([](Fd pidfd, std::vector<std::shared_ptr<const void>> kept,
                          std::unique_ptr<EndAtExit> at_exit) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The descriptor now belongs to asio and closes when the coroutine ends; once it is
        // readable the child has exited, so the blocking waitid returns at once. The kept values
        // outlive the reaping.
        asio::posix::stream_descriptor d(ex, pidfd.release());
        asio::error_code ec;
        co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        siginfo_t si;
        while (::waitid(P_PIDFD, d.native_handle(), &si, WEXITED) != 0 && errno == EINTR) {
        }
        kept.clear();
        at_exit.reset();
    }(std::move(pidfd_), std::move(kept_), std::move(at_exit_)));
}

// ---- children ended at exit ----

// One child that the exit ends. Its pidfd is a duplicate of its own, so it
// never signals a descriptor reused after the child was reaped; the input is
// checked to be the same pipe before it is closed, in case its holder closed
// it without saying so.
class EndAtExit {
public:
    EndAtExit(const Fd& pidfd, int input);
    EndAtExit(const EndAtExit&) = delete;
    EndAtExit& operator=(const EndAtExit&) = delete;
    ~EndAtExit();

    void input_closing();

private:
    friend void end_children();
    Fd pidfd_;
    int input_ = -1;  // under the registry's mutex
    // Identity of the input at registration, compared before it is replaced.
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

namespace {

// Raw pointers to live entries; each entry's constructor adds it and its destructor removes it,
// both under `mu`.
struct Endings {
    std::mutex mu;
    std::vector<EndAtExit*> children;
};

}  // namespace

// Declared here so endings() can hand it to rt::at_stop.
void end_children();

namespace {

// Never freed: a reaper may drop its entry while the process exits.
Endings& endings() {
    // Built on first use, which also registers end_children and the fork handlers exactly once.
    // The mutex is held across fork, so the child's copy of the list is never half-changed when it
    // clears it.
    static Endings* e = [] {
        rt::at_stop(&end_children);
        // A forked child ends none of its parent's children.
        pthread_atfork([] { endings().mu.lock(); }, [] { endings().mu.unlock(); },
                       [] {
                           endings().children.clear();
                           endings().mu.unlock();
                       });
        return new Endings;
    }();
    return *e;
}

}  // namespace

// If the duplicate fails the pidfd is empty and end_children neither waits for nor kills this
// child. An input that fstat cannot describe stays -1 and is never touched.
EndAtExit::EndAtExit(const Fd& pidfd, int input) : pidfd_(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0)) {
    struct stat st;
    if (input >= 0 && ::fstat(input, &st) == 0) {
        input_ = input;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    Endings& e = endings();
    std::lock_guard lk(e.mu);
    e.children.push_back(this);
}

// Holding the mutex means end_children, which holds it throughout, never reads an entry being
// freed.
EndAtExit::~EndAtExit() {
    Endings& e = endings();
    std::lock_guard lk(e.mu);
    std::erase(e.children, this);
}

// The holder is about to close its descriptor; forgetting it keeps end_children from overwriting
// whatever later reuses that number.
void EndAtExit::input_closing() {
    Endings& e = endings();
    std::lock_guard lk(e.mu);
    input_ = -1;
}

// Runs once the runtime's threads have stopped. The inputs are closed by
// putting /dev/null in their place, so their holders' numbers stay theirs
// and nothing else gets them.
void end_children() {
    using namespace std::chrono;
    Endings& e = endings();
    // Held for the whole run, so reapers dropping entries wait until it ends.
    std::lock_guard lk(e.mu);
    if (e.children.empty()) return;
    Fd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::vector<pollfd> running;
    for (EndAtExit* c : e.children) {
        struct stat st;
        // dup3 swaps the descriptor atomically and only when device and inode still match the
        // registered pipe.
        if (devnull && c->input_ >= 0 && ::fstat(c->input_, &st) == 0 && st.st_dev == c->dev_ &&
            st.st_ino == c->ino_)
            ::dup3(devnull.get(), c->input_, O_CLOEXEC);
        if (c->pidfd_) running.push_back({c->pidfd_.get(), POLLIN, 0});
    }
    // A pidfd turns readable when its process ends.
    const auto deadline = steady_clock::now() + kExitGrace;
    for (;;) {
        // The first pass removes nothing, since revents starts at 0; afterwards each child that
        // ended, or whose pidfd reports an error, leaves the list. Three children with one exited
        // leave two to wait on.
        std::erase_if(running, [](const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; });
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (running.empty() || left <= 0) break;
        // A poll failure other than EINTR stops waiting, and everything still listed is killed.
        if (::poll(running.data(), running.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    }
    // The children are signalled, not reaped.
    for (const pollfd& p : running) ::syscall(SYS_pidfd_send_signal, p.fd, SIGKILL, nullptr, 0);
}

Child::Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

void Child::end_at_exit(int input) {
    // Registers at most once, and only for a child not yet reaped.
    if (pidfd_ && !status_ && !at_exit_) at_exit_ = std::make_unique<EndAtExit>(pidfd_, input);
}

void Child::input_closing() {
    if (at_exit_) at_exit_->input_closing();
}

// ---- other processes ----

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

namespace {

// SIGKILL waiting for a thread (bit 9 of its pending masks): one killed
// while it waits on an answer of its own mount never gets to its exit.
bool task_killed(const std::string& status_path) {
    // Each mask is hex after the seven-character field name; an unreadable file counts as no kill
    // pending.
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
        unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        if (mask & kKillPendingBit) return true;
    }
    return false;
}

// A thread that has ended or is ending.
bool task_ending(const std::string& task) {
    // A stat file that cannot be read, or has no ')', is taken as a thread already gone.
    std::ifstream in(task + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    // The command name may hold anything up to its closing parenthesis.
    auto close = line.rfind(')');
    if (close == std::string::npos) return true;
    std::istringstream rest(line.substr(close + 1));
    std::string state, field;
    rest >> state;
    for (int i = 0; i < 5; ++i) rest >> field;  // ppid pgrp session tty_nr tpgid
    unsigned long flags = 0;
    rest >> flags;
    // Z and X are the zombie and dead states; the flags word is the ninth field, counting the
    // command name as the second.
    return state == "Z" || state == "X" || (flags & kTaskExitingFlag) != 0 || task_killed(task + "/status");
}

}  // namespace

// The first non-empty of TMPDIR and XDG_RUNTIME_DIR, else "/tmp".
std::string user_tmp_dir(const Env& env) {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
        if (auto v = env.get(name); v && !v->empty()) return std::string(*v);
    return "/tmp";
}

// True only when every thread is ending; an empty task directory also gives true.
bool process_ending(pid_t pid) {
    if (!process_exists(pid)) return true;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    // Without /proc for it, existence alone decides.
    if (!d) return !process_exists(pid);
    bool ending = true;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and "..".
        if (e->d_name[0] == '.') continue;
        if (!task_ending(tasks + "/" + e->d_name)) {
            ending = false;
            break;
        }
    }
    ::closedir(d);
    return ending;
}

// ---- short commands ----

IoResult<RunOutcome> run_command(std::string program, std::vector<std::string> args,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                                 std::optional<Env> env) {
    using namespace std::chrono;
    // stdin is inherited; output and errors are discarded.
    Command cmd(std::move(program), std::move(args));
    cmd.env = std::move(env);
    cmd.out = Stdio::null();
    cmd.err = Stdio::null();
    HALVO_TRY(Child child, spawn(std::move(cmd)));
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        // The pidfd wakes the poll as soon as the child ends.
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        // Waits in slices of `poll`, shortened to what is left of the limit and never below zero.
        auto s = child.wait_for(std::max(milliseconds::zero(), std::min(poll, left)));
        // A failed wait falls through to the kill, as a timeout does.
        if (!s) break;
        if (*s) return RunOutcome{**s, false};
        if (steady_clock::now() >= deadline) break;
    }
    (void)child.kill(SIGKILL);
    // A child stuck in the kernel may outlive even SIGKILL; the reaper takes it then.
    auto s = child.wait_for(seconds(1));
    // Marked as ended by the limit; the status is null if the child is still unreaped after a
    // second, and the Child's destructor then hands it to a reaper.
    return RunOutcome{s ? *s : std::nullopt, true};
}

namespace {

// A failed clock read gives zero, since `ts` starts zeroed.
std::chrono::nanoseconds cpu_time(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

// CPU time of every thread except the calling one: 5 s for the process and 2 s for this thread
// gives 3 s. The two clocks are read one after the other, not at one instant.
std::chrono::nanoseconds others_cpu_time() {
    return cpu_time(CLOCK_PROCESS_CPUTIME_ID) - cpu_time(CLOCK_THREAD_CPUTIME_ID);
}

}  // namespace halvo::platform
