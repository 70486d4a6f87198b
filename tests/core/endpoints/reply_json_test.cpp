/*
 * Checks the JSON text that typed results and command events turn into. The into_reply_json
 * functions return either a value or an error, which text_of folds into one string, while
 * serialize_command_event gives JSON directly. Comparing dumped text instead of parsed values
 * makes key order and number spelling part of the check.
 */
#include "core/endpoints/reply_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace zavik;
using namespace zavik::core;

std::string text_of(const ReplyJson& value) { return value ? value->dump() : "error: " + value.error().render(); }

TEST(ReplyJson, TypedResultsHaveTheirJsonTexts) {
    endpoints::window::Monitor monitor{"HDMI-1", {1920, 1080}, {-1920, 0}, 1.5};
    endpoints::window::Monitor unnamed{std::nullopt, {800, 600}, {0, 0}, 1.0};
    // An absent path list is null but an empty one is [], so the two stay apart. NaN and both
    // infinities become null because JSON has no number for them. An unnamed monitor keeps its
    // "name" key with null, and a scale of 1.0 keeps its decimal.
    const struct {
        ReplyJson value;
        std::string json;
    } cases[] = {
        {into_reply_json_dialog_paths(std::nullopt), "null"},
        {into_reply_json_dialog_paths(std::vector<std::filesystem::path>{"/a/b.txt", "/c d/é.txt"}),
         R"(["/a/b.txt","/c d/é.txt"])"},
        {into_reply_json_dialog_paths(std::vector<std::filesystem::path>{}), "[]"},
        {into_reply_json_path("/tmp/x y"), R"("/tmp/x y")"},
        {into_reply_json_physical_size({1280, 800}), R"({"width":1280,"height":800})"},
        {into_reply_json_physical_position({-5, 7}), R"({"x":-5,"y":7})"},
        {into_reply_json_number(1.25), "1.25"},
        {into_reply_json_number(std::numeric_limits<double>::quiet_NaN()), "null"},
        {into_reply_json_number(std::numeric_limits<double>::infinity()), "null"},
        {into_reply_json_number(-std::numeric_limits<double>::infinity()), "null"},
        {into_reply_json_string("Vemra \"AI\""), R"("Vemra \"AI\"")"},
        {into_reply_json_display_text(config::WindowTheme::Dark), R"("dark")"},
        {into_reply_json_display_text(config::WindowTheme::Light), R"("light")"},
        {into_reply_json_monitor_option(std::nullopt), "null"},
        {into_reply_json_monitor_option(monitor),
         R"({"name":"HDMI-1","size":{"width":1920,"height":1080},"position":{"x":-1920,"y":0},"scaleFactor":1.5})"},
        {into_reply_json_monitor_list({}), "[]"},
        {into_reply_json_monitor_list({unnamed}),
         R"([{"name":null,"size":{"width":800,"height":600},"position":{"x":0,"y":0},"scaleFactor":1.0}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(c.value), c.json);
    }
}

TEST(ReplyJson, PathsThatAreNotUtf8Fail) {
    // A hex escape takes in every hex digit that follows it, so the character after \xfe must not
    // be one; the dot ends it here.
    const std::string bad = "/tmp/\xff\xfe.txt";
    EXPECT_EQ(text_of(into_reply_json_path(bad)), "error: path contains invalid UTF-8 characters");
    // One bad path fails the whole list: the valid "/ok" before it is not returned on its own.
    EXPECT_EQ(text_of(into_reply_json_dialog_paths(std::vector<std::filesystem::path>{"/ok", bad})),
              "error: path contains invalid UTF-8 characters");
}

TEST(ReplyJson, CommandEventsKeepTheirKeyOrder) {
    using namespace zavik::core::services;
    // "event" comes before "payload" in each text. A terminated command writes both "code" and
    // "signal", with null for the one it lacks, so exit code 0 stays distinct from having no code.
    const struct {
        CommandEvent event;
        std::string json;
    } cases[] = {
        {CommandStdout{"line\n"}, R"({"event":"Stdout","payload":"line\n"})"},
        {CommandStderr{"oops"}, R"({"event":"Stderr","payload":"oops"})"},
        {CommandError{"invalid utf-8 sequence of 1 bytes from index 0"},
         R"({"event":"Error","payload":"invalid utf-8 sequence of 1 bytes from index 0"})"},
        {CommandTerminated{0, std::nullopt}, R"({"event":"Terminated","payload":{"code":0,"signal":null}})"},
        {CommandTerminated{std::nullopt, 9}, R"({"event":"Terminated","payload":{"code":null,"signal":9}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_command_event(c.event).dump(), c.json);
    }
}

}  // namespace
