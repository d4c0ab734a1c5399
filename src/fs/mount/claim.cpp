/*
 * Keeps a per-user registry of the mountpoints this process mounts, so that mounts left by an
 * owner that is ending can be taken down later. Each claim writes a regular file named
 * "<pid>-<counter>" in the registry folder, holding the mountpoint and, once set_device runs, a
 * trailing line with the mount's device. The first claim in each process also spawns a watchdog
 * child, given this pid and the registry path, whose stdin is a pipe whose write end only this
 * process holds. Releasing a claim deletes its record only once the mount is gone, and
 * reclaim_abandoned sweeps the records left over.
 */
#include "fs/mount/claim.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>

#include "fs/mount/our_mounts.hpp"
#include "base/pathx.hpp"
#include "platform/fuse/system_mounts.hpp"
#include "platform/fuse/watchdog.hpp"
#include "platform/process.hpp"
#include "base/utf8.hpp"

namespace halvo::fs::mount::claim {

namespace {

// At most this many take_down calls per reclaim_abandoned run; records removed or skipped do not
// spend it.
constexpr int kReclaimBudget = 4;

// Counter for record names; with the pid it keeps names distinct, so a forked child, having its
// own pid, may start it over at 0.
std::atomic<std::uint64_t> g_next{0};

struct Watchdog {
    // The pid that started `child`; a forked child sees its parent's pid here and so starts a
    // watchdog of its own.
    pid_t owner = 0;
    int write_end = -1;  // never written: holding it open is the whole signal
    std::optional<platform::Child> child;
};

std::mutex g_watchdog_m;
// Never destroyed: the watchdog outlives everything of ours.
Watchdog& watchdog() {
    static auto* w = new Watchdog;
    return *w;
}

// A forked child must not hold its parent's write end, or the parent's
// watchdog would wait for the child too. Its records start again at 0 under
// its own pid.
void register_fork_handlers() {
    static std::once_flag once;
    // Prepare takes the mutex so fork never copies the watchdog mid-update; parent and child each
    // release it afterwards.
    std::call_once(once, [] {
        ::pthread_atfork([] { g_watchdog_m.lock(); }, [] { g_watchdog_m.unlock(); },
                         [] {
                             Watchdog& w = watchdog();
                             if (w.write_end >= 0) ::close(w.write_end);
                             w.write_end = -1;
                             g_next.store(0);
                             g_watchdog_m.unlock();
                         });
    });
}

// Creates each prefix of `path` with mode 0700, stopping silently at the first failure other than
// EEXIST; registry checks the result. For "/a/b" it makes "/a", then "/a/b".
void make_dirs(const std::string& path) {
    std::string prefix;
    for (auto name : pathx::components(path)) {
        if (!prefix.empty() || pathx::is_absolute(path)) prefix += '/';
        prefix.append(name);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

bool is_regular_at(int dir, const char* name) {
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Only ever a regular file, so a stray link or folder is never touched.
void remove_record(int dir, const std::string& name) {
    if (is_regular_at(dir, name.c_str())) ::unlinkat(dir, name.c_str(), 0);
}

// Reads the whole file, refusing a symlink; EINTR is retried, any other read error gives none.
std::optional<std::string> read_record(int dir, const std::string& name) {
    platform::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The owner's pid: a signed 32-bit decimal with an optional sign.
std::optional<std::int32_t> owner_of(std::string_view name) {
    // Only the text before the first '-' counts: "1234-0" gives 1234, "12x-0" gives none.
    std::string_view text = name.substr(0, name.find('-'));
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Stops runaway digits early; 2^31 itself passes so a '-' sign can reach INT32_MIN, and
        // the range check below rejects it otherwise.
        if (v > (std::int64_t{1} << 31)) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::optional<platform::Child> start_watchdog(const Registry& reg, const platform::Env& env,
                                              platform::Fd& write_end) {
    auto pipe = platform::make_pipe();
    if (!pipe) return std::nullopt;
    platform::Command cmd = platform::fuse::watchdog_command(::getpid(), reg.path, our_mounts::kFsName, env);
    cmd.in = platform::Stdio::from_fd(pipe->read.get());
    cmd.out = platform::Stdio::null();
    cmd.err = platform::Stdio::null();
    // In its own process group, the watchdog does not get signals sent to this process's group.
    cmd.own_process_group = true;
    auto child = platform::spawn(std::move(cmd));
    if (!child) return std::nullopt;
    // The caller gets the write end only once the child runs; on any failure `write_end` stays as
    // it was.
    write_end = std::move(pipe->write);
    return std::move(child).value();
}

void ensure_watchdog(const Registry& reg, const platform::Env& env) {
    register_fork_handlers();
    std::lock_guard lk(g_watchdog_m);
    Watchdog& w = watchdog();
    // Already running for this process; one inherited through fork has another owner pid and is
    // replaced.
    if (w.child && w.owner == ::getpid()) return;
    platform::Fd write_end;
    auto child = start_watchdog(reg, env, write_end);
    // The state stays as it was, so the next claim tries again.
    if (!child) return;  // the next claim tries again
    if (w.write_end >= 0) ::close(w.write_end);
    w.owner = ::getpid();
    w.write_end = write_end.release();
    // Replacing a child inherited through fork only forgets it.
    w.child = std::move(child);
}

}  // namespace

// Refuses a folder that is a symlink, is owned by another user, or has group or other write bits,
// so other users cannot plant or remove records.
std::optional<Registry> registry(const platform::Env& env) {
    std::string path = pathx::join(platform::user_tmp_dir(env), kRegistryName);
    make_dirs(path);
    platform::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::nullopt;
    struct stat st;
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return std::nullopt;
    return Registry{std::move(path), std::move(dir)};
}

// Splits at the last newline: when what follows parses as a device, the rest is the mountpoint;
// otherwise the whole content is the mountpoint with device 0.
Recorded parse_record(std::string_view content) {
    auto nl = content.rfind('\n');
    if (nl != std::string_view::npos) {
        if (auto dev = platform::fuse::parse_device(content.substr(nl + 1)))
            return Recorded{std::string(content.substr(0, nl)), *dev};
    }
    return Recorded{std::string(content), 0};
}

std::string device_line(dev_t dev) { return "\n" + platform::fuse::device_text(dev); }


void Claim::set_device(dev_t dev) {
    dev_ = dev;
    // Without a record, only the in-memory device changes.
    if (!record_) return;
    // One short append: a reader sees the record with or without it.
    platform::Fd fd(::open(record_->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (fd) (void)platform::write_all(fd.get(), device_line(dev));
}

Claim claim(const std::string& mountpoint, const platform::Env& env) {
    std::string r = mountpoint;
    auto reg = registry(env);
    if (!reg) return Claim(std::move(r), std::nullopt);
    ensure_watchdog(*reg, env);
    // For example, pid 4321's third claim is named "4321-2".
    std::string name = std::to_string(::getpid()) + "-" + std::to_string(g_next.fetch_add(1));
    platform::Fd fd(::openat(reg->dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    // A record that could not be written is only a missed clean-up.
    if (fd) (void)platform::write_all(fd.get(), r);
    return Claim(std::move(r), pathx::join(reg->path, name));
}

Claim& Claim::operator=(Claim&& o) noexcept {
    if (this != &o) {
        // The claim being replaced is released first, as on destruction.
        release();
        mountpoint_ = std::move(o.mountpoint_);
        record_ = std::exchange(o.record_, std::nullopt);
        dev_ = std::exchange(o.dev_, 0);
    }
    return *this;
}

Claim::~Claim() { release(); }

void Claim::release() {
    if (!record_) return;
    // Still mounted: the watchdog or a later reclaim deletes it.
    if (our_mounts::place_of(mountpoint_, dev_) != our_mounts::Place::Gone) {
        record_.reset();
        return;
    }
    delete_record();
}

void Claim::discard() {
    // Deletes the record whatever the mount's state, unlike release.
    if (record_) delete_record();
}

void Claim::delete_record() {
    // The record is forgotten before removal is tried, so this claim never retries a failed
    // removal.
    std::string record = *std::exchange(record_, std::nullopt);
    auto slash = record.rfind('/');
    std::string dir_path = record.substr(0, slash);
    platform::Fd dir(::open(dir_path.empty() ? "/" : dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) remove_record(dir.get(), record.substr(slash + 1));
}

std::vector<std::string> reclaim_abandoned(const platform::Env& env) {
    auto reg = registry(env);
    if (!reg) return {};
    std::vector<std::string> names;
    {
        // A duplicate, because closedir closes the descriptor fdopendir took, while reg->dir must
        // stay open for the *at calls below.
        platform::Fd fd(::fcntl(reg->dir.get(), F_DUPFD_CLOEXEC, 0));
        if (!fd) return {};
        struct Close {
            void operator()(DIR* d) const { ::closedir(d); }
        };
        std::unique_ptr<DIR, Close> d(::fdopendir(fd.get()));
        if (!d) return {};
        (void)fd.release();  // the stream owns it now
        // Names are gathered first and acted on after the stream closes, so nothing is removed
        // during readdir.
        while (dirent* e = ::readdir(d.get())) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
    }
    const int dir = reg->dir.get();
    int budget = kReclaimBudget;
    std::vector<std::string> stuck;
    for (const auto& name : names) {
        if (!is_regular_at(dir, name.c_str())) continue;
        if (!utf8::valid(name)) {
            remove_record(dir, name);
            continue;
        }
        auto owner = owner_of(name);
        // A missing, malformed, zero or negative pid cannot name an owner, so the record goes.
        if (!owner || *owner <= 0) {
            remove_record(dir, name);
            continue;
        }
        // Alive (EPERM too means someone is there), unless stuck in its exit;
        // this process, mounting now, is not ending.
        if (*owner == ::getpid() || !platform::process_ending(*owner)) continue;
        auto content = read_record(dir, name);
        if (!content) {
            remove_record(dir, name);
            continue;
        }
        auto [m, dev] = parse_record(*content);
        // A relative or root record is never acted on.
        our_mounts::Place place = our_mounts::place_of(m, dev);
        if (m.empty() || !pathx::is_absolute(m) || pathx::key(m) == "/" || place == our_mounts::Place::Gone) {
            remove_record(dir, name);
            continue;
        }
        // A Covered mount keeps its record and spends no budget.
        if (place == our_mounts::Place::Covered) continue;
        // Once the budget is spent, the remaining records wait for a later call.
        if (budget == 0) break;
        --budget;
        // A mount that does not go keeps its record and is returned to the caller.
        if (our_mounts::take_down(m, dev, true) == our_mounts::Place::Gone)
            remove_record(dir, name);
        else
            stuck.push_back(std::move(m));
    }
    return stuck;
}

std::optional<pid_t> watchdog_pid() {
    std::lock_guard lk(g_watchdog_m);
    const Watchdog& w = watchdog();
    // Only a watchdog this process started counts; a forked child reports none until it starts its
    // own.
    if (!w.child || w.owner != ::getpid()) return std::nullopt;
    return w.child->pid();
}

}  // namespace halvo::fs::mount::claim
