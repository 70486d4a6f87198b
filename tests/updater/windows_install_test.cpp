// The Windows installation run end to end on this host: payloads told by
// their first bytes, zip packages unpacked only inside the work folder, and
// the installers started through recording stand-ins under SYSTEMROOT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/os/program_launch.hpp"
#include "tests/updater/updater_test_util.hpp"
#include "updater/archive_extract.hpp"
#include "updater/payload_kind.hpp"
#include "updater/windows_install.hpp"

namespace {

using namespace zavik;
using namespace updatertest;
using ::testing::ElementsAre;
using core::UpdaterError;
using updater::PayloadKind;

// The table pairs the accepted openings with near misses, so a change to the sniffing shows up at
// its edges.
TEST(PayloadKind, FirstBytesTellTheKind) {
    struct Row {
        std::string bytes;
        std::optional<PayloadKind> kind;
    };
    using namespace std::string_literals;
    // The nullopt rows stop just short of a match or differ in one byte: "M" lacks the Z, "PK\x03"
    // lacks its fourth byte, "PK\x03\x05" mixes two valid endings, and the last row has seven of
    // the eight MSI bytes.
    const std::vector<Row> rows = {
        {"PK\x03\x04rest"s, PayloadKind::zip},
        {"PK\x05\x06"s, PayloadKind::zip},
        {"PK\x07\x08"s, PayloadKind::zip},
        {"PK00PK\x03\x04"s, PayloadKind::zip},
        {"MZ"s, PayloadKind::executable},
        {"MZ\x90"s, PayloadKind::executable},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, PayloadKind::msi},
        {""s, std::nullopt},
        {"M"s, std::nullopt},
        {"PX"s, std::nullopt},
        {"PK\x03\x05"s, std::nullopt},
        {"PK\x03"s, std::nullopt},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A"s, std::nullopt},
    };
    // A failure prints the row's length, because the bytes themselves may not be printable.
    for (const auto& row : rows) EXPECT_EQ(updater::sniff_payload(bytes(row.bytes)), row.kind) << row.bytes.size();
}

// Gives the paths below the folder, subfolders included, relative to it. They are sorted because
// directory iteration has no fixed order and the callers compare whole lists.
std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        names.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ExtractUpdateArchive, UnpacksFilesAndFolders) {
    fstest::TempDir dir;
    // There is no entry for "sub/deep/", so that folder has to come from the path of setup.msi.
    // The "./" in front of a.exe must vanish in the result.
    auto zip = make_zip({{"notes.txt", "hello"}, {"sub/", ""}, {"sub/deep/setup.msi", "msi"}, {"./a.exe", "exe"}});
    ASSERT_TRUE(updater::extract_update_archive(zip, dir.path()));
    EXPECT_THAT(listing(dir.path()), ElementsAre("a.exe", "notes.txt", "sub", "sub/deep", "sub/deep/setup.msi"));
    std::ifstream in(dir.path() / "notes.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "hello");
}

TEST(ExtractUpdateArchive, EntriesThatWouldLeaveTheFolderAreRefusedAndNothingLandsOutside) {
    struct Row {
        const char* name;
        std::vector<ZipEntry> entries;
        const char* error;
    };
    // In the symlink row the first entry links to "/", so following it would put the second entry
    // at /escaped.exe. Refusing the link ends the run before that entry is reached.
    const std::vector<Row> rows = {
        {"dot-dot", {{"../escaped.exe", "x"}}, "Io"},
        {"dot-dot inside", {{"a/../../escaped.exe", "x"}}, "Io"},
        {"absolute", {{"/tmp/escaped.exe", "x"}}, "Io"},
        {"backslash", {{"..\\escaped.exe", "x"}}, "Io"},
        {"drive", {{"C:escaped.exe", "x"}}, "Io"},
        {"symlink", {{"link", "/", true}, {"link/escaped.exe", "x"}}, "Io"},
        {"not utf-8", {{"bad\xff.exe", "x"}}, "Utf8"},
    };
    for (const auto& row : rows) {
        fstest::TempDir outer;
        // The work folder sits one level down, so a name that climbs out of it lands in `outer`,
        // where the listing sees it.
        const auto work = outer.path() / "work";
        std::filesystem::create_directory(work);
        auto unpacked = updater::extract_update_archive(make_zip(row.entries), work);
        ASSERT_FALSE(unpacked) << row.name;
        EXPECT_EQ(unpacked.error().name(), row.error) << row.name << ": " << unpacked.error().message();
        // The listing is recursive, so "work" alone also proves that nothing was written inside
        // the work folder.
        EXPECT_THAT(listing(outer.path()), ElementsAre("work")) << row.name;
    }
    EXPECT_FALSE(std::filesystem::exists("/escaped.exe"));
}

TEST(ExtractUpdateArchive, DamagedArchivesAndOversizedContent) {
    fstest::TempDir dir;
    auto damaged = updater::extract_update_archive(bytes("PK\x03\x04 not really a zip"), dir.path());
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().name(), "Zip");
    // The last argument lowers the limit to 1024 bytes, which 4096 bytes of content exceed, so the
    // limit is tested without a huge package.
    auto big = updater::extract_update_archive(make_zip({{"a.msi", std::string(4096, 'a')}}), dir.path(), 1024);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().name(), "Io");
}

// A machine with SYSTEMROOT at a test folder whose msiexec.exe and
// schtasks.exe record their argument vectors.
struct InstallTest : ::testing::Test {
    // Declared first because the paths below are built from it, and members are initialised in
    // declaration order.
    fstest::TempDir root;
    std::filesystem::path sysroot = root.path() / "Windows";
    std::filesystem::path temp = root.path() / "temp";
    std::filesystem::path msiexec_record = root.path() / "msiexec.record";
    std::filesystem::path schtasks_record = root.path() / "schtasks.record";
    // The status handed to exit_process, or empty while nothing has asked for the process to end.
    std::optional<int> exited;
    // Starts as the real host. SetUp replaces the parts that depend on the machine, and single
    // tests replace shell_open, which otherwise really starts the recorded programs.
    updater::InstallHost host = updater::system_install_host();
    config::SelfUpdateSettings settings;
    // The second argument holds a blank, so each expected command line also shows how quoting is
    // done.
    std::vector<std::string> launch{"--minimized", "/home/me/My Files/a.txt"};

    void SetUp() override {
        std::filesystem::create_directories(temp);
        write_recording_script(sysroot / "System32" / "msiexec.exe", msiexec_record);
        host.temp_dir = temp;
        host.system_root = [this] { return std::optional<std::string>(sysroot.native()); };
        host.current_exe = [] { return std::expected<std::filesystem::path, base::IoError>("/opt/vemra/App.exe"); };
        host.exit_process = [this](int status) { exited = status; };
    }

    // schtasks.exe answering /QUERY and /RUN with these exit codes.
    void schtasks(int query_status, int run_status) {
        auto path = sysroot / "System32" / "schtasks.exe";
        std::ofstream out(path);
        // The script appends one line per argument and then a "--" line, which separates one run
        // from the next. It looks at its first argument to pick the exit code: /QUERY gets
        // query_status, and anything else gets run_status.
        out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << schtasks_record.native()
            << "'; done\necho -- >> '" << schtasks_record.native() << "'\n"
            << "case \"$1\" in /QUERY) exit " << query_status << ";; *) exit " << run_status << ";; esac\n";
        // Closing flushes the text and drops the write handle before the script is started. A file
        // still open for writing can be refused for execution.
        out.close();
        // A file made by ofstream has no execute permission, so it is added here.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    // Looks at the top level of temp, which is enough to tell whether a work folder was left
    // behind.
    std::vector<std::string> temp_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(temp)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Passes the fixture's settings, launch arguments and host, so a test changes those members
    // before calling it.
    std::expected<void, UpdaterError> install(const Bytes& payload, bool elevated = false) {
        return updater::install_windows_update(payload, elevated, settings, launch, host);
    }
};

// The length 12 is the eight leading bytes plus the four characters of " msi".
const Bytes kMsi = bytes(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", 12));

TEST_F(InstallTest, MsiGoesToMsiexecUnderSystemRootAndTheProcessEnds) {
    ASSERT_TRUE(install(kMsi));
    EXPECT_EQ(exited, 0);
    // The installer runs on its own after install() returns, so the test waits for its record
    // instead of reading it at once.
    auto runs = wait_for_records(msiexec_record, 1);
    ASSERT_EQ(runs.size(), 1u);
    // Checked with ASSERT because the lines below index into the vector: /i, the MSI path and four
    // more arguments make six.
    ASSERT_EQ(runs[0].size(), 6u) << ::testing::PrintToString(runs[0]);
    EXPECT_EQ(runs[0][0], "/i");
    // The part of the folder name after ".tmp" is not fixed, so the path is checked by its start
    // and its end.
    EXPECT_TRUE(runs[0][1].starts_with(temp.native() + "/.tmp")) << runs[0][1];
    EXPECT_TRUE(runs[0][1].ends_with("/.tmp.msi")) << runs[0][1];
    EXPECT_THAT(std::vector(runs[0].begin() + 2, runs[0].end()),
                ElementsAre("/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                            "LAUNCHAPPARGS=--minimized \"/home/me/My Files/a.txt\""));
    // The work folder is the user's alone.
    auto work = std::filesystem::path(runs[0][1]).parent_path();
    struct stat st {};
    // The folder must still exist after a successful install, since msiexec reads the MSI from it
    // once this process has gone.
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstallTest, InstallerArgsReachMsiexecAsWritten) {
    // One value comes already quoted and the other has a bare blank, the two cases that the
    // quoting has to tell apart.
    settings.installerArgs = {R"(INSTALLDIR="C:\Program Files\Vemra")", R"(TARGETDIR=C:\Program Files\V)"};
    // The parameter text as Windows would hand it to msiexec, then the
    // recorded msiexec.exe started with it as the shell would.
    std::string parameters;
    // Keeps a copy of the text and then starts the real launch, so one install shows the command
    // line both before and after it is split into arguments.
    host.shell_open = [&](std::string_view program, std::string_view text) {
        parameters = text;
        return platform::os::shell_open_program(program, text);
    };
    ASSERT_TRUE(install(kMsi));
    // The property the deployer quoted is byte for byte as written; the one
    // whose blank would split it is kept whole in msiexec's own form.
    EXPECT_THAT(parameters, ::testing::HasSubstr(R"( /promptrestart INSTALLDIR="C:\Program Files\Vemra" )"
                                                 R"(TARGETDIR="C:\Program Files\V" AUTOLAUNCHAPP=True )"));
    auto runs = wait_for_records(msiexec_record, 1);
    ASSERT_EQ(runs.size(), 1u);
    // Splitting removes the quotes, so both properties arrive as single arguments with their
    // blanks intact. They stand between the fixed switches and the launch properties.
    EXPECT_THAT(std::vector(runs[0].begin() + 2, runs[0].end()),
                ElementsAre("/passive", "/promptrestart", R"(INSTALLDIR=C:\Program Files\Vemra)",
                            R"(TARGETDIR=C:\Program Files\V)", "AUTOLAUNCHAPP=True",
                            "LAUNCHAPPARGS=--minimized \"/home/me/My Files/a.txt\""));
}

TEST_F(InstallTest, ZipInstallsItsTopLevelInstallerWithTheExecutableCommandLine) {
    const auto record = root.path() / "setup.record";
    settings.installerArgs = {"/D=C:\\Program Files\\V"};
    // The readme comes first, so the installer has to be searched for and not taken as the first
    // entry.
    auto zip = make_zip({{"readme.txt", "r"}, {"setup.exe", script_body(record)}});
    auto installed = install(zip);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(exited, 0);
    auto runs = wait_for_records(record, 1);
    ASSERT_EQ(runs.size(), 1u);
    // The launch arguments follow /ARGS one by one, and the deployer's argument comes last. For an
    // MSI the order is the reverse: deployer's arguments first, then the launch properties.
    EXPECT_THAT(runs[0], ElementsAre("/P", "/R", "/NS", "/UPDATE", "/ARGS", "--minimized", "/home/me/My Files/a.txt",
                                     "/D=C:\\Program Files\\V"));
}

TEST_F(InstallTest, WhatCannotBeInstalledLeavesNothingBehind) {
    struct Row {
        const char* name;
        Bytes payload;
        const char* error;
    };
    // A zip counts as invalid when its top level has no file with a lower-case installer
    // extension. The climbing zip fails earlier, during unpacking, and that error reaches the
    // caller as ZavikApi.
    const std::vector<Row> rows = {
        {"empty", {}, "InvalidUpdaterFormat"},
        {"one byte", bytes("M"), "InvalidUpdaterFormat"},
        {"P and X", bytes("PXYZ"), "InvalidUpdaterFormat"},
        {"installer in a sub-folder", make_zip({{"a.txt", "t"}, {"sub/setup.msi", "m"}}), "InvalidUpdaterFormat"},
        {"upper-case extension", make_zip({{"SETUP.MSI", "m"}}), "InvalidUpdaterFormat"},
        {"climbing zip", make_zip({{"../setup.msi", "m"}}), "ZavikApi"},
    };
    for (const auto& row : rows) {
        auto installed = install(row.payload);
        ASSERT_FALSE(installed) << row.name;
        EXPECT_EQ(installed.error().name(), row.error) << row.name << ": " << installed.error().message();
        // Some of the zips do unpack before they are turned down, so an empty temp shows that the
        // work folder is removed on failure too.
        EXPECT_TRUE(temp_entries().empty()) << row.name;
    }
    EXPECT_EQ(install({}).error().message(), "invalid updater binary format");
    EXPECT_FALSE(exited);
    // Temp was checked above, and this looks one level further up.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "setup.msi"));
}

TEST_F(InstallTest, AThreeByteExecutableIsWrittenAndARefusedLaunchIsIo) {
    std::vector<std::pair<std::string, std::string>> opened;
    host.shell_open = [&](std::string_view program, std::string_view parameters) -> std::expected<void, base::IoError> {
        opened.emplace_back(program, parameters);
        // The braces matter: with parentheses this line would declare a function.
        std::ifstream in{std::string(program)};
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, "MZ!");
        return std::unexpected(base::IoError::from_errno(ENOEXEC));
    };
    auto installed = install(bytes("MZ!"));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().name(), "Io");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].first.ends_with("/.tmp.exe"));
    // Here the arguments are still one text, so the path with the blank carries quotes and
    // --minimized does not.
    EXPECT_EQ(opened[0].second, "/P /R /NS /UPDATE /ARGS --minimized \"/home/me/My Files/a.txt\"");
    EXPECT_FALSE(exited);
    EXPECT_TRUE(temp_entries().empty());
}

// Elevated is set, so neither schtasks.exe nor msiexec.exe may be started when there is no system
// root to build a full path from.
TEST_F(InstallTest, WithoutSystemRootNoProgramIsLookedUpByName) {
    host.system_root = [] { return std::optional<std::string>(); };
    auto installed = install(kMsi, true);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().name(), "Io");
    EXPECT_FALSE(exited);
}

TEST_F(InstallTest, ElevatedTaskFlow) {
    // No task: msiexec as without the flag, the MSI stays in the work folder.
    schtasks(1, 0);
    ASSERT_TRUE(install(kMsi, true));
    // Read without waiting, because install() needs the exit code of the query before it can
    // choose a way. A single record shows that /RUN was not tried.
    auto queried = read_records(schtasks_record);
    ASSERT_EQ(queried.size(), 1u);
    EXPECT_THAT(queried[0], ElementsAre("/QUERY", "/TN", "Update App - Skip UAC"));
    auto runs = wait_for_records(msiexec_record, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0][1].ends_with("/.tmp.msi"));

    // The task exists but its run fails: msiexec on the moved MSI.
    std::filesystem::remove(schtasks_record);
    schtasks(0, 1);
    // Cleared so that the 0 from the step before cannot satisfy the next check.
    exited.reset();
    ASSERT_TRUE(install(kMsi, true));
    EXPECT_EQ(exited, 0);
    EXPECT_THAT(read_records(schtasks_record), ElementsAre(ElementsAre("/QUERY", "/TN", "Update App - Skip UAC"),
                                                            ElementsAre("/RUN", "/TN", "Update App - Skip UAC")));
    // The msiexec record is kept through the whole test, so its count grows from one to two here
    // and must stay at two in the last step.
    runs = wait_for_records(msiexec_record, 2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1][1], (temp / "App.msi").native());
    EXPECT_TRUE(std::filesystem::exists(temp / "App.msi"));

    // The task runs: the process ends without msiexec.
    std::filesystem::remove(schtasks_record);
    schtasks(0, 0);
    exited.reset();
    ASSERT_TRUE(install(kMsi, true));
    EXPECT_EQ(exited, 0);
    EXPECT_EQ(read_records(schtasks_record).size(), 2u);
    // A launch that should not happen cannot be waited for, so a mistaken msiexec gets a moment to
    // leave its record.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_records(msiexec_record).size(), 2u);
}

}  // namespace
