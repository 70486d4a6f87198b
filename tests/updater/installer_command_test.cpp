// The installers' command lines, as Windows would receive them, and the
// Windows command-line rules that protect and split their arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/windows_command_line.hpp"
#include "updater/installer_command.hpp"

namespace {

using namespace zavik;
using config::InstallerUiMode;
using platform::os::quote_windows_arg;
using platform::os::split_windows_command_line;

TEST(LaunchArgQuoting, FollowsTheMsiPropertyForm) {
    struct Row {
        std::string arg;
        std::string quoted;
    };
    const std::vector<Row> rows = {
        {"--minimized", "--minimized"},
        {"--name=x", "--name=x"},
        {R"(C:\My Files\a.txt)", R"(""C:\My Files\a.txt"")"},
        {R"(--path=C:\My Files)", R"(--path=""C:\My Files"")"},
        {R"(a"b c)", R"(""a""""b c"")"},
        {"", R"("""")"},
        {"-x", "-x"},
        {"tab\there", "tab\there"},  // only blanks and quotes call for quoting here
    };
    for (const auto& row : rows) EXPECT_EQ(updater::quote_launch_arg(row.arg), row.quoted) << row.arg;
}

TEST(MsiexecParameters, ProgressOnlyWithTwoLaunchArguments) {
    const std::vector<std::string> launch = {"--minimized", R"(C:\My Files\a.txt)"};
    EXPECT_EQ(updater::msiexec_parameters(InstallerUiMode::progressOnly, updater::quote_msi_path(R"(C:\T\.tmp.msi)"),
                                          launch, {}),
              R"(/i "C:\T\.tmp.msi" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--minimized ""C:\My Files\a.txt""")");
    EXPECT_EQ(updater::system32_program(std::string(R"(C:\Windows)"), "msiexec.exe"),
              R"(C:\Windows\System32\msiexec.exe)");
}

TEST(MsiexecParameters, ModesAndInstallerArgsInTheirPlace) {
    const std::vector<std::string> extra = {"REBOOT=ReallySuppress"};
    EXPECT_EQ(updater::msiexec_parameters(InstallerUiMode::withPrompts, "\"m.msi\"", {}, extra),
              R"(/i "m.msi" /qb+ /promptrestart REBOOT=ReallySuppress AUTOLAUNCHAPP=True LAUNCHAPPARGS="")");
    EXPECT_EQ(updater::msiexec_parameters(InstallerUiMode::silent, "\"m.msi\"", {}, {}),
              R"(/i "m.msi" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")");
}

TEST(InstallerArgs, GoAsWrittenUnlessTheJoinWouldBreakThem) {
    struct Row {
        std::string arg;
        std::string to_msiexec;
        std::string to_exe;
    };
    const std::vector<Row> rows = {
        // msiexec reads its own quoting: what the deployer wrote arrives.
        {R"(INSTALLDIR="C:\Program Files\Vemra")", R"(INSTALLDIR="C:\Program Files\Vemra")",
         R"(INSTALLDIR="C:\Program Files\Vemra")"},
        {R"(/l*v "C:\My Logs\x.log")", R"(/l*v "C:\My Logs\x.log")", R"(/l*v "C:\My Logs\x.log")"},
        {"REBOOT=ReallySuppress", "REBOOT=ReallySuppress", "REBOOT=ReallySuppress"},
        {R"(C:\no\blank\)", R"(C:\no\blank\)", R"(C:\no\blank\)"},
        // A blank with no quote of its own would split the argument.
        {R"(TARGETDIR=C:\Program Files\V)", R"(TARGETDIR="C:\Program Files\V")", R"("TARGETDIR=C:\Program Files\V")"},
        {"TAB=a\tb", "TAB=\"a\tb\"", "\"TAB=a\tb\""},
        {R"(DIR=C:\Trailing Sep\)", R"(DIR="C:\Trailing Sep\\")", R"("DIR=C:\Trailing Sep\\")"},
        {R"(C:\My Logs\x.log)", R"("C:\My Logs\x.log")", R"("C:\My Logs\x.log")"},
        {R"(/D=C:\Program Files\V)", R"(/D="C:\Program Files\V")", R"("/D=C:\Program Files\V")"},
        {"=a b", R"("=a b")", R"("=a b")"},
    };
    for (const auto& row : rows) {
        const std::vector<std::string> one{row.arg};
        EXPECT_EQ(updater::msiexec_parameters(InstallerUiMode::progressOnly, "\"m.msi\"", {}, one),
                  "/i \"m.msi\" /passive /promptrestart " + row.to_msiexec + " AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"")
            << row.arg;
        EXPECT_EQ(updater::exe_installer_parameters(InstallerUiMode::withPrompts, {}, one), "/UPDATE /ARGS " + row.to_exe)
            << row.arg;
    }
}

TEST(ExeInstallerParameters, ModesAndArgumentsWithBlanksStayWhole) {
    const std::vector<std::string> launch = {"--minimized", R"(C:\My Files\a.txt)"};
    // The blank inside the second argument is protected, so the installer
    // hands the client one argument, not two.
    EXPECT_EQ(updater::exe_installer_parameters(InstallerUiMode::progressOnly, launch, {}),
              R"(/P /R /NS /UPDATE /ARGS --minimized "C:\My Files\a.txt")");
    EXPECT_EQ(updater::exe_installer_parameters(InstallerUiMode::withPrompts, {}, {}), "/UPDATE /ARGS");
    const std::vector<std::string> extra = {"/D=x"};
    EXPECT_EQ(updater::exe_installer_parameters(InstallerUiMode::silent, {}, extra), "/S /R /NS /UPDATE /ARGS /D=x");
}

TEST(WindowsCommandLine, QuotingRoundTripsThroughTheSplitter) {
    const std::vector<std::string> args = {"plain",           "",         "two words", R"(C:\My Files\)",
                                           R"(say "hi")",     R"(a\\"b)", "tab\tin",   R"(\\server\share)",
                                           R"(trailing\\)",   "\"",       "--k=v w"};
    std::string line;
    for (const auto& arg : args) line += (line.empty() ? "" : " ") + quote_windows_arg(arg);
    EXPECT_EQ(split_windows_command_line(line), args) << line;
    // Simple arguments stay byte-identical.
    EXPECT_EQ(quote_windows_arg("--minimized"), "--minimized");
    EXPECT_EQ(quote_windows_arg(R"(C:\dir\file.txt)"), R"(C:\dir\file.txt)");
}

TEST(WindowsCommandLine, SplitsAsAWindowsProgramWould) {
    struct Row {
        std::string line;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"  a\t b  ", {"a", "b"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"(a\\"b c")", {R"(a\b c)"}},
        {R"(a\b)", {R"(a\b)"}},
        {R"("say ""hi""")", {R"(say "hi")"}},
        {R"(LAUNCHAPPARGS="--minimized ""C:\My Files\a.txt""")", {R"(LAUNCHAPPARGS=--minimized "C:\My Files\a.txt")"}},
        {"", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(split_windows_command_line(row.line), row.args) << row.line;
}

TEST(ElevatedTask, NameDropsEveryExeOccurrence) {
    EXPECT_EQ(updater::elevated_task_name("App.exe"), "Update App - Skip UAC");
    EXPECT_EQ(updater::elevated_task_name("my.exe.tool.exe"), "Update my.tool - Skip UAC");
    EXPECT_EQ(updater::elevated_task_name("vemra-ai"), "Update vemra-ai - Skip UAC");
    EXPECT_EQ(updater::system32_program(std::nullopt, "schtasks.exe"), std::nullopt);
}

}  // namespace
