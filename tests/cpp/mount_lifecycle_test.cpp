// Mounting and taking down for real: the happy path, each way mounting
// fails, and the tear-down's two standard-error lines.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>

#include "fs/mount/claim.hpp"
#include "mount_test_util.hpp"
#include "base/quote.hpp"

namespace halvo::fs::mount::test {
namespace {

using ::testing::HasSubstr;

// A tree holding only "hello" with "hi", used wherever any mountable tree will do.
std::unique_ptr<Directory> small_tree() {
    auto t = std::make_unique<Directory>();
    EXPECT_TRUE(t->add_file("hello", "hi"));
    return t;
}

// Writes a shell script and makes it executable, so it can stand in for a command found through
// PATH.
void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// A pid that no process has any more.
pid_t dead_pid() {
    // Spawns "true" and waits for it, so the pid returned belongs to a process that has already
    // been reaped.
    auto child = platform::spawn(platform::Command("true"));
    EXPECT_TRUE(child);
    pid_t pid = child->pid();
    EXPECT_TRUE(child->wait_for(std::chrono::seconds(5)));
    return pid;
}

TEST_F(MountTest, MountServesAndReleaseLeavesNothing) {
    std::string mp = folder("mnt");
    ::testing::internal::CaptureStderr();
    {
        // Mounting and the release at the end of this block must print nothing to standard error.
        auto m = HostMount::mount(small_tree(), mp);
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ((*m)->mountpoint(), mp);
        struct stat a, b;
        ASSERT_EQ(::stat(mp.c_str(), &a), 0);
        ASSERT_EQ(::stat(root_.c_str(), &b), 0);
        // A device different from the test root's shows that the mount point is now served by
        // another filesystem.
        EXPECT_NE(a.st_dev, b.st_dev);
        EXPECT_EQ(read_file(mp + "/hello"), "hi");

        auto recs = records();
        ASSERT_EQ(recs.size(), 1u);
        // The record name starts with this process's pid and a dash; the part after the dash is
        // taken as found.
        EXPECT_EQ(recs[0], std::to_string(::getpid()) + "-" + recs[0].substr(recs[0].find('-') + 1));
        char real[PATH_MAX];
        ASSERT_NE(::realpath(root_.c_str(), real), nullptr);
        struct stat mounted;
        ASSERT_EQ(::stat(mp.c_str(), &mounted), 0);
        // The record holds the mount point with its parent resolved by realpath, a newline, then
        // major:minor of the mounted device, with no trailing newline.
        EXPECT_EQ(read_file(registry() + "/" + recs[0]),
                  std::string(real) + "/mnt\n" + std::to_string(major(mounted.st_dev)) + ":" +
                      std::to_string(minor(mounted.st_dev)))
            << "resolved, then the mount's device";
        EXPECT_TRUE(claim::watchdog_pid());
    }
    // Leaving the block released the mount: nothing was printed, the mount table no longer lists
    // it, and its record is gone.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(listed(mp));
    EXPECT_TRUE(records().empty());
}

// Split at NUL, as /proc gives a process's arguments and environment.
std::vector<std::string> proc_list(pid_t pid, const char* what) {
    // For example, "a\0b\0" gives "a" and "b": the trailing NUL moves at to the string's size, so
    // no empty last element is added.
    std::string text = read_file("/proc/" + std::to_string(pid) + "/" + what);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Tools find an owner's watchdog by these two variables.
TEST_F(MountTest, TheWatchdogNamesItsOwnerAndRegistryInItsEnvironment) {
    auto m = HostMount::mount(small_tree(), folder("mnt"));
    ASSERT_TRUE(m) << m.error().text();
    // A watchdog pid must be known once a mount is up.
    auto wd = claim::watchdog_pid();
    ASSERT_TRUE(wd);
    // The expected command line is sh -c with the script's text, and "halvo-mount-watchdog" as $0.
    const std::vector<std::string> argv = {"/bin/sh", "-c", read_file(HALVO_SOURCE_DIR "/src/platform/fuse/watchdog.sh"),
                                           "halvo-mount-watchdog"};
    // Until the shell has started, /proc shows the forked copy of this process.
    EXPECT_TRUE(eventually([&] { return proc_list(*wd, "cmdline") == argv; }));
    std::vector<std::string> env = proc_list(*wd, "environ");
    // Looks up NAME=value in the environment list; the first match wins, and a missing name gives
    // nullopt.
    auto value = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& e : env)
            if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
        return std::nullopt;
    };
    EXPECT_EQ(value("HALVO_MOUNT_OWNER"), std::to_string(::getpid()));
    EXPECT_EQ(value("HALVO_MOUNT_REGISTRY"), registry());
    // TMPDIR, set by the test runner, passes through, showing that the watchdog inherits the
    // owner's environment.
    EXPECT_EQ(value("TMPDIR"), tmp_) << "the owner's environment besides";
}

TEST_F(MountTest, MountFailuresNameTheirCause) {
    // A folder with a file in it is not empty and must be refused.
    std::string full = folder("full");
    std::ofstream(full + "/x") << "x";
    std::string file = root_ + "/file";
    std::ofstream{file};
    struct Case {
        std::string mp;
        std::string cause;
        // Other, unless a case names a kind.
        ErrorKind kind = ErrorKind::Other;
    };
    const std::vector<Case> cases = {
        {full, "the mount point is not empty"},
        {root_ + "/missing", "cannot look up the mount point: No such file or directory (os error 2)"},
        {root_ + "/missing/deeper", "cannot look up the mount point: No such file or directory (os error 2)"},
        {file, "the mount point is not a folder", ErrorKind::NotADirectory},
        {"/dev/null", "the mount point is not a folder", ErrorKind::NotADirectory},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        // For each case: nothing on standard error, the expected kind, the text "FUSE could not
        // mount <path>: <cause>", and nothing left in the mount table.
        auto m = HostMount::mount(small_tree(), c.mp);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "only our own error, nothing of libfuse's";
        ASSERT_FALSE(m) << c.mp;
        EXPECT_EQ(m.error().kind, c.kind) << c.mp;
        EXPECT_EQ(m.error().text(), "FUSE could not mount " + c.mp + ": " + c.cause);
        EXPECT_FALSE(listed(c.mp));
    }
    // An empty path would mount over the working folder.
    auto empty = HostMount::mount(small_tree(), "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(empty.error().text(), "cannot mount on an empty path");
    // Never mounted where tearing down would reach other mounts.
    for (std::string mp : {"/", "/..", "//", "a/.."}) {
        // Each of these paths is refused with InvalidInput and a message that quotes it as given.
        auto m = HostMount::mount(small_tree(), mp);
        ASSERT_FALSE(m) << mp;
        EXPECT_EQ(m.error().kind, ErrorKind::InvalidInput) << mp;
        EXPECT_EQ(m.error().text(), "cannot mount on " + halvo::quoted(mp) + ": it has no parent folder");
    }
    // None of the failures leaves a record.
    EXPECT_TRUE(records().empty());
}

TEST_F(MountTest, NulInTheMountPointFailsAfterTheReclaim) {
    // The registry is created so that a record can be planted before any mount.
    std::filesystem::create_directories(registry());
    // A record named after a dead pid with "-0" after the dash, pointing at root_/gone.
    std::string planted = registry() + "/" + std::to_string(dead_pid()) + "-0";
    std::ofstream(planted) << root_ << "/gone";
    // std::string("\0x", 2) appends a NUL and an x, making a path no system call can take.
    auto m = HostMount::mount(small_tree(), folder("mnt") + std::string("\0x", 2));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrorKind::InvalidFilename);
    EXPECT_FALSE(m.error().message);
    // The dead owner's record is gone, so the reclaim of leftover records runs before the path is
    // checked.
    EXPECT_FALSE(std::filesystem::exists(planted)) << "the reclaim runs first";
}

TEST_F(MountTest, HostFolderAtUnderOrAboveTheMountPointIsRefused) {
    std::string mp = folder("mnt");
    // A host folder equal to the mount point, above it or inside it is refused each time, with
    // InvalidInput and nothing mounted.
    for (const auto& host : {mp, root_, root_ + "/mnt/inner"}) {
        auto tree = small_tree();
        ASSERT_TRUE(tree->mount("h", host));
        auto m = HostMount::mount(std::move(tree), mp);
        ASSERT_FALSE(m) << host;
        EXPECT_EQ(m.error().kind, ErrorKind::InvalidInput);
        EXPECT_FALSE(listed(mp));
    }
}

TEST_F(MountTest, RelativeMountPointIsReportedAsGivenAndTakenDownWhole) {
    std::string mp = folder("mnt");
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The relative name "mnt" points at root_/mnt only while the working folder is root_.
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    {
        auto m = HostMount::mount(small_tree(), "mnt");
        // Back to the original folder at once, so the release at the end of the block runs from
        // elsewhere.
        ASSERT_EQ(::chdir(cwd), 0);
        ASSERT_TRUE(m) << m.error().text();
        // mountpoint reports the path as given, not resolved.
        EXPECT_EQ((*m)->mountpoint(), "mnt");
        EXPECT_TRUE(listed(mp));
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u);
        // The record still holds an absolute path, usable from any working folder.
        EXPECT_TRUE(pathx::is_absolute(read_file(registry() + "/" + recs[0])));
    }
    // The tear-down found the mount even though the working folder had changed.
    EXPECT_FALSE(listed(mp));
    EXPECT_TRUE(records().empty());
}

// A process whose effective group is not its real one: FUSE lets only a
// process whose ids all match the mount's own use it, so the mount is made
// but this process can never see it, and the wait runs out. This is the one
// real-length wait.
TEST_F(MountTest, MountThatNeverAppearsTimesOutAndIsTornDown) {
    // The test switches the effective group to 65534, so a real group already equal to it would
    // not differ.
    if (::getgid() == 65534) GTEST_SKIP() << "needs a real group other than 65534";
    // If the module lets an administrator into every mount, the mount would become visible and the
    // wait would not run out.
    if (read_file("/sys/module/fuse/parameters/allow_sys_admin_access").starts_with("Y"))
        GTEST_SKIP() << "FUSE lets an administrator into every mount here";
    std::string mp = folder("mnt");
    // Changes only the effective group and restores it on leaving scope, also when an ASSERT
    // returns early.
    struct OtherEffectiveGroup {
        gid_t was = ::getegid();
        bool set = ::setresgid(static_cast<gid_t>(-1), 65534, static_cast<gid_t>(-1)) == 0;
        ~OtherEffectiveGroup() { (void)::setresgid(static_cast<gid_t>(-1), was, static_cast<gid_t>(-1)); }
    };
    IoResult<std::unique_ptr<HostMount>> m = fail(IoError(ErrorKind::Other));
    {
        OtherEffectiveGroup group;
        ASSERT_TRUE(group.set) << std::strerror(errno);
        // The mount is made under the changed group, and the group is restored before m is
        // checked.
        m = HostMount::mount(small_tree(), mp);
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(m.error().text(), "FUSE did not finish mounting " + mp + " within 10s");
    EXPECT_FALSE(listed(mp));
    EXPECT_TRUE(records().empty());
}

TEST_F(MountTest, BusyMountComesDownAtRelease) {
    std::string mp = folder("mnt");
    auto m = HostMount::mount(small_tree(), mp);
    ASSERT_TRUE(m) << m.error().text();
    // An open file keeps the mount busy.
    int fd = ::open((mp + "/hello").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::testing::internal::CaptureStderr();
    // The release must take the mount down all the same, without printing anything.
    m->reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(listed(mp));
    EXPECT_TRUE(records().empty());
    ::close(fd);
}

TEST_F(MountTest, MountThatWouldNotUnmountIsReportedAndKeepsItsRecord) {
    std::string mp = folder("mnt");
    auto m = HostMount::mount(small_tree(), mp, quick_timings());
    ASSERT_TRUE(m) << m.error().text();
    std::string bin = folder("bin");
    // A umount that always fails, placed first on PATH so the release runs it instead of the
    // system one.
    write_script(bin + "/umount", "exit 1\n");
    std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    ::testing::internal::CaptureStderr();
    // PATH is restored right after the release, before any ASSERT could end the test.
    m->reset();
    std::string err = ::testing::internal::GetCapturedStderr();
    ::setenv("PATH", path.c_str(), 1);

    char real[PATH_MAX];
    ASSERT_NE(::realpath(mp.c_str(), real), nullptr);
    // The message names the resolved mount point and asks for it to be taken down by hand.
    EXPECT_EQ(err, "halvo: " + std::string(real) + " would not unmount \u2014 take it down by hand\n");
    EXPECT_EQ(records().size(), 1u) << "left for the watchdog or a later reclaim";
    EXPECT_TRUE(listed(mp));
    // With the real umount back on PATH, unmount_under clears the mount that was left up.
    EXPECT_TRUE(our_mounts::unmount_under(mp));
}

TEST_F(MountTest, ServingThreadThatWillNotStopIsLeftAllocated) {
    // A session that nobody serves: every request into it waits until the
    // session is destroyed.
    std::string host = folder("host-folder");
    // stuck lies inside the host folder, so paths under mp/h/stuck reach the unserved session.
    std::string stuck = folder("host-folder/stuck");
    impl::handlers::Callbacks unserved(std::make_unique<Directory>());
    auto dead = platform::fuse::Session::mount(stuck, "halvo", unserved);
    ASSERT_TRUE(dead) << dead.error().text();

    auto tree = small_tree();
    ASSERT_TRUE(tree->mount("h", host));
    std::string mp = folder("mnt");
    auto m = HostMount::mount(std::move(tree), mp, quick_timings());
    ASSERT_TRUE(m) << m.error().text();

    // The serving thread blocks in the host call this stat needs.
    std::thread caller([&] {
        // Runs on its own thread because this stat blocks until the unserved session ends.
        struct stat st;
        (void)::stat((mp + "/h/stuck/x").c_str(), &st);
    });
    // 300 ms gives the stat time to reach the serving thread and block it there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::testing::internal::CaptureStderr();
    // The release cannot stop the blocked serving thread within 1 s and reports that it leaves the
    // session and filesystem allocated.
    m->reset();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("halvo: the thread serving " + mp +
                               " did not stop within 1s; leaving its session and filesystem allocated\n"));

    // Ending the unserved session unblocks everything.
    dead->reset();
    // Joined only after the unserved session has ended and released the stat.
    caller.join();
    (void)platform::run_command("umount", {"-l", stuck}, std::chrono::seconds(5), std::chrono::milliseconds(20));
    // The mount point is cleared if the release left it up.
    if (listed(mp)) (void)our_mounts::unmount_under(mp);
}

TEST_F(MountTest, SharedMountComesDownWithItsLastHolder) {
    std::string mp = folder("mnt");
    auto m = HostMount::mount(small_tree(), mp);
    ASSERT_TRUE(m) << m.error().text();
    // Shared takes the HostMount; every copy of the shared_ptr, including one held as a Mount,
    // keeps it up.
    auto shared = std::make_shared<impl::Shared>(std::move(m).value());
    std::shared_ptr<Mount> console_copy = shared;
    EXPECT_EQ(console_copy->mountpoint(), mp);
    EXPECT_EQ(console_copy->url(), "file://" + mp);
    shared.reset();
    EXPECT_TRUE(listed(mp)) << "a holder is left";
    console_copy.reset();
    EXPECT_FALSE(listed(mp));

    // A second mount at the same place, this time held through Shared.
    auto again = std::make_shared<impl::Shared>(std::move(HostMount::mount(small_tree(), mp)).value());
    // take hands the mount over once; a later call returns nothing.
    auto taken = again->take();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(again->take()) << "a repeat finds nothing to take down";
    // Dropping what take returned takes the mount down, while Shared still answers mountpoint.
    taken.reset();
    EXPECT_FALSE(listed(mp));
    EXPECT_EQ(again->mountpoint(), mp);
}

TEST_F(MountTest, SomethingStackedOnTopIsNeverUnmounted) {
    std::string mp = folder("mnt");
    auto m = HostMount::mount(small_tree(), mp);
    ASSERT_TRUE(m) << m.error().text();
    // A tmpfs is mounted over the FUSE mount point, which needs privilege.
    ASSERT_EQ(::mount("tmpfs", mp.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    std::ofstream(mp + "/user-file") << "mine";
    ::testing::internal::CaptureStderr();
    // The release finds something on top and must leave both mounts in place.
    m->reset();
    std::string err = ::testing::internal::GetCapturedStderr();

    // The file on the tmpfs is still there, so the tmpfs was not unmounted.
    EXPECT_EQ(read_file(mp + "/user-file"), "mine") << "the tmpfs on top must stay";
    EXPECT_THAT(err, HasSubstr(mp + " has another mount on top of it"));
    EXPECT_EQ(records().size(), 1u) << "left for a later clean-up";
    // Removing the tmpfs uncovers the FUSE mount, which place_of then reports as OnTop.
    ASSERT_EQ(::umount(mp.c_str()), 0);
    EXPECT_EQ(our_mounts::place_of(mp), our_mounts::Place::OnTop);
    EXPECT_TRUE(our_mounts::unmount_under(mp));
}

TEST_F(MountTest, ALinkAsMountPointIsTakenDownWhereItLeads) {
    std::string target = folder("target");
    std::string link = root_ + "/link";
    // link leads to target.
    std::filesystem::create_directory_symlink(target, link);
    {
        auto m = HostMount::mount(small_tree(), link);
        ASSERT_TRUE(m) << m.error().text();
        // mountpoint keeps the link path as given, while the mount table lists target.
        EXPECT_EQ((*m)->mountpoint(), link);
        EXPECT_TRUE(listed(target));
        EXPECT_EQ(read_file(link + "/hello"), "hi");
    }
    EXPECT_FALSE(listed(target));
    EXPECT_TRUE(records().empty());
}

TEST_F(MountTest, HiddenFilesGoWithTheMount) {
    std::string host = folder("host-folder");
    auto tree = small_tree();
    ASSERT_TRUE(tree->mount("h", host));
    std::string mp = folder("mnt");
    auto m = HostMount::mount(std::move(tree), mp);
    ASSERT_TRUE(m) << m.error().text();
    // Written through the mount into the host folder.
    std::ofstream(mp + "/h/f") << "data";
    int fd = ::open((mp + "/h/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink((mp + "/h/f").c_str()), 0);
    // After the unlink, while the file is open, the host folder still holds exactly one entry: the
    // hidden file.
    ASSERT_EQ(dir_names(host).size(), 1u) << "hidden while open";
    m->reset();
    // The release removes the hidden file even though fd is still open.
    EXPECT_TRUE(dir_names(host).empty()) << "nothing hidden may outlive the mount";
    char c;
    // The descriptor now fails at once, with ENOTCONN.
    EXPECT_EQ(::read(fd, &c, 1), -1);
    EXPECT_EQ(errno, ENOTCONN) << "open files fail at once after the tear-down";
    ::close(fd);
}

// ---- the mount table ----

TEST_F(MountTest, TableFindsEscapedPathsAndMatchesByComponents) {
    // A name with a space, a tab and a backslash, characters the mount table escapes.
    std::string odd = folder("a b\tc\\d");
    std::string m = folder("m");
    std::string mx = folder("mx");
    auto one = HostMount::mount(small_tree(), odd);
    ASSERT_TRUE(one) << one.error().text();
    auto two = HostMount::mount(small_tree(), mx);
    ASSERT_TRUE(two) << two.error().text();

    // Both lookups return the path as created, with the escapes undone.
    EXPECT_EQ(our_mounts::mounts_under(odd), std::vector<std::string>{odd});
    EXPECT_EQ(our_mounts::own_mounts_at(odd), std::vector<std::string>{odd});
    // Matching is by whole path components, so m does not cover mx.
    EXPECT_TRUE(our_mounts::mounts_under(m).empty()) << "/m does not cover /mx";
    EXPECT_EQ(our_mounts::mounts_under(root_), (std::vector<std::string>{odd, mx}));
    EXPECT_TRUE(our_mounts::unmount_under(odd));
    EXPECT_FALSE(listed(odd));
}

TEST_F(MountTest, ResolvedCanonicalizesOnlyTheParent) {
    std::string real = folder("real");
    std::filesystem::create_directory_symlink(real, root_ + "/link");
    std::filesystem::create_directory_symlink(real, root_ + "/real/last-link");
    char canon[PATH_MAX];
    ASSERT_NE(::realpath(real.c_str(), canon), nullptr);
    // The link in the parent resolves to the canonical real folder; mnt itself need not exist.
    EXPECT_EQ(our_mounts::resolved(root_ + "/link/mnt"), std::string(canon) + "/mnt");
    // The last component is kept as written, even though it is a link.
    EXPECT_EQ(our_mounts::resolved(root_ + "/link/last-link"), std::string(canon) + "/last-link");
    // Paths whose parent cannot be resolved come back unchanged.
    for (std::string same : {"/", "/missing/mnt", "mnt", "a/.."}) EXPECT_EQ(our_mounts::resolved(same), same);
}

TEST_F(MountTest, UnmountLadderKillsAHungCommandAndActsOnlyOnOurMounts) {
    std::string bin = folder("bin");
    // The fake umount appends its arguments here, one line per call.
    std::string log = root_ + "/log";
    // Rung 1 hangs; the lazy detach of rung 2 is passed to the real umount.
    write_script(bin + "/umount", "echo \"$*\" >>" + log +
                                      "\nif [ \"$1\" = -l ]; then exec /usr/bin/umount \"$@\"; fi\nexec sleep 100\n");
    std::string mp = folder("mnt");
    auto m = HostMount::mount(small_tree(), mp);
    ASSERT_TRUE(m) << m.error().text();

    std::string tmpfs = folder("tmpfs");
    // A tmpfs whose source is named "halvo".
    ASSERT_EQ(::mount("halvo", tmpfs.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);

    std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    // Timed, because the first rung hangs until it is killed.
    bool gone = our_mounts::unmount_under(mp);
    auto took = std::chrono::steady_clock::now() - start;
    // Not ours: a tmpfs, even one named like us, is never touched.
    bool other = our_mounts::unmount_under(tmpfs);
    ::setenv("PATH", path.c_str(), 1);

    EXPECT_TRUE(gone);
    EXPECT_FALSE(listed(mp));
    // At least 2900 ms: the first rung's 3 s, less a margin for timing.
    EXPECT_GE(took, std::chrono::milliseconds(2900)) << "the hung rung is given its 3 s";
    // Two calls were made: "-c mp", which was killed, then "-l -c mp".
    EXPECT_EQ(read_file(log), "-c " + mp + "\n-l -c " + mp + "\n");
    // unmount_under reports success on the tmpfs, which is not ours and was left mounted.
    EXPECT_TRUE(other);
    EXPECT_TRUE(listed(tmpfs));
    ::umount(tmpfs.c_str());
    // The mount is already gone, so the release finds nothing to take down.
    m->reset();
}

}  // namespace
}  // namespace halvo::fs::mount::test
