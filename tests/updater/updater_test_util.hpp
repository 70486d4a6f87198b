#pragma once
// Fixtures of the updater tests: packages signed with the test signing pair,
// zip archives made in memory, a loopback update server, and an application
// on the headless backend whose updater is set up for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/fs_test_util.hpp"

namespace updatertest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string b64(std::span<const std::uint8_t> data) {
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}
inline std::string b64(std::string_view text) {
    return b64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
inline Bytes unb64(std::string_view text) {
    Bytes out(text.size());
    std::size_t length = 0;
    sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(length);
    return out;
}

// A signing pair: the test fixture's, or a fresh one for "another key".
struct SigningKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

    static SigningKey fixture() {
        if (sodium_init() < 0) ADD_FAILURE() << "sodium";
        std::ifstream file(std::filesystem::path(ZAVIK_FIXTURES) / "update-signing" / "secret.seed");
        std::string line, keyid, seed;
        while (std::getline(file, line)) {
            if (line.starts_with("keyid=")) keyid = line.substr(6);
            if (line.starts_with("seed=")) seed = line.substr(5);
        }
        SigningKey key;
        auto id = unb64(keyid);
        std::copy(id.begin(), id.end(), key.key_id.begin());
        auto s = unb64(seed);
        crypto_sign_seed_keypair(key.pk.data(), key.sk.data(), s.data());
        return key;
    }
    static SigningKey fresh() {
        if (sodium_init() < 0) ADD_FAILURE() << "sodium";
        SigningKey key;
        randombytes_buf(key.key_id.data(), key.key_id.size());
        crypto_sign_keypair(key.pk.data(), key.sk.data());
        return key;
    }

    // The base64 of the two-line public key file.
    std::string public_key_text() const {
        Bytes line = bytes("Ed");
        line.insert(line.end(), key_id.begin(), key_id.end());
        line.insert(line.end(), pk.begin(), pk.end());
        return b64("untrusted comment: minisign public key\n" + b64(line) + "\n");
    }

    // The base64 of a four-line signature file over the payload.
    std::string sign(std::span<const std::uint8_t> payload, bool prehashed = true,
                     std::string trusted_comment = "timestamp:1700000000\tfile:update.msi") const {
        std::array<std::uint8_t, crypto_sign_BYTES> sig{};
        if (prehashed) {
            std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
            crypto_generichash(digest.data(), digest.size(), payload.data(), payload.size(), nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr, payload.data(), payload.size(), sk.data());
        }
        Bytes line = bytes(prehashed ? "ED" : "Ed");
        line.insert(line.end(), key_id.begin(), key_id.end());
        line.insert(line.end(), sig.begin(), sig.end());
        Bytes global(sig.begin(), sig.end());
        global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
        std::array<std::uint8_t, crypto_sign_BYTES> global_sig{};
        crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(), sk.data());
        return b64("untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
                   trusted_comment + "\n" + b64(global_sig) + "\n");
    }
};

// One zip entry: a file with content, a folder (name ending in "/"), or a
// symbolic link to `content`.
struct ZipEntry {
    std::string name;
    std::string content;
    bool symlink = false;
};

inline Bytes make_zip(const std::vector<ZipEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    std::vector<unsigned char> buffer(1 << 20);
    std::size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (e.symlink) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_size(entry, 0);
        } else if (e.name.ends_with('/')) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0755);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(a, entry);
        if (!e.symlink && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

// A script that appends its argument vector, one argument a line, then a
// line "--", to the record file; it exits with `status`.
inline void write_recording_script(const std::filesystem::path& path, const std::filesystem::path& record,
                                   int status = 0) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.native() << "'; done\n"
        << "echo -- >> '" << record.native() << "'\nexit " << status << "\n";
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline std::string script_body(const std::filesystem::path& record, int status = 0) {
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.native() +
           "'; done\necho -- >> '" + record.native() + "'\nexit " + std::to_string(status) + "\n";
}

// The recorded argument vectors, one per run.
inline std::vector<std::vector<std::string>> read_records(const std::filesystem::path& record) {
    std::vector<std::vector<std::string>> runs(1);
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "--") {
            runs.emplace_back();
        } else {
            runs.back().push_back(line);
        }
    }
    runs.pop_back();
    return runs;
}

// Waits (a bounded while) until the record holds `count` runs; a launched
// installer runs on its own.
inline std::vector<std::vector<std::string>> wait_for_records(const std::filesystem::path& record, std::size_t count) {
    for (int i = 0; i < 500; ++i) {
        auto runs = read_records(record);
        if (runs.size() >= count) return runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_records(record);
}

// A loopback HTTP server on 127.0.0.1 with a free port, serving until it goes.
class LoopbackServer {
public:
    LoopbackServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

    // The request paths and headers as they arrived.
    void record(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        paths_.push_back(request.path);
        headers_.push_back(request.headers);
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    std::vector<httplib::Headers> headers() {
        std::lock_guard lock(mutex_);
        return headers_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<httplib::Headers> headers_;
};

// Writes all of `bytes`; false once the peer has gone.
inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A raw loopback endpoint for answers no well-behaved server gives: each
// connection's request head is read and handed, with its path, to the
// handler on a thread of its own, which writes what it likes and returns;
// the connection is then closed. Handlers must end on their own in bounded
// time (a write fails once the client has gone); the endpoint waits for
// them when it goes, so it must go before what they use.
class RawEndpoint {
public:
    using Handler = std::function<void(int fd, const std::string& path)>;

    explicit RawEndpoint(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1024) != 0) {
            ADD_FAILURE() << "raw endpoint: bind failed";
        }
        socklen_t length = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~RawEndpoint() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& connection : connections) connection.join();
    }
    RawEndpoint(const RawEndpoint&) = delete;
    RawEndpoint& operator=(const RawEndpoint&) = delete;

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
    // The request paths, in the order their heads arrived.
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    void accept_all() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // "GET /path HTTP/1.1"
        const auto first = head.find(' ');
        const auto second = head.find(' ', first == std::string::npos ? 0 : first + 1);
        if (first != std::string::npos && second != std::string::npos) {
            const std::string path = head.substr(first + 1, second - first - 1);
            {
                std::lock_guard lock(mutex_);
                paths_.push_back(path);
            }
            handler_(fd, path);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> paths_;
};

// Nothing listens on port 1 of the loopback address.
inline std::string unreachable_url(std::string_view path) { return "http://127.0.0.1:1" + std::string(path); }

}  // namespace updatertest
