// The asset scheme on the GTK backend: a page on the app scheme fetches files
// of a granted temporary folder through asset://localhost/, whole and by
// ranges, points an <audio> element at a WAV file there, and reports what it
// saw through IPC. Prints one "CHECK name ok|FAIL detail" line per check.
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "gui_check.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "core/protocols/asset_protocol.hpp"
#include "core/scope/fs_scope.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/window_creation.hpp"

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
namespace stdfs = std::filesystem;
using zavik::base::Json;

namespace {

// The page recomputes the same bytes to compare what it received.
std::string pattern_bytes(std::size_t n) {
    // The buffer is sized first and each byte is then set by its index, so n of zero gives an
    // empty string. The bytes depend on nothing but the index, which lets any slice be predicted
    // without keeping a copy of the file.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // The i * 7 part repeats every 26 bytes; the i / 251 part shifts it by one letter every
        // 251 bytes, so a slice from a wrong offset is less likely to look right. Index 1 gives
        // 'h', and index 251 gives (1757 + 1) % 26 = 16, which is 'q'. The script's pattern() must
        // stay the same formula.
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return s;
}

// One second of 8 kHz mono 16-bit silence.
std::string wav_file() {
    constexpr std::uint32_t rate = 8000;
    // Two bytes per sample at 8000 samples makes 16000 bytes, which is the one second of duration
    // that the page's audio report is compared with.
    constexpr std::uint32_t data_bytes = rate * 2;
    std::string out;
    // RIFF numbers are little-endian, so the low byte goes out first whatever the host's byte
    // order: 16000 is 0x3E80 and is written as 80 3E 00 00.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the fmt chunk, 8 of
    // the data chunk's header, then the samples. Here that is 16036, for a file of 16044 bytes.
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(rate);
    // Bytes per second, then bytes per sample frame, then bits per sample. The three must agree
    // with the rate and the mono 16-bit format above, or a reader works out a wrong duration.
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data_bytes);
    out.append(data_bytes, '\0');
    return out;
}

void write_file(const stdfs::path& path, const std::string& content) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // can be served at once. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
}

// Well above the 2000 characters up to which the page's get() reports a text, so the whole file
// comes back as a size and a wholeOk flag, while the short range answers come back with their
// text.
constexpr std::size_t kDataSize = 100000;

// Reads the global ASSET, which main puts ahead of it in the same script element. The steps run
// one after another and gather into one object, posted once at the end. A failing fetch becomes an
// error field, so the later steps still run, and the audio step settles within 10 seconds through
// its timeout.
constexpr std::string_view kPageScript = R"js(
const pattern = (first, count) => {
  let s = '';
  for (let i = first; i < first + count; ++i) s += String.fromCharCode(97 + (i * 7 + Math.floor(i / 251)) % 26);
  return s;
};
const headersOf = (r) => ({ range: r.headers.get('content-range'), length: r.headers.get('content-length'),
                            type: r.headers.get('content-type'), origin: r.headers.get('access-control-allow-origin') });
async function get(url, range) {
  try {
    const r = await fetch(url, range === undefined ? {} : { headers: { Range: range } });
    const text = await r.text();
    return Object.assign({ status: r.status, size: text.length, text: text.length <= 2000 ? text : '' }, headersOf(r));
  } catch (e) { return { error: String(e) }; }
}
(async () => {
  const out = {};
  out.whole = await get(ASSET.data);
  out.wholeOk = out.whole.size === ASSET.size;
  if (out.wholeOk) {
    const r = await fetch(ASSET.data);
    out.wholeOk = (await r.text()) === pattern(0, ASSET.size);
  }
  out.single = await get(ASSET.data, 'bytes=100-199');
  out.singleOk = out.single.text === pattern(100, 100);
  out.tail = await get(ASSET.data, 'bytes=-10');
  out.tailOk = out.tail.text === pattern(ASSET.size - 10, 10);
  out.multi = await get(ASSET.data, 'bytes=0-9,20-29');
  out.unsatisfiable = await get(ASSET.data, 'bytes=' + ASSET.size + '-');
  out.dotdot = await get(ASSET.dotdot);
  out.ungranted = await get(ASSET.ungranted);
  // A request body reaches the handler whole; one past the bound is refused.
  const post = async (size) => {
    try {
      const r = await fetch('zavik://localhost/echo', { method: 'POST', body: new Uint8Array(size) });
      return { status: r.status, text: await r.text() };
    } catch (e) { return { error: String(e) }; }
  };
  out.postSmall = await post(100000);
  out.postLarge = await post(16 * 1024 * 1024 + 1);
  out.media = await new Promise((resolve) => {
    const audio = document.createElement('audio');
    audio.preload = 'metadata';
    audio.addEventListener('loadedmetadata', () => resolve({ duration: audio.duration }));
    audio.addEventListener('error', () => resolve({ error: audio.error ? audio.error.code + ' ' + audio.error.message : '?' }));
    setTimeout(() => resolve({ error: 'timeout' }), 10000);
    audio.src = ASSET.media;
    document.body.appendChild(audio);
  });
  window.ipc.postMessage(JSON.stringify(out));
})();
)js";

std::string asset_url(const std::string& path) {
    // The same string goes to the page as the address to fetch and into the keys by which
    // check_results looks up an answer. A lookup therefore succeeds just when the handler sees the
    // URI in this spelling.
    return std::string(zavik::core::kAssetPrefix) + zavik::base::percent_encode_component(path);
}

rt::WindowRequest base_request() {
    zavik::config::WindowConfig config;
    config.title = "Zavik Asset Test";
    config.width = 640;
    config.height = 480;
    auto request = rt::window_request_from_config(config, rt::webview_attributes_from_config(config), "main");
    request->url = "zavik://localhost/index.html";
    return std::move(*request);
}

void close_window(const rt::CreatedWindow& window) {
    (void)rt::deliver_loop_message(
        window.dispatcher.context(),
        rt::LoopMessage(rt::LoopMessage::ForWindow{
            window.dispatcher.window_id(),
            rt::WindowMessage{rt::WindowMessage::RunWithWebview{[](std::shared_ptr<tk::Webview> webview) {
                auto& host = dynamic_cast<tk::gtk::GtkToolkitWindow&>(webview->window());
                // Asks for the close as a click on the window's close button would, inside a task
                // that the loop runs with the webview at hand, so the widget is touched from the
                // loop's side.
                gtk_window_close(host.widget());
            }}}}));
}

// The page cannot read answers without "Access-Control-Allow-Origin" (403,
// 416) across origins, so the statuses the handler gave are noted here too.
struct Seen {
    // Guards both maps: the asset handler writes them for each request and check_results reads
    // them.
    std::mutex mutex;
    // The key is the URI, a space and the Range header, or "-" when there was none, as in "<data
    // url> bytes=100-199". A repeated request overwrites its earlier entry, and a status of 0
    // means the handler returned an error instead of an answer.
    std::map<std::string, std::uint16_t> status_by_uri;
    // "content-range" of each answer, by the same key.
    std::map<std::string, std::string> range_by_uri;
};

const Json& field(const Json& j, const char* name) {
    // Returned by reference, so it must outlive the call. A missing name, or a parent that is no
    // object, gives this null value. Calls can therefore be nested on a broken report, and the
    // comparisons turn false and fail their checks instead of throwing.
    static const Json none;
    return j.is_object() && j.contains(name) ? j[name] : none;
}

void check_results(const Json& r, const std::string& data_url, const std::string& dotdot_url,
                   const std::string& ungranted_url, const std::string& media_url, Seen& seen) {
    // Header values reach the page as strings, so the length is compared as "100000" and not as a
    // number.
    const std::string size = std::to_string(kDataSize);
    const auto& whole = field(r, "whole");
    check("whole-file-200-full-length",
          field(whole, "status") == 200 && field(whole, "length") == size && field(r, "wholeOk") == true,
          whole.dump());
    // The page posts 100000 bytes and the "zavik" handler answers with the length it received, so
    // the text shows that nothing was cut off.
    const auto& small = field(r, "postSmall");
    check("post-body-reaches-the-handler", field(small, "status") == 200 && field(small, "text") == "100000",
          small.dump());
    // The page sends 16 * 1024 * 1024 + 1 = 16777217 bytes, one more than the limit named in the
    // expected text.
    const auto& large = field(r, "postLarge");
    check("post-body-past-the-bound-413",
          field(large, "status") == 413 &&
              field(large, "text") == "the request body exceeds the limit of 16777216 bytes",
          large.dump());
    // Both ends of a byte range are included, so 100-199 is 100 bytes, and singleOk compares them
    // with the pattern starting at index 100.
    const auto& single = field(r, "single");
    check("single-range-206",
          field(single, "status") == 206 && field(single, "length") == "100" && field(r, "singleOk") == true,
          single.dump());
    // "bytes=-10" asks for the last ten bytes, which for this file are 99990 to 99999.
    const auto& tail = field(r, "tail");
    check("suffix-range-206", field(tail, "status") == 206 && field(r, "tailOk") == true, tail.dump());
    // A cross-origin page cannot read Content-Range (it is not exposed), so
    // the header is checked as the handler gave it to the webview.
    {
        std::lock_guard lock(seen.mutex);
        check("single-range-content-range",
              seen.range_by_uri[data_url + " bytes=100-199"] == "bytes 100-199/" + size &&
                  seen.range_by_uri[data_url + " bytes=-10"] == fmt::format("bytes {}-{}/{}", kDataSize - 10,
                                                                            kDataSize - 1, size),
              seen.range_by_uri[data_url + " bytes=100-199"]);
    }

    const auto& multi = field(r, "multi");
    // The type is checked before get, which would throw on a null when the header could not be
    // read. An empty type then fails the prefix test below.
    std::string type = field(multi, "type").is_string() ? field(multi, "type").get<std::string>() : "";
    constexpr std::string_view prefix = "multipart/byteranges; boundary=";
    bool multi_ok = false;
    if (field(multi, "status") == 206 && type.starts_with(prefix)) {
        // The server picks the boundary, so it is taken from the header and the whole expected
        // body is rebuilt around it for an exact comparison.
        std::string boundary = type.substr(prefix.size());
        std::string content = pattern_bytes(kDataSize);
        std::string expected;
        std::string file_type = field(whole, "type").is_string() ? field(whole, "type").get<std::string>() : "?";
        // Inclusive pairs, the same as in the page's "bytes=0-9,20-29". Each part is a delimiter,
        // the type that the whole file was served with, its own content-range and last - first + 1
        // = 10 bytes of the pattern.
        for (auto [first, last] : {std::pair{0, 9}, std::pair{20, 29}}) {
            expected += fmt::format("\r\n--{}\r\ncontent-type: {}\r\ncontent-range: bytes {}-{}/{}\r\n\r\n",
                                    boundary, file_type, first, last, kDataSize) +
                        content.substr(first, last - first + 1);
        }
        expected += "\r\n--" + boundary + "--\r\n";
        multi_ok = field(multi, "text") == expected;
    }
    {
        std::lock_guard lock(seen.mutex);
        // The multipart answer carries the window origin, so the page reads it.
        check("multipart-ranges-206", multi_ok && seen.status_by_uri[data_url + " bytes=0-9,20-29"] == 206,
              multi.dump());
        const auto& unsat = field(r, "unsatisfiable");
        check("unsatisfiable-range-416",
              (field(unsat, "status") == 416 || field(unsat, "error").is_string()) &&
                  seen.status_by_uri[data_url + " bytes=" + size + "-"] == 416 &&
                  seen.range_by_uri[data_url + " bytes=" + size + "-"] == "bytes */" + size,
              unsat.dump());
        // Both addresses lead to the same file outside the grant, one of them by way of the
        // granted folder and "..". Neither fetch sends a range, hence the " -" at the end of the
        // lookup key.
        for (auto [name, key, uri] : {std::tuple{"dotdot-403", "dotdot", dotdot_url},
                                      std::tuple{"ungranted-403", "ungranted", ungranted_url}}) {
            const auto& got = field(r, key);
            // Never the file's bytes, whatever the page can read of the refusal.
            check(name,
                  (field(got, "status") == 403 && field(got, "size") == 0) ||
                      (field(got, "error").is_string() && seen.status_by_uri[uri + " -"] == 403),
                  got.dump() + fmt::format(" handler={}", seen.status_by_uri[uri + " -"]));
        }
    }
    // The element's own range request is served whatever the decoder does.
    {
        std::lock_guard lock(seen.mutex);
        bool served = false;
        for (const auto& [key, status] : seen.status_by_uri) {
            // The lookup may insert into range_by_uri, but the loop walks status_by_uri, so its
            // iterators stay valid. An answer counts when its range starts at byte 0, whatever end
            // the player asked for.
            served = served || (key.starts_with(media_url + " bytes=") && status == 206 &&
                                seen.range_by_uri[key].starts_with("bytes 0-"));
        }
        check("audio-range-request-served", served);
    }
    // WebKitGTK plays media through GStreamer, which has no source element
    // for custom schemes ("No URI handler implemented for \"asset\""), so
    // the element ends with a format error after its first range request;
    // the same bytes play from a blob URL. Reported, not asserted.
    const auto& media = field(r, "media");
    // The file lasts exactly one second; 0.05 allows for rounding in the decoder. The result goes
    // out as an INFO line and leaves the failure count alone.
    bool loaded = field(media, "duration").is_number() && std::abs(field(media, "duration").get<double>() - 1.0) < 0.05;
    std::printf("INFO audio-loads-metadata %s %s\n", loaded ? "yes" : "no", media.dump().c_str());
}

}  // namespace

int main() {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char folder_template[] = "/tmp/zavik-asset-gui-XXXXXX";
    if (!::mkdtemp(folder_template)) {
        std::perror("mkdtemp");
        return 2;
    }
    const stdfs::path root = folder_template;
    const stdfs::path media = root / "media";
    stdfs::create_directories(media);
    // A sibling of the granted folder: it exists and can be read by the process, so a refusal
    // comes from the scope and not from a missing file.
    stdfs::create_directories(root / "private");
    write_file(media / "data.bin", pattern_bytes(kDataSize));
    write_file(media / "tone.wav", wav_file());
    write_file(root / "private" / "secret.txt", "secret");

    zavik::core::FsAccessScope scope;
    // Grants media alone and not root, which leaves root/private outside. Failures of the setup
    // return 2, while failed checks end with 1.
    if (!zavik::core::grant_directory(scope, media, true)) {
        std::fprintf(stderr, "grant failed\n");
        return 2;
    }
    const std::string data_url = asset_url((media / "data.bin").string());
    // Joining paths does not normalise them, so the ".." stays in the URL and the handler has to
    // deal with it.
    const std::string dotdot_url = asset_url((media / ".." / "private" / "secret.txt").string());
    const std::string ungranted_url = asset_url((root / "private" / "secret.txt").string());
    const std::string media_url = asset_url((media / "tone.wav").string());
    Json asset = {{"data", data_url},
                  {"size", kDataSize},
                  {"dotdot", dotdot_url},
                  {"ungranted", ungranted_url},
                  {"media", media_url}};
    // ASSET must be declared before the page script runs. The dumped JSON serves directly as a
    // JavaScript literal.
    std::string page = "<!doctype html><html><head><title>asset</title></head><body><script>const ASSET = " +
                       asset.dump() + ";" + std::string(kPageScript) + "</script></body></html>";

    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui test: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));
    auto request = base_request();
    rt::add_scheme_handler(request, "zavik",
                           [page](const rt::SchemeRequest& r) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
                               // Any POST is answered as an echo and any other request gets the
                               // page, whatever its path. The lambda holds its own copy of the
                               // page text.
                               if (r.method == "POST") {
                                   // The body's length, as the handler got it.
                                   const auto size = std::to_string(r.body.size());
                                   auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/plain");
                                   return *rt::response_builder_body(std::move(builder), {size.begin(), size.end()});
                               }
                               auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
                               return *rt::response_builder_body(std::move(builder), {page.begin(), page.end()});
                           });
    // Captured by reference in the asset handler. It stays valid while the loop runs because main
    // does not return until then, and std::exit does not destroy main's locals.
    Seen seen;
    rt::add_scheme_handler(
        request, "asset",
        [&seen, handler = zavik::core::asset_scheme_handler(scope, "zavik://localhost")](
            const rt::SchemeRequest& r) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
            // The handler runs before the lock is taken, so the mutex is held just for the
            // bookkeeping and not while a file is read.
            auto answer = handler(r);
            std::lock_guard lock(seen.mutex);
            const std::string key = r.uri + " " + std::string(r.header("range").value_or("-"));
            seen.status_by_uri[key] = answer ? answer->status : 0;
            // The conditional yields a copy of the headers, or an empty map for an error, and the
            // loop keeps that temporary alive until it ends.
            for (const auto& [k, v] : answer ? answer->headers : rt::HeaderMap{}) {
                if (k == "content-range") seen.range_by_uri[key] = v;
            }
            return answer;
        });
    bool reported = false;
    request.ipc_handler = [&](const rt::CreatedWindow& window, std::string text) {
        // The first message decides the result. A second one would repeat the checks and try to
        // close the window again.
        if (reported) {
            return;
        }
        reported = true;
        std::printf("PAGE %s\n", text.c_str());
        // Parsing with exceptions off turns bad text into a value that is no object, so the fields
        // read as null and the checks fail one by one.
        check_results(Json::parse(text, nullptr, false), data_url, dotdot_url, ungranted_url, media_url, seen);
        close_window(window);
    };
    auto created = rt::create_window_on_loop_thread(runtime, std::move(request));
    check("window-created", created.has_value());
    if (!created) {
        return 1;
    }
    // A page that never reports fails the test instead of hanging it.
    g_timeout_add_seconds(60, [](gpointer) -> gboolean {
        // The 60 seconds leave room for the page's own 10 second limit on the audio step.
        check("page-reported", false, "no report within 60 s");
        std::exit(1);
    }, nullptr);
    rt::run_event_loop(std::move(runtime), {}, [&](int status) {
        std::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not change the result.
        stdfs::remove_all(root, ignored);
        check("page-reported", reported);
        // The loop's own status passes through when nothing failed; otherwise the exit status is
        // 1.
        std::exit(g_failures == 0 ? status : 1);
    });
    return 1;
}
