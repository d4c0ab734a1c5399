// What a program sees through a real mount: every case runs through the
// kernel with plain system calls, over an in-memory parent and over a host
// folder placed in the tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "mount_test_util.hpp"

namespace halvo::fs::mount::test {
namespace {

// Number of files each big listing test creates and expects back, one per name.
constexpr int kListed = 3000;

// Each test runs once per parameter, "mem" or "host", and works in that folder under the mount
// point, so the same system calls are checked against the in-memory tree and against the host
// folder placed at "host".
class KernelTest : public MountTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        MountTest::SetUp();
        // If the base SetUp failed fatally, there are no folders to build on, so the rest is
        // skipped; gtest then skips the test body as well.
        if (HasFatalFailure()) return;
        host_ = folder("host-folder");
        mp_ = folder("mnt");
        auto tree = std::make_unique<Directory>();
        // The seed file gives the tree a "mem" folder, which is the working folder of the "mem"
        // runs.
        ASSERT_TRUE(tree->add_file("mem/seed", "s"));
        ASSERT_TRUE(tree->mount("host", host_));
        // The tree is moved into the mount, and from then on tests reach it only through paths
        // under mp_.
        auto m = HostMount::mount(std::move(tree), mp_);
        ASSERT_TRUE(m) << m.error().text();
        mount_ = std::move(m).value();
        // For example, mp_ ".../mnt" with parameter "host" gives ".../mnt/host", the host folder
        // as seen through the mount.
        dir_ = mp_ + "/" + GetParam();
    }

    void TearDown() override {
        // The mount is dropped, and so taken down, before the base class's tear-down runs.
        mount_.reset();
        MountTest::TearDown();
    }

    std::string p(const std::string& rel) const { return dir_ + "/" + rel; }

    static std::string read_fd(int fd) {
        // Reads at most 64 KiB (1 << 16) from offset 0 with pread, so the descriptor's own
        // position is neither used nor moved; a failed read yields an empty string, which then
        // fails the caller's comparison.
        std::string out(1 << 16, '\0');
        ssize_t n = ::pread(fd, out.data(), out.size(), 0);
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }

    static void put(const std::string& path, const std::string& content) {
        // O_TRUNC makes put replace any earlier content, which the tests rely on when they rewrite
        // a file.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // An ASSERT here only returns from put; the calling test goes on with the failure
        // recorded.
        ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ASSERT_EQ(::close(fd), 0);
    }

    std::string host_, mp_, dir_;
    std::unique_ptr<HostMount> mount_;
};

TEST_P(KernelTest, UnlinkWhileOpenKeepsServingTheDescriptors) {
    put(p("f"), "abc");
    // Two descriptors, one that can write and one that only reads, to show that both outlive the
    // unlink.
    int a = ::open(p("f").c_str(), O_RDWR);
    int b = ::open(p("f").c_str(), O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(::unlink(p("f").c_str()), 0);

    struct stat st;
    // The name is gone at once, although both descriptors are still open.
    EXPECT_EQ(::stat(p("f").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_fd(a), "abc");
    // Writes at offset 3, just past "abc", so the file becomes "abcXY".
    ASSERT_EQ(::pwrite(a, "XY", 2, 3), 2);
    // Whatever keeps the unlinked file alive must not show up in the listing under a
    // ".halvo-unlinked-" name.
    for (const auto& n : dir_names(dir_)) EXPECT_EQ(n.find(".halvo-unlinked-"), std::string::npos) << n;

    // The file outlives the first close, and goes with the last.
    ASSERT_EQ(::close(a), 0);
    // Bytes written through a are read through b after a is closed, so both descriptors reach one
    // and the same file.
    EXPECT_EQ(read_fd(b), "abcXY");
    ASSERT_EQ(::close(b), 0);
    if (GetParam() == "host") {
        // On the host, the unlinked file is kept under a hidden name until the last close;
        // eventually allows its removal to finish after close has returned.
        EXPECT_TRUE(eventually([&] { return dir_names(host_).empty(); })) << "a hidden file stayed behind";
    }
}

TEST_P(KernelTest, OpenFlagsAsTheCallerMeansThem) {
    put(p("f"), "hello");
    // O_APPEND without O_TRUNC: the six bytes must land after "hello".
    int fd = ::open(p("f").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " world", 6), 6);
    ::close(fd);
    EXPECT_EQ(read_file(p("f")), "hello world") << "an append-open must neither truncate nor overwrite";

    // O_TRUNC combined with a read-only open still empties the file here.
    fd = ::open(p("f").c_str(), O_RDONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(read_file(p("f")), "");

    put(p("f"), "again");
    fd = ::open(p("f").c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(read_file(p("f")), "");

    // O_EXCL makes the create fail because the name already exists.
    EXPECT_EQ(::open(p("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    // O_ACCMODE as the access mode is neither read, write nor both, and must be refused with
    // EINVAL.
    EXPECT_EQ(::open(p("f").c_str(), O_ACCMODE), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_P(KernelTest, LargeWritesAndReadsRoundTrip) {
    // 3 << 20 is 3145728 bytes, that is 3 MiB.
    std::string data(3 << 20, '\0');
    // Byte i is i*7 plus its 4096-byte page number, truncated to char, so pages differ from one
    // another and a page put at the wrong offset reads back different.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    put(p("big"), data);
    EXPECT_EQ(read_file(p("big")), data);
    struct stat st;
    ASSERT_EQ(::stat(p("big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    // Blocks are counted in 512-byte units: 3145728 / 512 = 6144.
    EXPECT_EQ(st.st_blocks, static_cast<blkcnt_t>(data.size() / 512));
}

TEST_P(KernelTest, ErrnoAsTheCallerSeesIt) {
    // A folder with a file in it cannot be removed.
    ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
    put(p("d/x"), "x");
    EXPECT_EQ(::rmdir(p("d").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);

    // Across the in-memory tree and the host folder.
    std::string other = GetParam() == "mem" ? mp_ + "/host/x" : mp_ + "/mem/x";
    // The target lies in the other parent, so a rename between the in-memory tree and the host
    // folder is refused with EXDEV.
    EXPECT_EQ(::rename(p("d/x").c_str(), other.c_str()), -1);
    EXPECT_EQ(errno, EXDEV);

    // The host folder's place in the tree belongs to the tree.
    EXPECT_EQ(::rename((mp_ + "/host").c_str(), (mp_ + "/renamed").c_str()), -1);
    // EROFS: renaming the "host" entry itself is refused, although what it holds can be renamed.
    EXPECT_EQ(errno, EROFS);

    EXPECT_EQ(::unlink(p("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Runs once, not per parameter, on a mount of an empty in-memory tree.
TEST_F(MountTest, InMemoryLimitsReachTheCaller) {
    std::string mp = folder("mnt");
    auto m = HostMount::mount(std::make_unique<Directory>(), mp);
    ASSERT_TRUE(m) << m.error().text();

    int fd = ::open((mp + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 1 << 30 is an offset of 1 GiB; a write there is beyond what an in-memory file may hold, and
    // the caller gets EFBIG.
    EXPECT_EQ(::pwrite(fd, "x", 1, off_t{1} << 30), -1);
    EXPECT_EQ(errno, EFBIG);
    ::close(fd);

    // A name the in-memory tree will not store is reported to the caller as EINVAL.
    EXPECT_EQ(::open((mp + "/\xff").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EINVAL);

    // The kernel never sees ENOSYS-like silence: a failed open is reported.
    EXPECT_EQ(::open((mp + "/missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_P(KernelTest, InodeNumbersAgreeAndSurviveARename) {
    ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
    put(p("d/a"), "1");
    put(p("d/b"), "2");

    std::map<std::string, ino_t> listed;
    // The numbers readdir gives are collected first and must match the st_ino that stat reports
    // for the same names.
    DIR* d = ::opendir(p("d").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) listed[e->d_name] = e->d_ino;
    ::closedir(d);
    std::map<std::string, ino_t> before;
    for (const char* n : {"a", "b"}) {
        struct stat st;
        ASSERT_EQ(::stat(p(std::string("d/") + n).c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, listed[n]) << n;
        before[n] = st.st_ino;
    }

    // Renaming the parent folder moves a and b, and their numbers must not change with the path.
    ASSERT_EQ(::rename(p("d").c_str(), p("e").c_str()), 0);
    for (const char* n : {"a", "b"}) {
        struct stat st;
        ASSERT_EQ(::stat(p(std::string("e/") + n).c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, before[n]) << n;
    }
}

TEST_P(KernelTest, StatvfsFigures) {
    struct statvfs st;
    ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
    // Block and fragment size are both 512, so 1 << 31 blocks announce 2^40 bytes (1 TiB), all of
    // it available to the caller.
    EXPECT_EQ(st.f_bsize, 512u);
    EXPECT_EQ(st.f_frsize, 512u);
    EXPECT_EQ(st.f_blocks, std::uint64_t{1} << 31);
    EXPECT_EQ(st.f_bavail, std::uint64_t{1} << 31);
    // 1 << 32 inodes; the 255-byte name limit matches the one NamesAreBytesOfAtMost255 enforces.
    EXPECT_EQ(st.f_files, std::uint64_t{1} << 32);
    EXPECT_EQ(st.f_namemax, 255u);
}

// Removes each name as the listing returns it; the earlier removals must not make the listing lose
// or repeat later names.
TEST_P(KernelTest, DeletingEveryEntryWhileListingEmptiesTheFolder) {
    ASSERT_EQ(::mkdir(p("many").c_str(), 0755), 0);
    for (int i = 0; i < kListed; ++i) put(p("many/f" + std::to_string(i)), "");
    DIR* d = ::opendir(p("many").c_str());
    ASSERT_NE(d, nullptr);
    int removed = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Only successful unlinks are counted, so a name listed twice counts once and a skipped
        // name leaves removed below kListed.
        if (n != "." && n != ".." && ::unlink(p("many/" + n).c_str()) == 0) ++removed;
    }
    ::closedir(d);
    EXPECT_EQ(removed, kListed);
    EXPECT_TRUE(dir_names(p("many")).empty());
    // The emptied folder must also be removable.
    EXPECT_EQ(::rmdir(p("many").c_str()), 0) << std::strerror(errno);
}

TEST_P(KernelTest, CreatingWhileListingNeitherSkipsNorRepeats) {
    ASSERT_EQ(::mkdir(p("grow").c_str(), 0755), 0);
    std::set<std::string> old;
    // 2000 names exist before the listing starts.
    for (int i = 0; i < 2000; ++i) {
        old.insert("old" + std::to_string(i));
        put(p("grow/old" + std::to_string(i)), "");
    }
    DIR* d = ::opendir(p("grow").c_str());
    ASSERT_NE(d, nullptr);
    std::multiset<std::string> seen;
    int made = 0;
    // Bounded: a listing that keeps finding the new names never ends.
    while (dirent* e = ::readdir(d)) {
        seen.insert(e->d_name);
        // Each entry read adds one new file, so the folder grows while it is being listed.
        put(p("grow/new" + std::to_string(made++)), "");
        // At most 3 * 2000 = 6000 new files are made.
        if (made > 3 * static_cast<int>(old.size())) break;
    }
    ::closedir(d);
    // Every name present at opendir must come back exactly once; new names may appear or not, but
    // no name may appear twice.
    for (const auto& n : old) EXPECT_EQ(seen.count(n), 1u) << n;
    for (const auto& n : seen) EXPECT_EQ(seen.count(n), 1u) << n;
}

// Runs path as a program and returns its standard output; a spawn failure returns the error text
// in angle brackets, and a wait error, a timeout after 10 s or an unsuccessful exit appends
// "<failed>", so the caller's comparison fails with the cause visible.
std::string run_program(const std::string& path) {
    platform::Command cmd(path);
    cmd.out = platform::Stdio::piped();
    auto child = platform::spawn(std::move(cmd));
    if (!child) return "<" + child.error().text() + ">";
    std::string out;
    char buf[256];
    // Reads until end of file, which comes when the child closes its output.
    for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    auto status = child->wait_for(std::chrono::seconds(10));
    if (!status || !*status || !(*status)->success()) out += "<failed>";
    return out;
}

mode_t perms(const std::string& path) {
    struct stat st {};
    // On failure st stays zeroed, so 0 is returned and the failure is recorded.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // 07777 keeps the permission bits together with set-user-id, set-group-id and sticky, and
    // drops the file-type bits.
    return st.st_mode & 07777;
}

TEST_P(KernelTest, ModesAndTimesStick) {
    // umask 022 lets put's 0644 arrive unchanged; the old mask is put back at the end.
    mode_t mask = ::umask(022);
    put(p("script"), "#!/bin/sh\necho ran\n");
    EXPECT_EQ(perms(p("script")), 0644u);
    EXPECT_NE(::access(p("script").c_str(), X_OK), 0) << "nothing may run it yet";
    ASSERT_EQ(::chmod(p("script").c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_EQ(perms(p("script")), 0755u);
    EXPECT_EQ(::access(p("script").c_str(), X_OK), 0);
    // The kernel executes the script from the mount, so the new mode must allow running it through
    // FUSE.
    EXPECT_EQ(run_program(p("script")), "ran\n");

    // The first element is the access time and the second the modification time, each with its
    // nanoseconds.
    const timespec times[2] = {{1000, 7}, {2000, 9}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p("script").c_str(), times, 0), 0) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(::stat(p("script").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    EXPECT_EQ(st.st_atim.tv_nsec, 7);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 9);
    // nullptr sets both times to now, which is later than second 2000.
    ASSERT_EQ(::utimensat(AT_FDCWD, p("script").c_str(), nullptr, 0), 0);  // touch
    ASSERT_EQ(::stat(p("script").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 2000);

    // O_TRUNC of an empty file is a change all the same.
    put(p("empty"), "");
    ASSERT_EQ(::utimensat(AT_FDCWD, p("empty").c_str(), times, 0), 0);
    // Opened without O_CREAT, on the empty file whose times were just set back.
    int fd = ::open(p("empty").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::stat(p("empty").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 2000);

    // New nodes take the asked bits and this process's owner; root may give
    // them away, and the owner sticks.
    fd = ::open(p("exe").c_str(), O_WRONLY | O_CREAT, 0750);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(perms(p("exe")), 0750u);
    ASSERT_EQ(::mkdir(p("private").c_str(), 0700), 0);
    EXPECT_EQ(perms(p("private")), 0700u);
    ASSERT_EQ(::stat(p("exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    // Giving a file to other ids needs the privilege the comment above grants to root.
    ASSERT_EQ(::chown(p("exe").c_str(), 12345, 23456), 0) << std::strerror(errno);
    // -1 leaves the owner as it is and changes only the group.
    ASSERT_EQ(::chown(p("private").c_str(), -1, 23456), 0) << std::strerror(errno);
    ASSERT_EQ(::stat(p("exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    EXPECT_EQ(perms(p("exe")), 0750u);
    ASSERT_EQ(::stat(p("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << "an owner not given stays";
    EXPECT_EQ(st.st_gid, 23456u);
    // On the host, the changes reach the real files, and bits set directly on the host show
    // through the mount.
    if (GetParam() == "host") {
        ASSERT_EQ(::stat((host_ + "/exe").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 12345u) << "given on the host";
        EXPECT_EQ(perms(host_ + "/script"), 0755u);
        EXPECT_EQ(perms(host_ + "/exe"), 0750u);
        // Written straight into the host folder, without going through the mount.
        std::ofstream(host_ + "/own") << "x";
        ::chmod((host_ + "/own").c_str(), 0711);
        EXPECT_EQ(perms(p("own")), 0711u) << "a host file's own bits";
    }
    ::umask(mask);
}

// Every hidden name below `dir` on the host.
std::vector<std::string> hidden_below(const std::string& dir) {
    // Only the opening of dir takes ec, so a missing folder gives an empty list instead of an
    // exception.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with(".halvo-unlinked-")) out.push_back(e.path().string());
    return out;
}

TEST_P(KernelTest, AFolderHoldingOnlyHiddenFilesIsEmpty) {
    ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
    put(p("d/a"), "kept");
    int fd = ::open(p("d/a").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The unlinked open file stays hidden inside d, yet d counts as empty and rmdir succeeds,
    // while the descriptor still reads the bytes.
    ASSERT_EQ(::unlink(p("d/a").c_str()), 0);
    EXPECT_EQ(::rmdir(p("d").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(read_fd(fd), "kept");
    ::close(fd);

    // A pack replaced while open, then everything removed at once.
    ASSERT_EQ(::mkdir(p("repo").c_str(), 0755), 0);
    put(p("repo/pack"), "old");
    fd = ::open(p("repo/pack").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    put(p("repo/tmp"), "new");
    // Renaming tmp over pack while pack is open turns the old pack into a hidden file in repo.
    ASSERT_EQ(::rename(p("repo/tmp").c_str(), p("repo/pack").c_str()), 0);
    ::close(fd);
    std::error_code ec;
    // remove_all must succeed on a folder that held a hidden file just before.
    std::filesystem::remove_all(p("repo"), ec);
    EXPECT_FALSE(ec) << ec.message();
    if (GetParam() == "host") {
        EXPECT_TRUE(eventually([&] { return hidden_below(host_).empty(); })) << "a hidden file stayed behind";
    }
}

TEST_P(KernelTest, NamesAreBytesOfAtMost255) {
    // 255 bytes is the longest name allowed; one byte more gives ENAMETOOLONG for both files and
    // folders.
    std::string longest(255, 'n');
    put(p(longest), "x");
    EXPECT_EQ(read_file(p(longest)), "x");
    EXPECT_EQ(::open(p(longest + "n").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::mkdir(p(longest + "n").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The rest needs names created directly on the host.
    if (GetParam() != "host") return;
    // Whatever the host holds can be listed, opened, renamed and removed.
    const std::string odd = "caf\xe9 \xff\xfe";
    // The name is made on the host, outside the mount, so the mount must pass host names through
    // byte for byte.
    std::ofstream(host_ + "/" + odd) << "latin-1";
    auto listed = dir_names(dir_);
    ASSERT_NE(std::find(listed.begin(), listed.end(), odd), listed.end());
    EXPECT_EQ(read_file(p(odd)), "latin-1");
    ASSERT_EQ(::rename(p(odd).c_str(), p(odd + "2").c_str()), 0);
    EXPECT_EQ(read_file(host_ + "/" + odd + "2"), "latin-1");
    EXPECT_EQ(::unlink(p(odd + "2").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(host_ + "/" + odd + "2"));
}

// The lambda names each instance after its parameter, so test names end in /mem and /host.
INSTANTIATE_TEST_SUITE_P(Parents, KernelTest, ::testing::Values("mem", "host"),
                         [](const auto& info) { return info.param; });

TEST_F(MountTest, LargeListingAcrossManyReaddirRequests) {
    // Long names fill a readdir reply after a few dozen entries, so the
    // listing takes many requests and every resume offset is used.
    std::string host = folder("host-folder");
    auto tree = std::make_unique<Directory>();
    std::set<std::string> want;
    for (int i = 0; i < kListed; ++i) {
        // 200 'n's plus the index keep every name distinct and long.
        std::string name = std::string(200, 'n') + std::to_string(i);
        want.insert(name);
        ASSERT_TRUE(tree->add_file("mem/" + name, ""));
        // Each host file holds one byte, while the in-memory ones hold none.
        std::ofstream(host + "/" + name).put('x');
    }
    ASSERT_TRUE(tree->mount("host", host));
    std::string mp = folder("mnt");
    auto m = HostMount::mount(std::move(tree), mp);
    ASSERT_TRUE(m) << m.error().text();

    for (const char* parent : {"mem", "host"}) {
        std::multiset<std::string> seen;
        std::set<ino_t> inodes;
        DIR* d = ::opendir((mp + "/" + parent).c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            seen.insert(n);
            inodes.insert(e->d_ino);
        }
        ::closedir(d);
        // The count catches repeats that the set comparison below would hide.
        EXPECT_EQ(seen.size(), want.size()) << parent;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), std::set<std::string>(seen.begin(), seen.end()).begin()))
            << parent;
        // There must be one distinct d_ino per name.
        EXPECT_EQ(inodes.size(), want.size()) << parent << ": numbers must be distinct";
    }
}

TEST_F(MountTest, TwoMountsOfOneHostFolderKeepEachOpenFilesBytes) {
    std::string host = folder("shared");
    std::vector<std::unique_ptr<HostMount>> mounts;
    std::vector<std::string> points;
    // Two separate mounts, each with its own tree, over the one host folder "shared".
    for (const char* name : {"one", "two"}) {
        auto tree = std::make_unique<Directory>();
        ASSERT_TRUE(tree->mount("h", host));
        points.push_back(folder(name));
        auto m = HostMount::mount(std::move(tree), points.back());
        ASSERT_TRUE(m) << m.error().text();
        mounts.push_back(std::move(m).value());
    }
    // The same steps on each mount give the two files the same numbers.
    const std::string a = points[0] + "/h/a", b = points[1] + "/h/b";
    std::ofstream(a) << "from a";
    std::ofstream(b) << "from b";
    int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    ASSERT_EQ(::unlink(a.c_str()), 0);
    ASSERT_EQ(::unlink(b.c_str()), 0);
    // buf is reused, and each pread result is clamped at 0, so a failed read gives an empty
    // string.
    char buf[16] = {};
    EXPECT_EQ(std::string(buf, std::max<ssize_t>(0, ::pread(fa, buf, sizeof buf, 0))), "from a");
    EXPECT_EQ(std::string(buf, std::max<ssize_t>(0, ::pread(fb, buf, sizeof buf, 0))), "from b");
    ::close(fa);
    ::close(fb);
    // After both closes, no hidden file may remain in the shared folder.
    EXPECT_TRUE(eventually([&] { return dir_names(host).empty(); })) << "a hidden file stayed behind";
}

}  // namespace
}  // namespace halvo::fs::mount::test
