// The self-updater driven by a real page on GTK/WebKitGTK: the page raises
// "zavik://update", hears the announcement from a loopback update server,
// asks for the installation and follows the status and progress events,
// until the Windows installer stand-in under SYSTEMROOT records the argument
// vector it was started with. One "CHECK name ok|FAIL detail" line per check.
#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "gui_check.hpp"
#include "base/json.hpp"
#include "config/generated_context.hpp"
#include "config/platform.hpp"
#include "core/application/app.hpp"
#include "core/startup/startup.hpp"
#include "core/protocols/app_scheme.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "updater/updater_options.hpp"
#include "updater/updater_start.hpp"

namespace {

using zavik::base::Json;
namespace core = zavik::core;
namespace fs = std::filesystem;

constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>updater</title></head><body>
<script>
const send = (cmd, message) => window.__ZAVIK_INVOKE__('zavik', { __zavikModule: 'Event', message: { cmd, ...message } });
const listen = (event, handler) => send('listen', { event, windowLabel: null, handler: window.__ZAVIK__.transformCallback(handler) });
const emit = (event) => send('emit', { event, windowLabel: null, payload: null });
const report = (name, value) => window.__ZAVIK_INVOKE__('report', { name, value });
(async () => {
  try {
    await listen('zavik://update-available', (e) => { report('event', e); emit('zavik://update-install'); });
    await listen('zavik://update-status', (e) => report('event', e));
    await listen('zavik://update-download-progress', (e) => report('event', e));
    await emit('zavik://update');
  } catch (e) {
    report('page-error', String(e));
  }
})();
</script></body></html>)html";

// Every path yields kPage, so the lookup succeeds whichever document name the scheme handler asks
// for. The span points at static storage and stays valid after the asset object is gone. Both hash
// lists are empty.
class TestAssets final : public core::AppAssets {
public:
    std::optional<std::span<const std::uint8_t>> get(const zavik::config::AssetPath&) const override {
        return std::span(reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size());
    }
    std::span<const std::string> script_hashes(const zavik::config::AssetPath&) const override { return {}; }
    std::span<const std::string> style_hashes(const zavik::config::AssetPath&) const override { return {}; }
};

// sodium_base64_encoded_len counts the terminating NUL, which sodium_bin2base64 writes into the
// string as well; pop_back takes it off again. Three input bytes need a length of 5 and leave 4
// characters.
std::string b64(const void* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}
// Four base64 characters give at most three bytes, so a buffer as long as the text is large
// enough; the length that sodium reports then trims it.
std::vector<unsigned char> unb64(const std::string& text) {
    std::vector<unsigned char> out(text.size());
    std::size_t length = 0;
    sodium_base642bin(out.data(), out.size(), text.c_str(), text.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(length);
    return out;
}

// A prehashed signature of the test signing pair, as the signing tool writes it.
std::string sign(const std::string& payload) {
    // The seed file holds name=value lines. The offsets 6 and 5 are the lengths of "keyid=" and
    // "seed=", and both values are base64 text that unb64 turns into bytes further down.
    std::ifstream file(std::string(ZAVIK_FIXTURES) + "/update-signing/secret.seed");
    std::string line, keyid, seed;
    while (std::getline(file, line)) {
        if (line.starts_with("keyid=")) keyid = line.substr(6);
        if (line.starts_with("seed=")) seed = line.substr(5);
    }
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), unb64(seed).data());
    // Prehashed means that the signature covers the 64-byte BLAKE2b digest of the payload and not
    // the payload itself. The "ED" put in front of the key id below marks this form in the
    // minisign format.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), nullptr, 0);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    // The signature line is the two-byte algorithm mark, the key id and the 64 signature bytes, in
    // this order. With minisign's 8-byte key id that makes 2 + 8 + 64 = 74 bytes before base64.
    std::vector<unsigned char> sig_line{'E', 'D'};
    auto id = unb64(keyid);
    sig_line.insert(sig_line.end(), id.begin(), id.end());
    sig_line.insert(sig_line.end(), sig.begin(), sig.end());
    const std::string comment = "timestamp:1700000000\tfile:update.msi";
    // The second signature covers the 64 raw signature bytes followed by the trusted comment,
    // without the "ED" mark and the key id. It ties the comment to this signature, so the comment
    // written into the text below must be the same string byte for byte.
    std::vector<unsigned char> global(sig.begin(), sig.end());
    global.insert(global.end(), comment.begin(), comment.end());
    std::array<unsigned char, crypto_sign_BYTES> global_sig{};
    crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(), sk.data());
    std::string file_text = "untrusted comment: signature from minisign secret key\n" +
                            b64(sig_line.data(), sig_line.size()) + "\ntrusted comment: " + comment + "\n" +
                            b64(global_sig.data(), global_sig.size()) + "\n";
    // The whole four-line text is encoded once more, so that the manifest can carry it as one JSON
    // string without line breaks.
    return b64(file_text.data(), file_text.size());
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Written by the invoke handler and read by finish, each holding its own shared pointer; the mutex
// guards both fields. The events stay in the order of their arrival, which the event-order check
// depends on.
struct Run {
    std::mutex mutex;
    std::vector<Json> events;
    std::optional<std::string> page_error;
};

}  // namespace

int main() {
    // Status 2 tells that the setup failed before a check could run; finish ends the process with
    // 0 or 1 according to the checks.
    if (sodium_init() < 0) return 2;
    auto loop = zavik::platform::toolkit::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui_updater_test: %s\n", loop.error().c_str());
        return 2;
    }
    auto run = std::make_shared<Run>();

    // The machine: a temporary folder and SYSTEMROOT with a recording msiexec.exe.
    std::string pattern = (fs::temp_directory_path() / "zavik-gui-updater-XXXXXX").native();
    // mkdtemp replaces the X characters in place, so it needs the mutable string and not a path or
    // a literal. The folder it creates is new for each run, so no record of an earlier run can be
    // read by mistake.
    const fs::path machine = ::mkdtemp(pattern.data());
    const fs::path record = machine / "msiexec.record";
    fs::create_directories(machine / "Windows" / "System32");
    fs::create_directories(machine / "temp");
    {
        // The inner scope closes the stream, so the script is completely written before it is made
        // executable and can be started.
        std::ofstream script(machine / "Windows" / "System32" / "msiexec.exe");
        // The quoted "$@" and one printf per argument keep an argument with spaces on a single
        // line of the record, and %s leaves its backslashes alone. The number of lines is
        // therefore the number of arguments.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.native() << "'; done\n";
    }
    fs::permissions(machine / "Windows" / "System32" / "msiexec.exe", fs::perms::owner_all);

    // The length 8 is given explicitly for the leading bytes. The package is 8 + 200000 = 200008
    // bytes long, the figure that the progress checks in finish compare with; change them
    // together.
    const std::string package = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(200000, 'm');
    httplib::Server server;
    // Binding comes first because the port the system picks is part of the update address and of
    // the package address inside the manifest. The server thread later listens on this same
    // socket.
    const int port = server.bind_to_any_port("127.0.0.1");
    const std::string base_url = fmt::format("http://127.0.0.1:{}", port);
    // The newline and the quotes in the notes have to survive the manifest, the event and the
    // report back from the page. The signature is made over the very string that /package.msi
    // serves.
    const std::string manifest =
        Json{{"version", "36.71.0"},
             {"notes", "Line one\n\"quoted\""},
             {"pub_date", "2024-03-05T08:07:06Z"},
             {"platforms", {{"windows-x86_64", {{"url", base_url + "/package.msi"}, {"signature", sign(package)}}}}}}
            .dump();
    // The path must equal what the placeholders of updateUrls below expand to: windows, x86_64 and
    // the program's version 36.70.7. It has to follow that version, and the manifest has to offer
    // a higher one, here 36.71.0.
    server.Get("/update/windows/x86_64/36.70.7", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(manifest, "application/json");
    });
    server.Get("/package.msi", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(package, "application/octet-stream");
    });
    // listen_after_bind blocks, so it gets its own thread. That thread is detached because finish
    // ends the process without joining anything.
    std::thread server_thread([&] { server.listen_after_bind(); });
    server_thread.detach();

    auto context = zavik::config::generated_context();
    context.settings.frontEnd.appUrl = zavik::config::AppUrl{};
    // Exactly one window is left, because every page that loads reports its own events and the
    // event-order check counts on a single reporter.
    context.settings.windowConfigs.resize(1);
    context.settings.windowConfigs[0].label = "main";
    context.settings.windowConfigs[0].title = "updater-main";
    auto& self = context.settings.selfUpdate;
    self.enabled = true;
    self.promptDialog = false;
    // The double braces are meant literally: this is plain string concatenation and not a fmt
    // format, so the placeholders reach the updater unexpanded.
    self.updateUrls = {*zavik::base::Url::parse(base_url + "/update/{{target}}/{{arch}}/{{current_version}}")};
    // msiexec reads its own quoting: the property arrives as written.
    self.installerArgs = {R"(INSTALLDIR="C:\Program Files\Vemra")"};

    auto builder = core::new_application_builder();
    // The scheme handler gets a copy of the settings, so every change to context.settings has to
    // be made above this point; a later one would not reach it.
    core::AppSchemeHandler app_scheme{"zavik://localhost", std::make_shared<zavik::config::AppSettings>(context.settings),
                                      std::make_shared<TestAssets>(), {}};
    builder.uri_scheme_protocols["zavik"] = std::make_shared<core::UriSchemeProtocol>(
        [app_scheme](const core::ApplicationHandle&, const zavik::runtime::SchemeRequest& request)
            -> std::expected<zavik::runtime::SchemeResponse, zavik::base::BoxedError> {
            auto response = core::serve_app_asset(app_scheme, request);
            if (!response) return std::unexpected(zavik::base::BoxedError(response.error().message()));
            return std::move(*response);
        });
    // Sorts the page's reports by name; a call with another name is answered and otherwise
    // ignored. The null reply goes out after the lock is released and settles the promise on the
    // page.
    builder.invoke_handler = [run](core::IpcCall call) {
        const std::string name = call.arguments.value("name", "");
        const Json value = call.arguments.contains("value") ? call.arguments["value"] : Json();
        {
            std::lock_guard lock(run->mutex);
            if (name == "event") run->events.push_back(value);
            if (name == "page-error") run->page_error = value.dump();
        }
        core::reply_with_result(std::move(call.reply), Json());
    };

    // Runs in the place of the process exit, after the updater has started the installer. It
    // judges everything collected so far, deletes the machine folder and ends the process itself,
    // so it never returns to the updater.
    auto finish = [run, record, machine] {
        // The page's last reports are still on their way through the bridge.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::lock_guard lock(run->mutex);
        check("no-page-error", !run->page_error, run->page_error.value_or(""));
        // Consecutive progress events are folded into one entry, since the number of chunks can
        // differ from run to run. PENDING, three progress events and DOWNLOADED become "PENDING",
        // "progress", "DOWNLOADED".
        std::vector<std::string> order;
        for (const auto& e : run->events) {
            const std::string event = e.value("event", "");
            if (event == "zavik://update-status") {
                order.push_back(e["payload"]["status"].get<std::string>());
            } else if (event == "zavik://update-download-progress") {
                if (order.empty() || order.back() != "progress") order.push_back("progress");
            } else {
                order.push_back(event);
            }
        }
        check("event-order",
              order == std::vector<std::string>{"zavik://update-available", "PENDING", "progress", "DOWNLOADED"},
              fmt::format("{}", fmt::join(order, ",")));
        if (!run->events.empty()) {
            check("available-payload",
                  run->events.front()["payload"] ==
                      Json::parse(R"({"version":"36.71.0","date":"2024-03-05 8:07:06.0 +00:00:00","body":"Line one\n\"quoted\""})") &&
                      run->events.front()["windowLabel"].is_null(),
                  run->events.front().dump());
        }
        // chunkLength is the size of one piece and not a running total, so the pieces must add up
        // to the package, while each event names the full length as contentLength.
        std::uint64_t progressed = 0;
        bool lengths = true;
        for (const auto& e : run->events) {
            if (e.value("event", "") != "zavik://update-download-progress") continue;
            progressed += e["payload"]["chunkLength"].get<std::uint64_t>();
            lengths = lengths && e["payload"]["contentLength"] == 200008;
        }
        check("progress-covers-the-package", progressed == 200008 && lengths, std::to_string(progressed));

        // msiexec was started with the command line split as Windows would.
        std::vector<std::string> argv;
        for (int i = 0; i < 200 && argv.size() < 7; ++i) {
            argv = read_lines(record);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // "LAUNCHAPPARGS=" has 14 characters, so a longer string already holds an argument and
        // gets a space first. The arguments a and b give "LAUNCHAPPARGS=a b".
        std::string launch_prop = "LAUNCHAPPARGS=";
        for (const auto& arg : zavik::config::launch_args().args) launch_prop += (launch_prop.size() > 14 ? " " : "") + arg;
        // The quotes configured around the INSTALLDIR value are gone in argv[4], while its space
        // has not split the argument. Only the end of argv[1] is compared, because the folder in
        // front of it differs from run to run.
        check("installer-argv",
              argv.size() == 7 && argv[0] == "/i" && argv[1].ends_with("/.tmp.msi") && argv[2] == "/passive" &&
                  argv[3] == "/promptrestart" && argv[4] == R"(INSTALLDIR=C:\Program Files\Vemra)" &&
                  argv[5] == "AUTOLAUNCHAPP=True" && argv[6] == launch_prop,
              fmt::format("{}", fmt::join(argv, " | ")));
        // std::_Exit does not flush stdio, so the check lines would be lost on a buffered stdout
        // without this.
        std::fflush(stdout);
        std::error_code ec;
        fs::remove_all(machine, ec);
        std::_Exit(g_failures == 0 ? 0 : 1);
    };

    // Replaces the parts of the Windows install host that touch the machine: the temporary folder,
    // the system root with msiexec.exe, and the process exit. The last one is what leads to
    // finish.
    builder.setup = [machine, finish](const core::ApplicationHandle& app) -> std::expected<void, std::string> {
        auto options = zavik::updater::windows_updater_options();
        options.install_host.temp_dir = machine / "temp";
        options.install_host.system_root = [root = (machine / "Windows").native()] { return std::optional<std::string>(root); };
        options.install_host.exit_process = [finish](int status) {
            // The status is checked first because finish does not come back.
            check("exit-status", status == 0, std::to_string(status));
            finish();
        };
        app.manager()->state()->manage(std::move(options));
        return {};
    };
    builder.start_updater = zavik::updater::start_updater;

    // A watchdog: if a step of the chain stalls, exit_process is not called and finish does not
    // run, so the process ends here after 60 seconds with a failed check.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        check("finished-in-time", false);
        std::_Exit(1);
    }).detach();

    core::run_startup(std::move(builder), std::move(context), std::move(*loop));
    // A good run ends inside finish. Coming back from run_startup means that the checks never got
    // to their end, so it counts as a failure.
    return 1;
}
