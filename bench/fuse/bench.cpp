// Throughput through our mount, against tmpfs and against a minimal
// low-level libfuse 2 file system in C (fuse_peer) in the same run, several
// rounds taken in turn so that the machine's other load falls on all three
// alike. Not a test: it prints the median of each figure, and the median of
// each round's ratios. "read" follows the write, as a program reading what it
// just wrote; "cold" reads again with the page cache dropped first.
//   halvo_bench_fuse [PEER]   (PEER defaults to fuse_peer beside it)
//   halvo_bench_fuse tar      four `tar x` at once into one mount, then into
//                             four mounts, and into tmpfs for scale
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/directory.hpp"
#include "fs/mount/impl/host_mount.hpp"
#include "platform/process.hpp"

using namespace halvo;
using Clock = std::chrono::steady_clock;
using fs::mount::impl::HostMount;

namespace {

// 256 MiB in 128 KiB chunks gives 2048 writes, and the loop ends exactly on kFileBytes because it
// is a whole multiple of kChunk. In the MB/s figures, 268435456 bytes count as 268.4 MB.
constexpr std::size_t kFileBytes = 256u << 20;
constexpr std::size_t kChunk = 128u << 10;
// Each round creates, stats and unlinks 2000 empty files. With 7 rounds, the median is the fourth
// value in sorted order.
constexpr int kFiles = 2000;
constexpr int kRounds = 7;

// One round's six figures for one file system. Each is higher-is-better: the first three in
// decimal MB/s and the rest in operations per second.
struct Figures {
    double write_mbs, read_mbs, cold_mbs, create_ops, stat_ops, unlink_ops;
};
// Member pointers let median() go over every figure with one loop instead of six copies.
constexpr double Figures::*kFields[] = {&Figures::write_mbs,  &Figures::read_mbs, &Figures::cold_mbs,
                                        &Figures::create_ops, &Figures::stat_ops, &Figures::unlink_ops};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs the steps in a fixed order on a directory that must already be mounted and writable: a
// large write, a warm read, a cold read, then the small-file create, stat and unlink passes. Each
// figure times only its own step.
Figures measure(const std::string& dir) {
    Figures f{};
    std::vector<char> chunk(kChunk, 'x');
    std::string big = dir + "/big";
    auto t = Clock::now();
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // `done` counts bytes. The fsync before close puts the flush to the file system inside the
    // timed write, not just the copy into the page cache.
    for (std::size_t done = 0; done < kFileBytes; done += kChunk) (void)::write(fd, chunk.data(), kChunk);
    ::fsync(fd);
    ::close(fd);
    // For example, 268.4 MB over 0.5 s gives a write figure of 536.9 MB/s.
    f.write_mbs = kFileBytes / 1e6 / seconds_since(t);

    // Reads until read returns 0 or less. The rate divides the full kFileBytes by the time taken.
    auto read_all = [&] {
        auto t = Clock::now();
        int fd = ::open(big.c_str(), O_RDONLY);
        while (::read(fd, chunk.data(), kChunk) > 0) {
        }
        ::close(fd);
        return kFileBytes / 1e6 / seconds_since(t);
    };
    // Taken straight after the write, so the file's pages are likely still in the page cache.
    f.read_mbs = read_all();
    // Offset 0 with length 0 covers the whole file. DONTNEED asks the kernel to drop its cached
    // pages, so the next read must go back to the file system.
    fd = ::open(big.c_str(), O_RDONLY);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    f.cold_mbs = read_all();
    ::unlink(big.c_str());

    // Paths are built before the clock starts, so string work is not counted in the create rate.
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) names.push_back(dir + "/f" + std::to_string(i));
    t = Clock::now();
    // Each open with O_CREAT then close makes one empty file, which counts as one create.
    for (auto& n : names) ::close(::open(n.c_str(), O_WRONLY | O_CREAT, 0644));
    f.create_ops = kFiles / seconds_since(t);
    t = Clock::now();
    struct stat st;
    for (auto& n : names) ::stat(n.c_str(), &st);
    f.stat_ops = kFiles / seconds_since(t);
    t = Clock::now();
    for (auto& n : names) ::unlink(n.c_str());
    f.unlink_ops = kFiles / seconds_since(t);
    return f;
}

// Takes the vector by value, so sorting leaves the caller's order alone. An odd count gives the
// middle value: with 7 entries, index 3. An even count gives the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each figure's median; with `over`, the median of the round-by-round ratios.
Figures median(const std::vector<Figures>& runs, const std::vector<Figures>* over = nullptr) {
    Figures out{};
    for (auto field : kFields) {
        std::vector<double> v;
        // Round i of runs is divided by round i of over, which ran minutes apart under the same
        // load. For example, ours at 400 MB/s against tmpfs at 2000 MB/s gives 0.2. `over` must
        // have at least as many rounds as `runs`.
        for (std::size_t i = 0; i < runs.size(); ++i) v.push_back(runs[i].*field / (over ? (*over)[i].*field : 1.0));
        out.*field = median(v);
    }
    return out;
}

// A mount point has a different st_dev from its parent directory. This tells when the peer daemon
// has put its file system in place.
bool mounted(const std::string& mp) {
    struct stat a, b;
    return ::stat(mp.c_str(), &a) == 0 && ::stat((mp + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// Mounts a new, empty fs::Directory at mp on each call. If the mount fails, the whole run exits
// with the error text.
std::unique_ptr<HostMount> mount_ours(const std::string& mp) {
    auto m = HostMount::mount(std::make_unique<fs::Directory>(), mp);
    if (!m) {
        std::fprintf(stderr, "mount: %s\n", m.error().text().c_str());
        std::exit(1);
    }
    return std::move(m).value();
}

// Puts a 2 GiB tmpfs at mp, enough for the 256 MiB file and the tar trees, for the length of body.
// Mounting needs mount privilege; a failure exits the run.
void with_tmpfs(const std::string& mp, const std::function<void()>& body) {
    if (::mount("tmpfs", mp.c_str(), "tmpfs", 0, "size=2g") != 0) {
        std::perror("tmpfs");
        std::exit(1);
    }
    body();
    ::umount(mp.c_str());
}

void print(const char* name, const Figures& f) {
    std::printf("%-12s write %7.1f MB/s  read %7.1f MB/s  cold %7.1f MB/s  create %8.0f/s  stat %8.0f/s  unlink %8.0f/s\n",
                name, f.write_mbs, f.read_mbs, f.cold_mbs, f.create_ops, f.stat_ops, f.unlink_ops);
}

void ratio(const char* name, const Figures& r) {
    std::printf("%-12s write %7.2f       read %7.2f       cold %7.2f       create %8.2f    stat %8.2f    unlink %8.2f\n",
                name, r.write_mbs, r.read_mbs, r.cold_mbs, r.create_ops, r.stat_ops, r.unlink_ops);
}

// Each round measures ours, then tmpfs, then the peer, so the three share the same stretch of
// machine load.
int throughput(const std::string& root, const std::string& peer) {
    std::vector<Figures> ours, tmpfs, peers;
    for (int round = 0; round < kRounds; ++round) {
        {
            // The mount lives only for this block, so every round measures a newly mounted, empty
            // Directory.
            auto m = mount_ours(root + "/ours");
            ours.push_back(measure(root + "/ours"));
        }
        with_tmpfs(root + "/tmpfs", [&] { tmpfs.push_back(measure(root + "/tmpfs")); });
        // The peer program gets the mount point as its only argument.
        auto child = platform::spawn(platform::Command(peer, {root + "/peer"}));
        if (!child) {
            std::fprintf(stderr, "%s: %s\n", peer.c_str(), child.error().text().c_str());
            return 1;
        }
        // Waits at most 500 × 10 ms = 5 s for the peer's mount to appear before measuring.
        for (int i = 0; i < 500 && !mounted(root + "/peer"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // After measuring, the peer is unmounted and the child is given up to 3 s to exit before
        // the next round spawns a new one.
        peers.push_back(measure(root + "/peer"));
        (void)platform::run_command("umount", {root + "/peer"}, std::chrono::seconds(3), std::chrono::milliseconds(20));
        (void)child->wait_for(std::chrono::seconds(3));
    }
    std::printf("medians of %d rounds\n", kRounds);
    print("halvo", median(ours));
    print("tmpfs", median(tmpfs));
    print("peer", median(peers));
    // Every figure is higher-is-better, so a ratio above 1 means ours was faster in that figure.
    ratio("halvo/tmpfs", median(ours, &tmpfs));
    ratio("halvo/peer", median(ours, &peers));
    return 0;
}

// Four `tar x` of one archive, started together, one into each folder.
double four_tars(const std::string& archive, const std::vector<std::string>& into) {
    // The clock starts before the first spawn, so the time runs from launching all four tars until
    // the last one ends.
    auto t = Clock::now();
    std::vector<platform::Child> tars;
    for (const auto& dir : into) {
        std::filesystem::create_directories(dir);
        platform::Command cmd("tar", {"-C", dir, "-xf", archive});
        auto child = platform::spawn(std::move(cmd));
        if (!child) {
            std::fprintf(stderr, "tar: %s\n", child.error().text().c_str());
            std::exit(1);
        }
        tars.push_back(std::move(child).value());
    }
    // Waits for each tar in turn, up to ten minutes each. The total is set by the slowest.
    for (auto& c : tars) (void)c.wait_for(std::chrono::minutes(10));
    return seconds_since(t);
}

// The archive holds 40 folders of 100 files, 4000 in all, grouped under d0..d7 (d % 8). File f
// holds 4096 + 37·f bytes: 4096 for f = 0, up to 7759 for f = 99.
int tar_bench(const std::string& root) {
    // A source-tree-like archive: many small files in nested folders.
    std::string src = root + "/src";
    for (int d = 0; d < 40; ++d) {
        std::string dir = src + "/d" + std::to_string(d % 8) + "/s" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < 100; ++f) std::ofstream(dir + "/f" + std::to_string(f)) << std::string(4096 + f * 37, 'x');
    }
    std::string archive = root + "/tree.tar";
    (void)platform::run_command("tar", {"-C", src, "-cf", archive, "."}, std::chrono::minutes(5),
                                std::chrono::milliseconds(20));
    // Seconds per round for each setup; lower is better.
    std::vector<double> one, four, tmp;
    for (int round = 0; round < kRounds; ++round) {
        {
            // All four tars extract into x0..x3 of a single mount, so they share its serving
            // threads.
            auto m = mount_ours(root + "/ours");
            std::vector<std::string> dirs;
            for (int i = 0; i < 4; ++i) dirs.push_back(root + "/ours/x" + std::to_string(i));
            one.push_back(four_tars(archive, dirs));
        }
        {
            // One mount per tar at m0..m3. The vector keeps all four mounts alive until four_tars
            // returns.
            std::vector<std::unique_ptr<HostMount>> mounts;
            std::vector<std::string> dirs;
            for (int i = 0; i < 4; ++i) {
                std::string mp = root + "/m" + std::to_string(i);
                std::filesystem::create_directories(mp);
                mounts.push_back(mount_ours(mp));
                dirs.push_back(mp + "/x");
            }
            four.push_back(four_tars(archive, dirs));
        }
        // The same four extractions into tmpfs, as a scale for the two mount cases.
        with_tmpfs(root + "/tmpfs", [&] {
            std::vector<std::string> dirs;
            for (int i = 0; i < 4; ++i) dirs.push_back(root + "/tmpfs/x" + std::to_string(i));
            tmp.push_back(four_tars(archive, dirs));
        });
    }
    std::printf("four tar x of 4000 files (%d serving threads per mount), medians of %d rounds:\n",
                fs::mount::impl::kServingThreads, kRounds);
    std::printf("one mount %.2f s   four mounts %.2f s   tmpfs %.2f s\n", median(one), median(four), median(tmp));
    return 0;
}

}  // namespace

// The first argument chooses the run: "tar" runs the tar bench, any other text is the peer
// program's path, and no argument means fuse_peer in the same folder as this program.
int main(int argc, char** argv) {
    std::string arg = argc > 1 ? argv[1] : "";
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/halvo-bench-XXXXXX";
    std::string root = ::mkdtemp(tmpl);
    // These three mount points are made up front; tar_bench makes its own src and m0..m3 under
    // root.
    for (const char* d : {"/ours", "/tmpfs", "/peer"}) std::filesystem::create_directory(root + d);
    int rc = arg == "tar" ? tar_bench(root)
                          : throughput(root, arg.empty()
                                                 ? (std::filesystem::path(argv[0]).parent_path() / "fuse_peer").string()
                                                 : arg);
    // Removes the temporary tree after every mount has been let go.
    std::filesystem::remove_all(root);
    return rc;
}
