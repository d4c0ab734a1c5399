// The loader and the support check, each case in a fresh process with a
// stand-in library first on LD_LIBRARY_PATH; and the pure pieces the
// callbacks and the table are built from.
#include <fcntl.h>

#include <filesystem>

#include "fs/mount/impl/handlers.hpp"
#include "platform/fuse/library.hpp"
#include "platform/fuse/system_mounts.hpp"
#include "fs/mount/mount.hpp"
#include "mount_test_util.hpp"

namespace halvo::fs::mount::test {
namespace {

// The directory of the running test binary, read through /proc/self/exe; the helper and the
// fakefuse library folders are looked up beside it.
std::filesystem::path build_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// The helper's two lines for `support`, run under `prefix` with the
// library path given.
std::string support_output(const std::string& library_path, std::vector<std::string> prefix = {}) {
    // mkstemp rewrites the trailing XXXXXX of this buffer in place, so afterwards out_file holds
    // the name of the file it created and opened.
    std::string out_file = (std::filesystem::temp_directory_path() / "halvo-support-XXXXXX").string();
    int fd = ::mkstemp(out_file.data());
    EXPECT_GE(fd, 0);
    // The prefix words come first and the helper path after them, so argv.front() is the program
    // actually started; with no prefix that is the helper itself.
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back((build_dir() / "halvo_fs_helper").string());
    argv.push_back("support");
    platform::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    platform::Env env = platform::environ_snapshot();
    // An empty library path leaves LD_LIBRARY_PATH as inherited, so the installed library is the
    // one the helper loads.
    if (!library_path.empty()) env.set("LD_LIBRARY_PATH", library_path);
    cmd.env = std::move(env);
    // Output goes to a file, not a pipe, so nothing has to read while the child runs; the file is
    // read whole once the child has exited.
    cmd.out = platform::Stdio::from_fd(fd);
    auto child = platform::spawn(std::move(cmd));
    EXPECT_TRUE(child);
    EXPECT_TRUE(child->wait_for(std::chrono::seconds(20)));
    ::close(fd);
    std::string out = read_file(out_file);
    std::filesystem::remove(out_file);
    return out;
}

// Each fake names a folder under fakefuse that goes first on LD_LIBRARY_PATH; the helper's status
// line and advice line must match exactly.
TEST(MountSupport, EachLoadStatusGivesItsAdvice) {
    struct Case {
        std::string fake;  // "" for the real library
        std::string output;
    };
    const std::vector<Case> cases = {
        {"", "status=usable api=29 release=2.9.9\nusable\n"},
        {"old",
         "status=too-old api=28 release=2.8.0\nlibfuse 2.8.0 is installed, and halvo needs libfuse 2.9.0 or later: "
         "apt-get install --only-upgrade libfuse2, or install it from the Debian packages\n"},
        {"v3",
         "status=wrong-major api=29 release=3.0.0\nlibfuse 3.0.0 is installed, and halvo is checked against libfuse 2.x "
         "(last 2.9.9): install libfuse 2.9.9 with apt-get install fuse libfuse2\n"},
        {"api30",
         "status=wrong-api api=30 release=2.9.9\nthe installed libfuse speaks libfuse API 30, and halvo is built for "
         "libfuse 2 (26 to 29): install libfuse 2.9.9 with apt-get install fuse libfuse2\n"},
        {"partial",
         "status=missing api=29 release=2.9.9\nmounting on Linux needs FUSE 2 (libfuse.so.2), which is not installed: "
         "apt-get install fuse, or libfuse2 beside fuse3\n"},
    };
    for (const auto& c : cases) {
        std::string dir = c.fake.empty() ? "" : (build_dir() / "fakefuse" / c.fake).string();
        EXPECT_EQ(support_output(dir), c.output) << (c.fake.empty() ? "real" : c.fake);
    }
}

TEST(MountSupport, MissingDeviceIsNamed) {
    // unshare -m gives a private mount namespace, where tmpfs over /dev hides /dev/fuse. In sh -c
    // the word after the script becomes $0 (the helper path) and "$@" is "support", so the exec
    // runs the helper with the library loadable but no device.
    std::string out = support_output(
        "", {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /dev && exec \"$0\" \"$@\""});
    EXPECT_EQ(out,
              "status=usable api=29 release=2.9.9\nFUSE is installed without its device (/dev/fuse): load the fuse module "
              "(modprobe fuse)\n");
}

TEST(MountSupport, ReleasesCompareByNumericParts) {
    struct Case {
        const char *a, *b;
        int sign;
    };
    // Parts compare as numbers: 2.10.0 beats 2.9.9, a missing part counts below a present one,
    // "-beta" is ignored, and "" and "x" read as 0.
    for (const auto& c : std::vector<Case>{{"1.2", "1.2.9", -1},
                                           {"1.2.9.1", "1.2.9", 1},
                                           {"1.3", "1.2.9", 1},
                                           {"1.2.9-beta", "1.2.9", 0},
                                           {"2.10.0", "2.9.9", 1},
                                           {"", "0", 0},
                                           {"x.1", "0.1", 0}}) {
        int r = platform::fuse::compare_release(c.a, c.b);
        // (r > 0) - (r < 0) turns any result into -1, 0 or 1, so only the sign is checked.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(MountTable, MountinfoLinesAreDecoded) {
    // Octal escapes \040, \011 and \134 decode to space, tab and backslash; the optional fields
    // shared:5 master:1 come before the "-" separator, and the malformed third line is dropped.
    auto entries = platform::fuse::parse_mountinfo(
        "45 27 0:40 / /tmp/m\\040x\\011y\\134z rw,relatime - fuse halvo rw,user_id=0\n"
        "46 27 0:41 / /tmp/n rw shared:5 master:1 - tmpfs tmp\\040fs rw\n"
        "broken\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mount_point, "/tmp/m x\ty\\z");
    EXPECT_TRUE(platform::fuse::is_fuse_mount_named(entries[0], "halvo"));
    EXPECT_EQ(entries[1].mount_point, "/tmp/n");
    EXPECT_EQ(entries[1].fstype, "tmpfs");
    EXPECT_EQ(entries[1].source, "tmp fs");
    EXPECT_FALSE(platform::fuse::is_fuse_mount_named(entries[1], "halvo"));
}

TEST(MountCallbacks, OpenFlagsFromThePlatformsBits) {
    using impl::handlers::decode_flags;
    // O_ACCMODE sets both access bits at once, which is no valid mode, so decoding refuses it.
    EXPECT_FALSE(decode_flags(O_ACCMODE));
    auto append = decode_flags(O_WRONLY | O_APPEND);
    ASSERT_TRUE(append);
    EXPECT_TRUE(append->write);
    EXPECT_FALSE(append->truncate) << "O_APPEND must never read as truncate";
    EXPECT_FALSE(append->create);
    auto all = decode_flags(O_RDWR | O_CREAT | O_EXCL | O_TRUNC);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->read && all->write && all->create && all->create_new && all->truncate);
    // O_RDONLY is zero, so read comes from the absence of write bits; truncate is still kept.
    auto ro_trunc = decode_flags(O_RDONLY | O_TRUNC);
    ASSERT_TRUE(ro_trunc);
    EXPECT_TRUE(ro_trunc->read && !ro_trunc->write && ro_trunc->truncate);
}

TEST(MountCallbacks, AttributesFromAStat) {
    using filesystem::Stat;
    using filesystem::WallTime;
    using impl::handlers::to_halvo_stat;
    // Blocks are 512-byte units rounded up: 512 bytes give 1 block, 513 give 2.
    for (auto [size, blocks] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {1, 1}, {512, 1}, {513, 2}}) {
        Stat st;
        st.size = size;
        EXPECT_EQ(to_halvo_stat(7, st).st_blocks, static_cast<blkcnt_t>(blocks)) << size;
    }
    Stat dir;
    dir.type = filesystem::FileType::Dir;
    dir.mode = 0750;
    auto a = to_halvo_stat(9, dir);
    EXPECT_EQ(a.st_ino, 9u);
    // 040000 marks a directory, joined with the node's 0750.
    EXPECT_EQ(a.st_mode, 040750u) << "the node's own permission bits";
    EXPECT_EQ(a.st_nlink, 1u);
    EXPECT_EQ(a.st_blksize, 512);
    EXPECT_EQ(a.st_mtim.tv_sec, 0);
    EXPECT_EQ(a.st_atim.tv_sec, 0);

    Stat file;
    file.modified = WallTime{1000, 5};
    file.mode = 04755;
    a = to_halvo_stat(3, file);
    EXPECT_EQ(a.st_mode, 0104755u);
    // With only modified set, access and change times follow it.
    EXPECT_EQ(a.st_atim.tv_sec, 1000);
    EXPECT_EQ(a.st_ctim.tv_nsec, 5);
    // Negative seconds clamp to the epoch, while the separately given access time is used as is.
    file.modified = WallTime{-10, 7};
    file.accessed = WallTime{20, 0};
    a = to_halvo_stat(3, file);
    EXPECT_EQ(a.st_mtim.tv_sec, 0);
    EXPECT_EQ(a.st_mtim.tv_nsec, 0) << "before the epoch reads as the epoch";
    EXPECT_EQ(a.st_atim.tv_sec, 20);
}

TEST(MountInterface, UrlAndHostPath) {
    PathMount plain("/Users/x/data");
    EXPECT_EQ(plain.url(), "file:///Users/x/data");
    EXPECT_EQ(plain.host_path("b/c"), "/Users/x/data/b/c");
    EXPECT_EQ(plain.host_path("/etc"), "/etc");
    // A relative root, or one holding byte 0xff, yields no url.
    EXPECT_FALSE(PathMount("rel/dir").url());
    EXPECT_FALSE(PathMount("/bad\xff").url());
    EXPECT_EQ(PathMount("/a b").url(), "file:///a b") << "no percent-encoding";
}

}  // namespace
}  // namespace halvo::fs::mount::test
