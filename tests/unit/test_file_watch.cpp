// File existence through the watches answers what stat() answers, right
// after every kind of change, also from other threads and when a watched
// folder itself goes away; answers from memory follow the changes once
// delivered; a followed file's name changes move the generation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_watch.h"
#include "tests/unit/test_util.h"

namespace {

bool stat_says(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

void make(const std::string &p) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
}

bool known(const std::string &p, bool *followed = nullptr) {
    const char *c = p.c_str();
    bool found = false;
    uint64_t generation;
    bool f = files_known(&c, 1, &found, &generation);
    if (followed) *followed = f;
    return found;
}

void remove_tree(const std::string &d) {
    for (const char *n : {"a", "b", "c", "t"}) {
        unlink((d + "/" + n).c_str());
        rmdir((d + "/" + n).c_str());
    }
    rmdir(d.c_str());
}

// Random changes over a few names in two folders, one of which is removed
// and made again; every check right after a change agrees with stat().
TEST(FileWatch, AgreesWithStatAfterEveryChange) {
    const std::string d1 = "/tmp/fw_one", d2 = "/tmp/fw_two";
    remove_tree(d1);
    remove_tree(d2);
    mkdir(d1.c_str(), 0755);
    mkdir(d2.c_str(), 0755);
    const std::vector<std::string> names = {"a", "b", "c", "t"};
    std::mt19937 rng(7);
    for (int step = 0; step < 3000; step++) {
        const std::string &d = rng() % 2 ? d1 : d2;
        const std::string p = d + "/" + names[rng() % names.size()];
        const std::string q = d + "/" + names[rng() % names.size()];
        switch (rng() % 9) {
        case 0:
        case 1: make(p); break;
        case 2:
        case 3: unlink(p.c_str()); break;
        case 4: rename(p.c_str(), q.c_str()); break;
        case 5: symlink((d + "/t").c_str(), p.c_str()); break; // dangling until t is made
        case 6: mkdir(p.c_str(), 0755); rmdir(p.c_str()); mkdir(p.c_str(), 0755); break;
        case 7: rmdir(p.c_str()); break;
        case 8:
            if (rng() % 20 == 0) { // the folder itself goes and comes back
                remove_tree(d);
                ASSERT_FALSE(stat_says(d));
                EXPECT_FALSE(file_exists(p.c_str()));
                mkdir(d.c_str(), 0755);
            }
            break;
        }
        // Every other step all at once first (with a null and a "/." path
        // among them), then one by one.
        if (step % 2) {
            std::vector<std::string> all = {d1 + "/./a"};
            for (const std::string &n : names)
                for (const std::string &dir : {d1, d2})
                    all.push_back(dir + "/" + n);
            std::vector<const char *> paths = {nullptr};
            for (const std::string &c : all)
                paths.push_back(c.c_str());
            std::unique_ptr<bool[]> found(new bool[paths.size()]);
            files_exist(paths.data(), paths.size(), found.get());
            ASSERT_FALSE(found[0]);
            for (size_t i = 0; i < all.size(); i++)
                ASSERT_EQ(stat_says(all[i]), found[i + 1]) << all[i] << " (all at once) at step " << step;
        }
        for (const std::string &n : names) {
            for (const std::string &dir : {d1, d2}) {
                const std::string c = dir + "/" + n;
                ASSERT_EQ(stat_says(c), file_exists(c.c_str())) << c << " at step " << step;
            }
        }
    }
    remove_tree(d1);
    remove_tree(d2);
}

TEST(FileWatch, OddPathsAndMissingFolders) {
    EXPECT_FALSE(file_exists(nullptr));
    EXPECT_FALSE(file_exists(""));
    EXPECT_TRUE(file_exists("/"));
    EXPECT_TRUE(file_exists("/tmp/"));
    EXPECT_FALSE(file_exists("/tmp/fw_none/flag"));
    mkdir("/tmp/fw_none", 0755);
    make("/tmp/fw_none/flag");
    EXPECT_TRUE(file_exists("/tmp/fw_none/flag")); // no watch yet: stat() answers
    unlink("/tmp/fw_none/flag");
    EXPECT_FALSE(file_exists("/tmp/fw_none/flag"));
    rmdir("/tmp/fw_none");
}

// A change made by one thread is seen by the check another thread makes
// after it.
TEST(FileWatch, ChangesSeenAcrossThreads) {
    const std::string p = "/tmp/fw_thread_flag";
    unlink(p.c_str());
    EXPECT_FALSE(file_exists(p.c_str()));
    for (int i = 0; i < 200; i++) {
        bool made = i % 2 == 0;
        std::thread t([&] { made ? make(p) : (void)unlink(p.c_str()); });
        t.join();
        ASSERT_EQ(made, file_exists(p.c_str())) << i;
    }
    unlink(p.c_str());
}

// Without a read of its own, an answer moves once the change has been
// delivered, for single changes and quick pairs in both orders; the
// answers are followed (from memory).
TEST(FileWatch, KnownAnswersMoveOnceDelivered) {
    const std::string p = "/tmp/fw_known_flag", q = "/tmp/fw_known_other";
    unlink(p.c_str());
    unlink(q.c_str());
    const flag_change cases[] = {
        {"made", false, [&] { make(p); }, true},
        {"removed", true, [&] { unlink(p.c_str()); }, false},
        {"made and removed", false, [&] { make(p); unlink(p.c_str()); }, false},
        {"removed and made", true, [&] { unlink(p.c_str()); make(p); }, true},
        {"renamed over it", false, [&] { make(q); rename(q.c_str(), p.c_str()); }, true},
        {"renamed away", true, [&] { rename(p.c_str(), q.c_str()); }, false},
        {"made as a link", false, [&] { symlink("/tmp", p.c_str()); }, true},
    };
    for (const flag_change &c : cases) {
        unlink(p.c_str());
        unlink(q.c_str());
        if (c.before) make(p);
        ASSERT_EQ(c.before, file_exists(p.c_str())) << c.what;
        bool followed;
        ASSERT_EQ(c.before, known(p, &followed)) << c.what;
        EXPECT_TRUE(followed) << c.what;
        watch_arm();
        c.change();
        ASSERT_TRUE(watch_delivered()) << c.what;
        EXPECT_EQ(c.after, known(p)) << c.what;
    }
    unlink(p.c_str());
    unlink(q.c_str());
}

// The generation of a followed file moves when its name is changed and
// only then.
TEST(FileWatch, FollowedFileNameChangesMoveTheGeneration) {
    const std::string d = "/tmp/fw_follow", p = d + "/log", old = d + "/log.1", other = d + "/other";
    const std::string quiet = d + "/never";
    mkdir(d.c_str(), 0755);
    struct Case {
        const char *what;
        std::function<void()> change;
        bool moves;
    } cases[] = {
        {"appended to", [&] {
             int fd = open(p.c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(write(fd, "x\n", 2), 2);
             close(fd);
         }, false},
        {"another name made and removed", [&] { make(other); unlink(other.c_str()); }, false},
        {"truncated in place", [&] { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, false},
        {"removed", [&] { unlink(p.c_str()); }, true},
        {"rotated by a rename", [&] { rename(p.c_str(), old.c_str()); make(p); }, true},
        {"replaced by a rename", [&] { make(other); rename(other.c_str(), p.c_str()); }, true},
        {"attributes changed", [&] { chmod(p.c_str(), 0600); }, true},
    };
    for (const Case &c : cases) {
        make(p);
        const char *path = p.c_str();
        bool found = false;
        uint64_t generation;
        file_exists(path); // the making is applied before it is followed
        ASSERT_TRUE(files_known(&path, 1, &found, &generation)) << c.what;
        EXPECT_TRUE(found) << c.what;
        c.change();
        file_exists(quiet.c_str()); // reads the events; its own answer never changes
        EXPECT_EQ(c.moves, file_watch_generation() != generation) << c.what;
        unlink(old.c_str());
    }
    // Not followed: a link, whose target may change unseen.
    const char *path = p.c_str();
    bool found = false;
    uint64_t generation;
    unlink(p.c_str());
    ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0);
    make(other);
    file_exists(path);
    EXPECT_FALSE(files_known(&path, 1, &found, &generation));
    EXPECT_TRUE(found);
    unlink(other.c_str());
    unlink(p.c_str());
    rmdir(d.c_str());
}

} // namespace
