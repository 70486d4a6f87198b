/*
 * Checks the executable path, resource folder and launch arguments against what Linux reports
 * under /proc. The argument tests work in two stages: the first compares launch_args() with this
 * process's own command line, and the second starts this binary again with awkward arguments. In
 * that child only PrintLaunchArgsForParent runs, writing its arguments as JSON to a pipe that the
 * parent reads and compares.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/decode_error.hpp"
#include "base/json.hpp"
#include "config/platform.hpp"

using namespace zavik::config;

namespace {

// The kernel ends each argument with a zero byte, so "a\0\0b\0" splits into "a", an empty argument
// and "b". Keeping the empty one matters, since the positions must line up with launch_args().
std::vector<std::string> cmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        out.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return out;
}

}  // namespace

TEST(Platform, CurrentExeIsTheCanonicalTestBinary) {
    auto first = current_exe();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(first->is_absolute());
    EXPECT_EQ(*first, std::filesystem::canonical("/proc/self/exe"));
    // Ties the test to the name of the built binary; renaming the target means changing this too.
    EXPECT_EQ(first->filename(), "test_config");
    auto second = current_exe();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
}

TEST(Platform, ResourcesFolderHoldsTheExecutable) {
    auto exe = current_exe();
    auto folder = resources_folder();
    ASSERT_TRUE(exe.has_value());
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, exe->parent_path());
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
    // A canonical path maps to itself, which shows that the folder contains no links or dot
    // segments.
    EXPECT_EQ(std::filesystem::canonical(*folder), *folder);
}

TEST(Platform, LaunchArgsAreTheArgumentsAfterTheProgram) {
    std::vector<std::string> expected;
    const std::vector<std::string> all = cmdline();
    ASSERT_FALSE(all.empty());
    // Starts at 1 to leave out the program itself, and replaces invalid bytes the way
    // launch_args() is expected to.
    for (std::size_t i = 1; i < all.size(); ++i) expected.push_back(zavik::base::lossy_utf8(all[i]));
    EXPECT_EQ(launch_args().args, expected);
    EXPECT_EQ(launch_args(), launch_args());
}

// Run as a child of the next test: prints the captured arguments as JSON.
TEST(Platform, PrintLaunchArgsForParent) {
    // In an ordinary run the variable is unset and the test skips; only the spawning test sets it.
    if (std::getenv("ZAVIK_TEST_PRINT_LAUNCH_ARGS") == nullptr) GTEST_SKIP() << "helper of LaunchArgsOfAChild";
    // The marker and the newline frame the JSON so the parent can find it among the test
    // framework's own output.
    std::string out = "ARGS" + zavik::base::Json(launch_args().args).dump() + "\n";
    ASSERT_EQ(write(STDOUT_FILENO, out.data(), out.size()), static_cast<ssize_t>(out.size()));
}

TEST(Platform, LaunchArgsOfAChildKeepQuotingAndReplaceBadBytes) {
    std::string exe = std::filesystem::canonical("/proc/self/exe").string();
    // The filter limits the child to the printing test, so it cannot spawn further children.
    std::vector<std::string> args = {exe, "--gtest_filter=Platform.PrintLaunchArgsForParent", "two words", "",
                                     "caf\xc3\xa9", "bad\xff\xfe!"};
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = {"ZAVIK_TEST_PRINT_LAUNCH_ARGS=1"};
    std::vector<char*> envp = {env_texts[0].data(), nullptr};

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write end, or the loop below would never see end of input.
    close(fds[1]);
    ASSERT_EQ(rc, 0);
    std::string output;
    char buffer[4096];
    // The pipe is drained before waiting; a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    std::size_t at = output.find("ARGS");
    ASSERT_NE(at, std::string::npos) << output;
    // Skips the four marker characters and stops before the newline: with the marker at 10 and the
    // newline at 40, it takes 26 characters from 14.
    std::string json = output.substr(at + 4, output.find('\n', at) - at - 4);
    // The two invalid bytes each become one replacement character of three bytes, while the valid
    // accented letter and the empty argument come through unchanged.
    EXPECT_EQ(zavik::base::Json::parse(json),
              zavik::base::Json({"--gtest_filter=Platform.PrintLaunchArgsForParent", "two words", "",
                                 "caf\xc3\xa9", "bad\xef\xbf\xbd\xef\xbf\xbd!"}));
}
