// The child-process layer against real children: the test child program
// writes the exact bytes each case needs.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/memory_budget.hpp"
#include "core/services/child_process.hpp"

namespace {

using namespace zavik::core::services;

ChildCommand child(std::vector<std::string> steps) {
    ChildCommand command(ZAVIK_TEST_CHILD);
    command.args = std::move(steps);
    return command;
}

std::vector<CommandEvent> all_events(EventReceiver& events) {
    std::vector<CommandEvent> out;
    while (auto event = events.receive()) out.push_back(std::move(*event));
    return out;
}

std::vector<CommandEvent> run_events(ChildCommand command) {
    auto spawned = spawn_child(command);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message());
    if (!spawned) return {};
    return all_events(spawned->events);
}

CommandEvent out(std::string line) { return CommandStdout{std::move(line)}; }
CommandEvent exited(int code) { return CommandTerminated{code, std::nullopt}; }

TEST(ChildProcess, OutputIsSplitIntoLinesThatKeepTheirEnds) {
    struct Row {
        const char* hex;
        std::vector<CommandEvent> events;
    };
    const std::vector<Row> rows{
        {"610d0a620a", {out("a\r\n"), out("b\n"), exited(0)}},
        {"616263", {out("abc"), exited(0)}},
        {"310d320d", {out("1\r"), out("2\r"), exited(0)}},
        {"310d320d0a", {out("1\r2\r\n"), exited(0)}},  // LF is looked for first
        {"", {exited(0)}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(run_events(child({std::string("out:") + row.hex})), row.events) << row.hex;
    }
}

TEST(ChildProcess, LinesAreDecodedOneByOne) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Strict UTF-8: a bad line is an error event and reading goes on.
    EXPECT_EQ(run_events(child({"out:ff0a", "out:6f6b0a"})),
              (std::vector<CommandEvent>{CommandError{"invalid utf-8 sequence of 1 bytes from index 0"}, out("ok\n"),
                                         exited(0)}));
    EXPECT_EQ(run_events(child({"out:41e282"})),
              (std::vector<CommandEvent>{CommandError{"incomplete utf-8 byte sequence from index 1"}, exited(0)}));

    // With an encoding: U+FFFD in place, and the mark dropped on every line.
    auto utf8 = child({"out:ff0aefbbbf780a"});
    utf8.encoding = zavik::base::TextEncoding::for_label("utf-8");
    EXPECT_EQ(run_events(utf8), (std::vector<CommandEvent>{out(fffd + "\n"), out("x\n"), exited(0)}));

    // UTF-16LE is still cut at the byte 0A: its 00 begins the next line.
    auto utf16 = child({"out:fffe61000a00"});
    utf16.encoding = zavik::base::TextEncoding::for_label("utf-16le");
    EXPECT_EQ(run_events(utf16), (std::vector<CommandEvent>{out("a" + fffd), out(fffd), exited(0)}));
}

TEST(ChildProcess, TerminatedCarriesTheHostsExitStatus) {
    auto events = run_events(child({"err:650a", "exit:3"}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], CommandEvent(CommandStderr{"e\n"}));
    EXPECT_EQ(events[1], exited(3));

    auto spawned = spawn_child(child({"sleep:30000"}));
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(ChildHandle::kill(std::move(spawned->handle)));
    // Linux reports a killed child by its signal, without a code.
    EXPECT_EQ(all_events(spawned->events), (std::vector<CommandEvent>{CommandTerminated{std::nullopt, 9}}));
}

TEST(ChildProcess, TerminatedIsLastForManyChildrenEndingAtOnce) {
    std::vector<SpawnedChild> children;
    for (int i = 0; i < 24; ++i) {
        auto spawned = spawn_child(child({"out:610a620a630a", "err:780a", "exit:" + std::to_string(i)}));
        ASSERT_TRUE(spawned);
        children.push_back(std::move(*spawned));
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        auto events = all_events(children[i].events);
        ASSERT_EQ(events.size(), 5u) << i;
        EXPECT_EQ(events.back(), exited(static_cast<int>(i))) << i;
        EXPECT_FALSE(child_is_registered(children[i].handle.pid())) << i;
    }
}

TEST(ChildProcess, EnvironmentIsEmptyUnlessInherited) {
    ::setenv("ZAVIK_CHILD_TEST_MARK", "inherited", 1);
    auto cleared = child({"env"});
    cleared.env_clear = true;
    cleared.env = {{"ONLY", "this"}};
    EXPECT_EQ(run_events(cleared), (std::vector<CommandEvent>{out("ONLY=this\n"), exited(0)}));

    auto inherited = child({"env"});
    inherited.env = {{"ZAVIK_CHILD_TEST_MARK", "replaced"}};
    auto events = run_events(inherited);
    EXPECT_NE(std::find(events.begin(), events.end(), out("ZAVIK_CHILD_TEST_MARK=replaced\n")), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), out("ZAVIK_CHILD_TEST_MARK=inherited\n")), events.end());

    auto in_tmp = child({"cwd"});
    in_tmp.current_dir = "/";
    EXPECT_EQ(run_events(in_tmp), (std::vector<CommandEvent>{out("/\n"), exited(0)}));
}

// Each variable once, with its last value, in the order of the last
// occurrences, after the inherited ones it does not replace: also for a
// page's tens of thousands of variables.
TEST(ChildProcess, ManyVariablesMakeTheEnvironmentTheyAlwaysMade) {
    ::setenv("ZAVIK_CHILD_TEST_KEPT", "inherited", 1);
    ::setenv("ZAVIK_CHILD_TEST_REPLACED", "inherited", 1);
    constexpr std::size_t kCount = 32 * 1024;
    ChildCommand command(ZAVIK_TEST_CHILD);
    for (std::size_t i = 0; i < kCount; ++i) command.env.emplace_back("V" + std::to_string(i), "first");
    command.env[100] = {"ZAVIK_CHILD_TEST_REPLACED", "page"};
    command.env.emplace_back("V5", "second");
    command.env.emplace_back("V0", "third");

    std::vector<std::string> expected;
    for (const auto& pair : zavik::platform::os::current_environment()) {
        if (!pair.starts_with("ZAVIK_CHILD_TEST_REPLACED=")) expected.push_back(pair);
    }
    const std::size_t inherited = expected.size();
    for (std::size_t i = 1; i < kCount; ++i) {
        if (i == 5) continue;
        expected.push_back(i == 100 ? "ZAVIK_CHILD_TEST_REPLACED=page" : "V" + std::to_string(i) + "=first");
    }
    expected.push_back("V5=second");
    expected.push_back("V0=third");
    auto environment = to_os_command(command).environment;
    EXPECT_EQ(environment, expected);
    EXPECT_NE(std::find(environment.begin(), environment.begin() + static_cast<std::ptrdiff_t>(inherited),
                        "ZAVIK_CHILD_TEST_KEPT=inherited"),
              environment.begin() + static_cast<std::ptrdiff_t>(inherited));

    command.env_clear = true;
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(inherited));
    EXPECT_EQ(to_os_command(command).environment, expected);
}

TEST(ChildProcess, SignalDispositionsStartAtTheirDefaults) {
    // The client ignores SIGPIPE and this thread blocks SIGUSR1: neither may
    // reach the child, which would otherwise never die of a closed pipe.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    ChildCommand command("/bin/sh");
    command.args = {"-c", "grep -E '^Sig(Ign|Blk):' /proc/self/status"};
    auto events = run_events(command);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), exited(0));
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* line = std::get_if<CommandStdout>(&events[i]);
        ASSERT_TRUE(line);
        const auto tab = line->line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line->line;
        const auto mask = std::stoull(line->line.substr(tab + 1), nullptr, 16);
        // Signals 1 to 31; the C library keeps two of the real-time ones
        // for itself, and a spawn cannot reset those.
        EXPECT_EQ(mask & 0x7FFFFFFFull, 0u) << line->line;
    }
}

TEST(ChildProcess, WritingToAChildThatHasGoneAnswersBrokenPipe) {
    auto spawned = spawn_child(child({"exit:0"}));
    ASSERT_TRUE(spawned);
    all_events(spawned->events);
    auto written = spawned->handle.write_stdin(std::vector<std::uint8_t>{'x'});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

TEST(ChildProcess, ChildrenDoNotHoldEachOthersPipes) {
    // The first child lives long; if it held the second one's output pipe,
    // the second could never report its end.
    auto long_lived = spawn_child(child({"sleep:30000"}));
    ASSERT_TRUE(long_lived);
    EXPECT_EQ(run_events(child({"out:790a"})), (std::vector<CommandEvent>{out("y\n"), exited(0)}));
    ASSERT_TRUE(ChildHandle::kill(std::move(long_lived->handle)));
    all_events(long_lived->events);
}

TEST(ChildProcess, KillAllReachesTrackedChildrenOnly) {
    kill_all_children();  // nothing tracked: nothing happens
    auto tracked = spawn_child(child({"sleep:30000"}));
    ASSERT_TRUE(tracked);
    // A process of our own that the layer did not start.
    pid_t own = ::fork();
    if (own == 0) {
        ::pause();
        std::_Exit(0);
    }
    const auto pid = tracked->handle.pid();
    kill_all_children();
    EXPECT_EQ(all_events(tracked->events), (std::vector<CommandEvent>{CommandTerminated{std::nullopt, 9}}));
    EXPECT_FALSE(child_is_registered(pid));
    int status = 0;
    EXPECT_EQ(::waitpid(own, &status, WNOHANG), 0);  // still running
    ::kill(own, SIGKILL);
    ::waitpid(own, &status, 0);
}

TEST(ChildProcess, KillingAnEndedChildIsNoErrorAndNeverSignalsAReusedPid) {
    auto spawned = spawn_child(child({"exit:0"}));
    ASSERT_TRUE(spawned);
    all_events(spawned->events);  // reaped by its waiter: the pid is free again
    EXPECT_TRUE(ChildHandle::kill(std::move(spawned->handle)));
}

TEST(ChildProcess, ARunToItsEndCollectsBothOutputs) {
    // More than a pipe holds on both streams, so reading one after the
    // other would stall.
    const std::string part(25000 * 2, '6');  // one argument stays below the system's limit
    auto output = run_child_to_end(
        child({"err:" + part, "err:" + part, "err:" + part, "out:" + part, "out:" + part, "out:" + part, "exit:4"}));
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(CommandEvent(output->status), exited(4));
    EXPECT_EQ(output->stdout_bytes.size(), 75000u);
    EXPECT_EQ(output->stderr_bytes.size(), 75000u);
    EXPECT_FALSE(child_is_registered(0));

    auto missing = run_child_to_end(ChildCommand("/nonexistent/program"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, SidecarNamesStayInTheExecutablesFolder) {
    auto path = sidecar_path("tool");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (zavik::config::current_exe()->parent_path() / "tool").string());
    for (const char* name : {"", ".", "..", "../tool", "a/b"}) {
        auto refused = sidecar_path(name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().message(), std::string("invalid sidecar name: ") + name);
    }
}

}  // namespace

namespace {

std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// A line far longer than the bound reaches the listener in pieces no longer
// than the bound, cut where the decoder goes on: the pieces make the text
// of the whole line, and none is an Error.
TEST(ChildProcess, ALineWithoutEndArrivesInPiecesThatMakeTheWholeLine) {
    struct Row {
        const char* name;
        std::string head;   // bytes written once before the repeated ones
        std::string unit;   // bytes repeated
        long count;
        std::optional<const char*> encoding;
    };
    const long big = static_cast<long>(kMaxLineBytes);
    const std::vector<Row> rows{
        {"ascii, 2.5 bounds", "", "a", big * 5 / 2, std::nullopt},
        // One byte ahead, so that a bound falls inside a character.
        {"two-byte characters", "a", "\xC3\xA9", big, std::nullopt},
        {"four-byte characters", "ab", "\xF0\x9F\x98\x80", big / 2, std::nullopt},
        {"utf-8 label", "a", "\xE2\x82\xAC", big / 2, "utf-8"},
        // Six bytes ahead: a bound falls between the two halves of a pair.
        {"utf-16le pairs", std::string("a\0b\0c\0", 6), "\x3D\xD8\x00\xDE", big / 2, "utf-16le"},
        {"single-byte", "", "\xE9", big * 3 / 2, "windows-1252"},
        // A bound 3 bytes into a four-byte character, after a lead byte
        // whose trail is "\\", and inside a shifted run.
        {"gb18030 four-byte", "a", "\x81\x30\x81\x30", big / 2, "gb18030"},
        {"shift_jis trail 0x5C", "a", "\x83\x5C", big, "shift_jis"},
        {"iso-2022-jp shifted", "\x1B$B", "\x24\x22", big, "iso-2022-jp"},
        {"replacement", "", "ab", big, "iso-2022-kr"},
    };
    for (const auto& row : rows) {
        ChildCommand command = child({"out:" + hex_of(row.head),
                                      "repeat:" + std::to_string(row.count) + ":" + hex_of(row.unit), "out:0a",
                                      "out:7a0a"});
        std::optional<zavik::base::TextEncoding> encoding;
        if (row.encoding) encoding = zavik::base::TextEncoding::for_label(*row.encoding);
        command.encoding = encoding;
        auto events = run_events(command);
        ASSERT_GE(events.size(), 3u) << row.name;
        std::string bytes = row.head;
        for (long i = 0; i < row.count; ++i) bytes += row.unit;
        bytes += "\n";
        const std::string expected = encoding ? encoding->decode(bytes) : bytes;
        std::string joined;
        std::size_t pieces = 0;
        for (std::size_t i = 0; i + 2 < events.size(); ++i) {
            const auto* piece = std::get_if<CommandStdout>(&events[i]);
            ASSERT_TRUE(piece) << row.name << " event " << i;
            EXPECT_LE(piece->line.size(), 3 * kMaxLineBytes) << row.name;  // decoded text may be wider
            joined += piece->line;
            ++pieces;
        }
        EXPECT_EQ(joined.size(), expected.size()) << row.name;
        EXPECT_TRUE(joined == expected) << row.name;
        EXPECT_GE(pieces, bytes.size() / kMaxLineBytes) << row.name;
        EXPECT_EQ(events[events.size() - 2], out(encoding ? encoding->decode("z\n") : "z\n")) << row.name;
        EXPECT_EQ(events.back(), exited(0)) << row.name;
    }
}

TEST(ChildProcess, EachPieceHoldsAtMostTheBoundOfBytes) {
    auto events = run_events(child({"repeat:" + std::to_string(3 * kMaxLineBytes + 5) + ":78"}));
    ASSERT_EQ(events.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(events[i], out(std::string(kMaxLineBytes, 'x')));
    EXPECT_EQ(events[3], out("xxxxx"));
    EXPECT_EQ(events[4], exited(0));
}

TEST(ChildProcess, ARunPastItsOutputBoundIsKilledAndFails) {
    auto at_bound = run_child_to_end(child({"repeat:700:61", "err:" + std::string(600, '6')}), 1000);
    ASSERT_TRUE(at_bound) << at_bound.error().message();
    EXPECT_EQ(at_bound->stdout_bytes.size() + at_bound->stderr_bytes.size(), 1000u);

    ChildCommand endless("/bin/sh");
    endless.args = {"-c", "yes"};
    auto past = run_child_to_end(endless, 1 << 20);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), output_limit_message(1 << 20));
    EXPECT_EQ(output_limit_message(1 << 20), "child output exceeds the limit of 1048576 bytes; the child was killed");
}

TEST(ChildProcess, KillEndsBlockedWritesWithTheirErrorAndBoundsTheQueue) {
    auto spawned = spawn_child(child({"sleep:30000"}));
    ASSERT_TRUE(spawned);
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::string> answers;
    auto record = [&](std::expected<void, zavik::core::ApiError> result) {
        std::lock_guard lock(mutex);
        answers.push_back(result ? "ok" : result.error().message());
        answered.notify_all();
    };
    // The child never reads: the first write blocks, the next ones wait.
    spawned->handle.write_stdin_async(std::vector<std::uint8_t>(1 << 20, 'x'), record);
    // Within the bound whether or not the first has left the queue yet.
    spawned->handle.write_stdin_async(
        std::vector<std::uint8_t>(kMaxPendingStdinBytes - (1 << 20) - 2 * kStdinWriteCost, 'y'), record);
    // Past it either way.
    spawned->handle.write_stdin_async(std::vector<std::uint8_t>((1 << 20) + 1, 'z'), record);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() == 1; }));
        EXPECT_EQ(answers[0], fmt::format("more than {} bytes wait for the child's standard input",
                                          kMaxPendingStdinBytes));
    }
    ASSERT_TRUE(ChildHandle::kill(spawned->handle));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[1], "Broken pipe (os error 32)");
    EXPECT_EQ(answers[2], "Broken pipe (os error 32)");
    lock.unlock();
    EXPECT_EQ(spawned->handle.write_stdin(std::vector<std::uint8_t>{'x'}).error().message(),
              "Broken pipe (os error 32)");
    all_events(spawned->events);
}

// A child that ends while a grandchild holds its standard input open and
// unread: the write waiting for it ends when the child's last handle goes,
// not when the grandchild does.
TEST(ChildProcess, AWriteBehindAGrandchildEndsWhenTheLastHandleGoes) {
    ChildCommand command("/bin/sh");
    // The shell gives a background job /dev/null unless told otherwise.
    command.args = {"-c", "exec 3<&0; sleep 60 <&3 >/dev/null 2>&1 3<&- & echo $!"};
    auto spawned = spawn_child(command);
    ASSERT_TRUE(spawned);
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::string> answer;
    spawned->handle.write_stdin_async(std::vector<std::uint8_t>(1 << 20, 'x'),
                                      [&](std::expected<void, zavik::core::ApiError> result) {
                                          std::lock_guard lock(mutex);
                                          answer = result ? "ok" : result.error().message();
                                          answered.notify_all();
                                      });
    pid_t grandchild = 0;
    for (const auto& event : all_events(spawned->events)) {
        if (const auto* line = std::get_if<CommandStdout>(&event)) grandchild = std::atoi(line->line.c_str());
    }
    ASSERT_GT(grandchild, 0);
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(answer) << *answer;  // the grandchild reads nothing
    }
    std::optional<ChildHandle> handle(std::move(spawned->handle));
    { auto events = std::move(spawned->events); }
    handle.reset();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(answered.wait_for(lock, std::chrono::seconds(20), [&] { return answer.has_value(); }));
        EXPECT_EQ(answer.value_or("<none>"), "Broken pipe (os error 32)");
    }
    ::kill(grandchild, SIGKILL);
}

// Every waiting write counts, with what it costs besides its bytes: small
// writes behind a blocked one are refused past the bound, a large one is not
// taken behind the one in progress, and all of it is given back.
TEST(ChildProcess, TheStdinQueueCountsEveryWaitingWriteAndItsCost) {
    const std::uint64_t reserved = zavik::base::client_budget().reserved();
    auto spawned = spawn_child(child({"sleep:30000"}));
    ASSERT_TRUE(spawned);
    std::mutex mutex;
    std::condition_variable answered;
    std::size_t oks = 0, refused = 0, broken = 0, answers = 0;
    auto record = [&](std::expected<void, zavik::core::ApiError> result) {
        std::lock_guard lock(mutex);
        ++answers;
        if (result) {
            ++oks;
        } else if (result.error().message() == "Broken pipe (os error 32)") {
            ++broken;
        } else if (result.error().message() ==
                   fmt::format("more than {} bytes wait for the child's standard input", kMaxPendingStdinBytes)) {
            ++refused;
        }
        answered.notify_all();
    };
    spawned->handle.write_stdin_async(std::vector<std::uint8_t>(1 << 20, 'x'), record);  // blocks: never read
    const std::size_t small = 300000;
    for (std::size_t i = 0; i < small; ++i) spawned->handle.write_stdin_async(std::vector<std::uint8_t>{'y'}, record);
    spawned->handle.write_stdin_async(std::vector<std::uint8_t>(128 << 20, 'z'), record);
    std::size_t waiting = 0;
    {
        std::unique_lock lock(mutex);
        EXPECT_EQ(oks + broken, 0u);
        waiting = small + 1 - refused;
        // The first write in progress, or still waiting itself.
        const std::size_t most = kMaxPendingStdinBytes / (1 + kStdinWriteCost);
        const std::size_t least = (kMaxPendingStdinBytes - (1 << 20) - kStdinWriteCost) / (1 + kStdinWriteCost);
        EXPECT_GE(waiting, least);
        EXPECT_LE(waiting, most);
    }
    EXPECT_GT(zavik::base::client_budget().reserved(), reserved);
    ASSERT_TRUE(ChildHandle::kill(spawned->handle));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] { return answers == small + 2; }));
    EXPECT_EQ(broken, waiting + 1);
    lock.unlock();
    all_events(spawned->events);
    EXPECT_EQ(zavik::base::client_budget().reserved(), reserved);
}

// Runs to the end reserve their output as they read it; beside each other
// they wait for room (their children held in their writes), or fail with
// the budget's text where no room can come, and never hold more than it.
TEST(ChildProcess, RunsToTheEndHoldTheirOutputWithinTheBudget) {
    auto& budget = zavik::base::client_budget();
    const std::uint64_t capacity = budget.capacity();
    ASSERT_EQ(budget.reserved(), 0u);
    budget.set_capacity(64 << 10);
    budget.reset_peak();
    std::atomic<int> whole{0}, refused{0}, other{0};
    std::vector<std::thread> runs;
    for (int i = 0; i < 6; ++i) {
        runs.emplace_back([&] {
            auto run = run_child_to_end(child({"repeat:20480:61"}), 1 << 20);
            // Its room is its buffer's capacity, not only its length.
            if (run && run->stdout_bytes.size() == 20480 && run->held.bytes() == run->stdout_bytes.capacity() &&
                run->held.bytes() >= 20480) {
                ++whole;
            } else if (!run && run.error().message().starts_with("the client's memory budget of 65536 bytes")) {
                ++refused;
            } else {
                ++other;
            }
        });
    }
    for (auto& t : runs) t.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GE(whole.load(), 1);
    EXPECT_EQ(whole + refused, 6);
    EXPECT_LE(budget.peak(), 64u << 10);
    EXPECT_EQ(budget.reserved(), 0u);
    budget.set_capacity(capacity);
}

// Open descriptors of this process.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// What a child's readers hold between its pipes and its receiver is
// reserved in the child's share, each text with its event, at its decoded
// size; once every event is taken and the child has ended, all of it is back.
// The characters are cut by reads (of 8,192 bytes) and by pieces (of 1 MiB),
// so that a piece's text and room are checked where it is split.
TEST(ChildProcess, ReadersHoldTheirPiecesInTheChildsShare) {
    auto& budget = zavik::base::client_budget();
    const std::uint64_t before = budget.reserved();
    struct Row {
        const char* label;
        const char* step;
        std::optional<std::string> encoding;
        std::string character;  // of the text, repeated
        std::size_t count;
        std::size_t pieces;
    };
    // 2.5 MiB in one line: U+20AC is three bytes of UTF-8, 0xE9 two of text.
    const std::vector<Row> rows{
        {"no encoding", "repeat:873814:e282ac", std::nullopt, "\xE2\x82\xAC", 873814, 3},
        {"utf-8", "repeat:873814:e282ac", "utf-8", "\xE2\x82\xAC", 873814, 3},
        {"windows-1252", "repeat:1572864:e9", "windows-1252", "\xC3\xA9", 1572864, 2},
    };
    for (const auto& row : rows) {
        auto share = budget.make_share(64 << 20);
        ChildCommand command = child({row.step});
        if (row.encoding) command.encoding = zavik::base::TextEncoding::for_label(*row.encoding);
        auto spawned = spawn_child(command, share);
        ASSERT_TRUE(spawned) << row.label;
        // Nobody takes the events yet: a piece waits, counted.
        for (int i = 0; i < 2000 && share->reserved() < kMaxLineBytes; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GE(share->reserved(), kMaxLineBytes) << row.label;
        EXPECT_LE(budget.reserved() - before, share->reserved()) << row.label;
        std::string text;
        std::size_t pieces = 0;
        while (auto held = spawned->events.receive_held()) {
            if (const auto* line = std::get_if<CommandStdout>(&held->event)) {
                ++pieces;
                text += line->line;
                EXPECT_GE(held->room.bytes(), line->line.capacity()) << row.label;
                EXPECT_EQ(held->room.share(), share) << row.label;
            } else {
                EXPECT_TRUE(std::holds_alternative<CommandTerminated>(held->event)) << row.label;
            }
        }
        EXPECT_EQ(pieces, row.pieces) << row.label;
        std::string expected;
        for (std::size_t i = 0; i < row.count; ++i) expected += row.character;
        EXPECT_TRUE(text == expected) << row.label << ": " << text.size() << " bytes of text";
        EXPECT_EQ(share->reserved(), 0u) << row.label;
        EXPECT_LE(share->peak(), share->capacity()) << row.label;
    }
    EXPECT_EQ(budget.reserved(), before);
}

// A killed child's output that nobody took is dropped at once: its readers
// end and close their pipes however full they were, and only its
// Terminated is left for the receiver.
TEST(ChildProcess, AKilledChildsOutputIsDroppedAndItsReadersEnd) {
    auto& budget = zavik::base::client_budget();
    const std::uint64_t before = budget.reserved();
    const std::size_t descriptors = open_descriptors();
    ChildCommand flood("/bin/sh");
    flood.args = {"-c", "exec yes"};
    auto spawned = spawn_child(flood);
    ASSERT_TRUE(spawned);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pipes fill
    ASSERT_TRUE(ChildHandle::kill(std::move(spawned->handle)));
    for (int i = 0; i < 2000 && open_descriptors() > descriptors; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(all_events(spawned->events), (std::vector<CommandEvent>{CommandTerminated{std::nullopt, 9}}));
    EXPECT_EQ(budget.reserved(), before);
}

}  // namespace
