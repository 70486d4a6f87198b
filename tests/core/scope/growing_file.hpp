#pragma once
// A regular file that says it is empty yet gives `bytes` and more when read:
// a waiting child's command line as /proc shows it. Its size is taken as 0,
// so a reader that trusts the size must grow its buffer as it reads, every
// time the same way.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fstest {

class GrowingFile {
public:
    explicit GrowingFile(std::size_t bytes) {
        // A word may be at most 128 KiB; the child says it runs, then waits
        // on its input (the builtins need no PATH).
        std::vector<std::string> words{"sh", "-c", "echo; read line"};
        std::size_t total = 0;
        for (const auto& w : words) total += w.size() + 1;
        for (char fill = 'a'; total < bytes; ++fill) {
            words.emplace_back(std::min<std::size_t>(100000, bytes - total), fill);
            total += words.back().size() + 1;
        }
        for (const auto& w : words) {
            content_ += w;
            content_ += '\0';
        }
        int fds[2];
        int said[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(said, O_CLOEXEC), 0);
        input_ = fds[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_adddup2(&actions, said[1], 1);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        char* envp[] = {nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        ::close(said[1]);
        // The spawn returns before the new program's command line is set
        // up; once the shell speaks, it is there to read.
        char line = 0;
        EXPECT_EQ(::read(said[0], &line, 1), 1);
        ::close(said[0]);
        path_ = "/proc/" + std::to_string(pid_) + "/cmdline";
    }
    ~GrowingFile() {
        // Its input ends, so it ends.
        ::close(input_);
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& content() const { return content_; }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    std::string path_;
    std::string content_;
};

}  // namespace fstest
