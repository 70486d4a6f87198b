// The app, os and process modules' runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/generated_context.hpp"
#include "core/endpoints/app.hpp"
#include "core/endpoints/os.hpp"
#include "core/endpoints/process.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::endpoints;
using Json = base::Json;

TEST(AppModule, AnswersThePackageAndFrameworkVersions) {
    // This is a copy, so the version set below does not leak into the context other tests read.
    auto package = config::generated_context().packageInfo;
    package.version = *base::Version::parse("1.2.3-beta.1+build.5");
    // The pre-release and build parts must survive the trip through the parsed version and back to
    // text.
    EXPECT_EQ(*app::app_cmd_run(app::Cmd::GetAppVersion, package), "1.2.3-beta.1+build.5");
    EXPECT_EQ(*app::app_cmd_run(app::Cmd::GetAppName, package), "Vemra-AI");
    // The framework's version is independent of the package's, which was just set to something
    // else.
    EXPECT_EQ(*app::app_cmd_run(app::Cmd::GetZavikVersion, package), "1.8.3");
    EXPECT_EQ(*app::app_cmd_run(app::Cmd::Show, package), Json());
    EXPECT_EQ(*app::app_cmd_run(app::Cmd::Hide, package), Json());
}

TEST(OsModule, HostFacts) {
    // Platform and OsType differ only in case on this host, and the exact strings tie this test to
    // Linux.
    EXPECT_EQ(*os::os_cmd_run(os::Cmd::Platform), "linux");
    EXPECT_EQ(*os::os_cmd_run(os::Cmd::OsType), "Linux");
    // The architecture depends on the machine running the test, so it is only required to be
    // present.
    EXPECT_FALSE(os::os_cmd_run(os::Cmd::Arch)->get<std::string>().empty());
    auto temp = os::os_cmd_run(os::Cmd::Tempdir);
    ASSERT_TRUE(temp);
    // The answer has symbolic links resolved, so the expected path goes through canonical() too.
    // Otherwise a linked temp directory would fail the comparison.
    EXPECT_EQ(temp->get<std::string>(), std::filesystem::canonical(std::filesystem::temp_directory_path()).string());
}

TEST(OsModule, TempdirFailsWithTheSystemsText) {
    const char* saved = std::getenv("TMPDIR");
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    std::string previous = saved ? saved : "";
    ::setenv("TMPDIR", "/nonexistent/zavik-temp", 1);
    auto temp = os::os_cmd_run(os::Cmd::Tempdir);
    // The variable is restored before any assertion, because a failing ASSERT leaves the test at
    // once and later tests would inherit the bad path. A variable that was unset is removed again,
    // not set to an empty string.
    if (saved) {
        ::setenv("TMPDIR", previous.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_FALSE(temp);
    EXPECT_EQ(temp.error().render(), "No such file or directory (os error 2)");
}

TEST(OsModule, ExtendedLengthPrefixIsDroppedOnlyWhenSafe) {
    struct Row {
        std::string path;
        std::string shown;
    };
    const std::string long_name(250, 'a');
    // Device names block the change in any case and with an extension or a space before it, as in
    // "Lpt9 .log", but COM0, .con and console are ordinary names. Dot components, trailing dots or
    // spaces, empty components and forbidden characters block it too. Length also counts: "C:\"
    // plus 250 letters makes 253 characters and is shortened, while the rows that would come to
    // 259 keep the prefix.
    const std::vector<Row> rows{
        {R"(\\?\C:\Users\me\AppData\Local\Temp)", R"(C:\Users\me\AppData\Local\Temp)"},
        {R"(\\?\d:\)", R"(d:\)"},
        {R"(\\?\C:)", R"(C:)"},
        {R"(\\?\C:\Temp\CON)", R"(\\?\C:\Temp\CON)"},
        {R"(\\?\C:\Temp\com1.txt)", R"(\\?\C:\Temp\com1.txt)"},
        {R"(\\?\C:\Temp\Lpt9 .log)", R"(\\?\C:\Temp\Lpt9 .log)"},
        {R"(\\?\C:\Temp\.con)", R"(C:\Temp\.con)"},
        {R"(\\?\C:\Temp\COM0)", R"(C:\Temp\COM0)"},
        {R"(\\?\C:\Temp\console)", R"(C:\Temp\console)"},
        {R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)"},
        {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\.\b)"},
        {R"(\\?\C:\a\b.)", R"(\\?\C:\a\b.)"},
        {R"(\\?\C:\a\b )", R"(\\?\C:\a\b )"},
        {R"(\\?\C:\a\b?)", R"(\\?\C:\a\b?)"},
        {R"(\\?\C:\a\b"c)", R"(\\?\C:\a\b"c)"},
        {"\\\\?\\C:\\a\\b\x01", "\\\\?\\C:\\a\\b\x01"},
        {R"(\\?\C:\a\\b)", R"(\\?\C:\a\\b)"},
        {R"(\\?\C:\a\)", R"(\\?\C:\a\)"},
        {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x)"},
        {R"(\\?\Volume{1234}\x)", R"(\\?\Volume{1234}\x)"},
        {R"(\\?\1:\x)", R"(\\?\1:\x)"},
        {"\\\\?\\C:\\" + long_name, "C:\\" + long_name},
        {"\\\\?\\C:\\" + long_name + "\\" + std::string(5, 'b'), "\\\\?\\C:\\" + long_name + "\\" + std::string(5, 'b')},
        {"\\\\?\\C:\\" + std::string(256, 'a'), "\\\\?\\C:\\" + std::string(256, 'a')},
        {"\\\\?\\C:\\caf\xC3\xA9", "C:\\caf\xC3\xA9"},
        {"/tmp", "/tmp"},
    };
    for (const auto& row : rows) EXPECT_EQ(os::display_canonical_path(row.path), row.shown) << row.path;
}

// Stands in for the real process actions and logs them in call order, so a test can run exit and
// restart without ending itself. The callbacks hold a pointer to this object, so it must stay in
// place and outlive them.
struct Recorder {
    std::vector<std::string> calls;
    // Left empty, restart reports success; when set, restart returns this error.
    std::optional<base::IoError> restart_failure;
    process::ProcessActions actions() {
        return process::ProcessActions{
            .kill_children = [this] { calls.push_back("kill"); },
            .exit = [this](std::int32_t code) { calls.push_back("exit " + std::to_string(code)); },
            .restart =
                [this]() -> std::expected<void, base::IoError> {
                // The call is logged before the failure check, so a failed restart shows up in the
                // log too.
                calls.push_back("restart");
                if (restart_failure) return std::unexpected(*restart_failure);
                return {};
            },
        };
    }
};

// Neither fake ends the process, so both commands run in one test and the log shows a kill ahead
// of each ending. In the other order a real exit would never reach the kill.
TEST(ProcessModule, ChildrenAreKilledBeforeTheProcessEnds) {
    Recorder r;
    (void)process::process_cmd_run(process::Exit{-1}, r.actions());
    (void)process::process_cmd_run(process::Relaunch{}, r.actions());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"kill", "exit -1", "kill", "restart"}));
}

TEST(ProcessModule, AFailedRelaunchIsAnsweredAndTheClientGoesOn) {
    Recorder r;
    r.restart_failure = base::IoError::from_errno(ENOENT);
    // The capture is closed right after the run and before the assertions, since an early return
    // would leave stderr redirected.
    testing::internal::CaptureStderr();
    auto answer = process::process_cmd_run(process::Relaunch{}, r.actions());
    std::string written = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().render(), "failed to restart app: No such file or directory (os error 2)");
    // The failure is reported twice with the same text, once in the answer and once on stderr with
    // a newline added.
    EXPECT_EQ(written, "failed to restart app: No such file or directory (os error 2)\n");
}

}  // namespace
