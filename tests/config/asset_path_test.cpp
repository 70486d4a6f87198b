/*
 * Checks how a file path becomes the key of an asset, using one table for both the borrowed and
 * the owned form of the call. Outside a Windows prefix, backslashes turn into slashes, empty and
 * "." segments go, ".." stays, and a leading slash is added.
 */
#include "config/asset_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavik::config {
namespace {

struct Case {
    std::string path;
    std::string key;
};

// A prefix such as "C:" or "\\server\share" keeps its own spelling and gets no slash in front.
// "\\server" without a share is no prefix and becomes "/server"; "1:x" is no drive.
const std::vector<Case> kCases = {
    {"index.html", "/index.html"},
    {"/assets/app.js", "/assets/app.js"},
    {"\\assets\\app.js", "/assets/app.js"},
    {"assets/app.js", "/assets/app.js"},
    {"assets\\sub/app.js", "/assets/sub/app.js"},
    {"/a//b/", "/a/b"},
    {"a\\\\b\\", "/a/b"},
    {"/a/./b", "/a/b"},
    {"x/.", "/x"},
    {"./a", "/a"},
    {"/a/../b", "/a/../b"},
    {"a/./../b", "/a/../b"},
    {"../x", "/../x"},
    {"..", "/.."},
    {"/", "/"},
    {"", "/"},
    {"//", "/"},
    {"C:\\x\\y", "C:/x/y"},
    {"c:/x/", "c:/x"},
    {"C:name", "C:name"},
    {"C:x\\.\\y", "C:x/y"},
    {"C:.\\x", "C:./x"},
    {"1:x", "/1:x"},
    {"\\\\server\\share\\x\\y", "\\\\server\\share/x/y"},
    {"//server/share/x", "//server/share/x"},
    {"\\\\server\\share", "\\\\server\\share"},
    {"\\\\server", "/server"},
    {"\\\\?\\C:\\x\\y", "\\\\?\\C:/x/y"},
    {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share/x"},
    {"\\\\.\\pipe\\name", "\\\\.\\pipe/name"},
    {"\\\\.\\COM1", "\\\\.\\COM1"},
    // Keys that end in their prefix keep every character.
    {"C:", "C:"},
    {"\\\\?\\volume", "\\\\?\\volume"},
    {"a/\xFF.html", "/a/\xEF\xBF\xBD.html"},
    {"/caf\xC3", "/caf\xEF\xBF\xBD"},
    {"/caf\xC3\xA9.html", "/caf\xC3\xA9.html"},
};

TEST(AssetPath, KeysFromPaths) {
    for (const auto& c : kCases) {
        EXPECT_EQ(asset_key_from_path(std::string_view(c.path)).text, c.key) << c.path;
    }
}

TEST(AssetPath, OwnedAndBorrowedFormsAgree) {
    for (const auto& c : kCases) {
        // A copy, because the table is const and the call below takes its argument by move; the
        // original is still needed for the comparison.
        std::string owned = c.path;
        EXPECT_EQ(asset_key_from_path(std::move(owned)), asset_key_from_path(std::string_view(c.path))) << c.path;
    }
    EXPECT_EQ(asset_key_from_path("index.html").text, "/index.html");
}

}  // namespace
}  // namespace zavik::config
