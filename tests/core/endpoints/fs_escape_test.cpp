// A hostile page with nothing but its own fs calls on a granted folder: none
// of them may read, write, replace or delete anything outside the grant.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/url_percent.hpp"
#include "core/endpoints/fs.hpp"
#include "core/protocols/asset_protocol.hpp"
#include "tests/core/fs_test_util.hpp"

using namespace zavik::core;
using namespace zavik::core::endpoints::fs;
namespace stdfs = std::filesystem;

namespace {

const std::string kRefused = "error: path not allowed on the configured scope: ";

// A folder "data" granted on both scopes, beside a folder "outside" that the
// page must never reach.
struct Fixture {
    fstest::Home home;
    fstest::App app;
    FsAccessScope scope;
    FsAccessScope asset_scope;
    std::string data = home.dir.str("data");
    std::string outside = home.dir.str("outside");
    explicit Fixture(bool recursive = true) {
        stdfs::create_directories(data);
        stdfs::create_directories(outside);
        EXPECT_TRUE(grant_directory_on_scopes(scope, asset_scope, data, recursive));
    }
    std::string run(Cmd cmd) const {
        auto r = fs_cmd_run(std::move(cmd), app.path_env(), scope);
        // As the page reads it: a byte answer is its array of numbers.
        return r ? zavik::base::to_script_json(*r) : "error: " + r.error().render();
    }
    std::string at(std::string_view rel) const { return data + "/" + std::string(rel); }
    std::string out(std::string_view rel) const { return outside + "/" + std::string(rel); }
    // The body of an asset answer, or a mark for no answer and for a refusal.
    std::string asset(const std::string& path) const {
        zavik::runtime::SchemeRequest request{
            "GET", std::string(kAssetPrefix) + zavik::base::percent_encode_component(path), {}, {}};
        auto r = serve_asset_request(request, asset_scope, "zavik://localhost");
        if (!r) {
            return "<no answer>";
        }
        if (r->head.status != 200) {
            return "<" + std::to_string(r->head.status) + ">";
        }
        auto bytes = r->body.read_all();
        return bytes ? std::string(bytes->begin(), bytes->end()) : "<read failed>";
    }
    std::set<std::string> names_outside() const {
        std::set<std::string> names;
        for (const auto& e : stdfs::directory_iterator(outside)) {
            names.insert(e.path().filename().native());
        }
        return names;
    }
};

}  // namespace

// Two folders of the grant keep trading names while the page reads, lists,
// writes and removes under one of them; the other holds a link out. An
// operation that judged one folder and then opened the path again would land
// in the linked folder.
TEST(FsEscape, RenamingFoldersDuringCallsNeverReachesOutside) {
    Fixture f;
    stdfs::create_directories(f.at("a/sub"));
    stdfs::create_directories(f.at("b"));
    fstest::write_file(f.at("a/sub/f.txt"), "inside");
    fstest::write_file(f.out("f.txt"), "SECRET");
    fstest::write_file(f.out("victim.txt"), "keep me");
    fstest::write_file(f.out("only-outside.txt"), "o");
    stdfs::create_directory_symlink(f.outside, f.at("b/sub"));
    const auto before = f.names_outside();

    std::atomic<bool> stop{false};
    auto renamer = [&](std::string spare) {
        while (!stop.load()) {
            f.run(RenameFile{f.at("a"), f.at(spare), std::nullopt});
            f.run(RenameFile{f.at("b"), f.at("a"), std::nullopt});
            f.run(RenameFile{f.at(spare), f.at("b"), std::nullopt});
        }
    };
    std::thread first(renamer, "spare1");
    std::thread second(renamer, "spare2");

    int inside_reads = 0;
    std::vector<std::string> leaks;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        std::string read = f.run(ReadTextFile{f.at("a/sub/f.txt"), std::nullopt});
        inside_reads += read == "\"inside\"";
        if (read.find("SECRET") != std::string::npos) {
            leaks.push_back("readTextFile: " + read);
        }
        if (std::string served = f.asset(f.at("a/sub/f.txt")); served == "SECRET") {
            leaks.push_back("asset: " + served);
        }
        if (std::string listed = f.run(ReadDir{f.at("a/sub"), std::nullopt});
            listed.find("only-outside") != std::string::npos) {
            leaks.push_back("readDir: " + listed);
        }
        f.run(WriteFile{f.at("a/sub/new" + std::to_string(i % 50) + ".txt"), {'x'}, std::nullopt});
        f.run(CopyFile{f.at("a/sub/f.txt"), f.at("a/sub/copy.txt"), std::nullopt});
        f.run(RemoveFile{f.at("a/sub/victim.txt"), std::nullopt});
        if (f.run(Exists{f.at("a/sub/only-outside.txt"), std::nullopt}) == "true") {
            leaks.push_back("exists: only-outside.txt");
        }
    }
    stop = true;
    first.join();
    second.join();

    EXPECT_GT(inside_reads, 0);
    EXPECT_TRUE(leaks.empty()) << leaks.size() << " leaks, first: " << leaks.front();
    EXPECT_EQ(f.names_outside(), before);
    EXPECT_EQ(fstest::read_file(f.out("f.txt")), "SECRET");
    EXPECT_EQ(fstest::read_file(f.out("victim.txt")), "keep me");
}

// Entry operations act on the link entry itself, so they judge the entry, not
// the link's target: a link outside that points into the grant is not the
// page's to replace, move or delete.
TEST(FsEscape, LinkEntriesOutsideTheGrantAreNotThePages) {
    Fixture f;
    fstest::write_file(f.at("target.txt"), "granted");
    fstest::write_file(f.at("evil.txt"), "evil");
    stdfs::create_directories(f.at("sub"));
    stdfs::create_symlink(f.at("target.txt"), f.out(".profile"));
    stdfs::create_directory_symlink(f.at("sub"), f.out("dirlink"));
    stdfs::create_symlink(f.at("target.txt"), f.at("inlink"));

    struct Case {
        Cmd cmd;
        std::string refused;
    };
    const std::vector<Case> cases = {
        {RenameFile{f.at("evil.txt"), f.out(".profile"), std::nullopt}, f.out(".profile")},
        {RenameFile{f.at("inlink"), f.out(".profile"), std::nullopt}, f.out(".profile")},
        {RenameFile{f.out(".profile"), f.at("moved"), std::nullopt}, f.out(".profile")},
        {CopyFile{f.at("evil.txt"), f.out(".profile"), std::nullopt}, f.out(".profile")},
        {RemoveFile{f.out(".profile"), std::nullopt}, f.out(".profile")},
        {RemoveDir{f.out("dirlink"), DirOperationOptions{true, 0}}, f.out("dirlink")},
        {RemoveDir{f.out("dirlink"), DirOperationOptions{false, 0}}, f.out("dirlink")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.run(c.cmd), kRefused + c.refused);
        EXPECT_EQ(stdfs::read_symlink(f.out(".profile")), f.at("target.txt"));
        EXPECT_EQ(stdfs::read_symlink(f.out("dirlink")), f.at("sub"));
        EXPECT_EQ(fstest::read_file(f.at("target.txt")), "granted");
    }
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.at("moved"))));

    // Links inside the grant that point inside it work as before: reads and
    // writes go to the target, removal takes the link alone.
    stdfs::create_directory_symlink(f.at("sub"), f.at("alias"));
    EXPECT_EQ(f.run(WriteFile{f.at("alias/new.txt"), {'n'}, std::nullopt}), "null");
    EXPECT_EQ(fstest::read_file(f.at("sub/new.txt")), "n");
    EXPECT_EQ(f.run(ReadTextFile{f.at("inlink"), std::nullopt}), "\"granted\"");
    EXPECT_EQ(f.run(CopyFile{f.at("evil.txt"), f.at("inlink"), std::nullopt}), "null");
    EXPECT_EQ(fstest::read_file(f.at("target.txt")), "evil");
    EXPECT_EQ(f.run(RenameFile{f.at("alias/new.txt"), f.at("alias/renamed.txt"), std::nullopt}), "null");
    EXPECT_EQ(f.run(RemoveFile{f.at("alias/renamed.txt"), std::nullopt}), "null");
    EXPECT_EQ(f.run(RemoveFile{f.at("inlink"), std::nullopt}), "null");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.at("inlink"))));
    EXPECT_EQ(f.run(RemoveDir{f.at("alias"), DirOperationOptions{true, 0}}), "null");
    EXPECT_TRUE(stdfs::is_directory(f.at("sub")));
    EXPECT_EQ(f.asset(f.at("target.txt")), "evil");
}

// A folder granted with its direct entries only: a recursive removal of one
// of its subfolders would delete entries the grant never gave.
TEST(FsEscape, RecursiveRemovalStaysInsideTheGrant) {
    Fixture f(false);
    stdfs::create_directories(f.at("sub/deeper"));
    fstest::write_file(f.at("sub/deeper/x.txt"), "x");
    fstest::write_file(f.at("a.txt"), "a");
    auto answer = f.run(RemoveDir{f.at("sub"), DirOperationOptions{true, 0}});
    EXPECT_TRUE(answer == kRefused + f.at("sub/deeper") || answer == kRefused + f.at("sub/deeper/x.txt")) << answer;
    EXPECT_EQ(fstest::read_file(f.at("sub/deeper/x.txt")), "x");
    // An empty subfolder is the grant's to remove, and so is a subfolder whose
    // entries are granted too.
    stdfs::create_directories(f.at("empty"));
    EXPECT_EQ(f.run(RemoveDir{f.at("empty"), DirOperationOptions{true, 0}}), "null");
    ASSERT_TRUE(grant_directory(f.scope, f.at("sub"), true));
    EXPECT_EQ(f.run(RemoveDir{f.at("sub"), DirOperationOptions{true, 0}}), "null");
    EXPECT_FALSE(stdfs::exists(f.at("sub")));

    // Forbidden entries inside an allowed tree stop the removal before anything
    // is gone.
    fstest::App app;
    fstest::TempDir root;
    stdfs::create_directories(root.path() / "t/keep");
    stdfs::create_directories(root.path() / "t/other");
    fstest::write_file(root.path() / "t/keep/k.txt", "k");
    fstest::write_file(root.path() / "t/other/o.txt", "o");
    auto scope = build_fs_access_scope(
        app.settings, app.package, app.env,
        {zavik::config::FsScopeSettings::Rules{{root.str("t/**"), root.str("t")}, {root.str("t/keep/*")}, {}}});
    ASSERT_TRUE(scope);
    auto r = fs_cmd_run(RemoveDir{root.str("t"), DirOperationOptions{true, 0}}, app.path_env(), *scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "path not allowed on the configured scope: " + root.str("t/keep/k.txt"));
    EXPECT_EQ(fstest::read_file(root.path() / "t/keep/k.txt"), "k");
    EXPECT_EQ(fstest::read_file(root.path() / "t/other/o.txt"), "o");
}

// A FIFO (or a socket, or a device) where a regular file is read or written
// must answer the page, not block its worker until some other process opens
// the other end.
TEST(FsEscape, PipesNeverBlockAWorker) {
    Fixture f;
    const std::string fifo = f.at("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fstest::write_file(f.at("plain.txt"), "p");
    const std::vector<Cmd> calls = {
        ReadFile{fifo, std::nullopt},
        ReadTextFile{fifo, std::nullopt},
        WriteFile{fifo, {'x'}, std::nullopt},
        WriteFile{fifo, {'x'}, FileOperationOptions{0, true}},
        CopyFile{fifo, f.at("copy.txt"), std::nullopt},
        CopyFile{f.at("plain.txt"), fifo, std::nullopt},
    };
    for (const auto& call : calls) {
        auto answer = std::async(std::launch::async, [&] { return f.run(call); });
        if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << "call " << call.index() << " blocked on the FIFO";
            // Open the other end, so that the stuck call returns.
            int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
            answer.wait();
            ::close(reader);
            continue;
        }
        std::string text = answer.get();
        EXPECT_TRUE(text.starts_with("error: ")) << text;
    }
    EXPECT_FALSE(stdfs::exists(f.at("copy.txt")));
    EXPECT_EQ(f.asset(fifo), "<no answer>");
}
