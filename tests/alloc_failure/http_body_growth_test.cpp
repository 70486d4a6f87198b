// An HTTP answer whose held body grows in steps and waits for room, with
// the n-th allocation of its whole way failing in turn (on the sending
// thread, the transfer thread inside libcurl's callbacks, the budget's
// callbacks, the answer's hand-off): it is answered once every time, and
// the books, the slots and the descriptors come back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "core/services/http_client.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::services;

template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 4000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

std::size_t descriptor_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Answers every connection with one fixed answer, in pieces, and closes
// it. It allocates nothing while it serves, so the allocation that fails
// is always the client's.
class FixedServer {
public:
    explicit FixedServer(std::string answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("fixed server: bind failed");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FixedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

private:
    void serve() {
        char buffer[4096];
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // The request's head ends with an empty line.
            unsigned tail = 0;
            bool head = false;
            while (!head) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n && !head; ++i) {
                    tail = (tail << 8) | static_cast<unsigned char>(buffer[i]);
                    head = tail == 0x0d0a0d0au;
                }
            }
            for (std::size_t sent = 0; head && sent < answer_.size();) {
                const std::size_t piece = std::min<std::size_t>(16 << 10, answer_.size() - sent);
                const ssize_t n = ::send(fd, answer_.data() + sent, piece, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
    }

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(AllocationFailure, AGrowingHttpBodyIsAnsweredOnceWhateverAllocationFails) {
    constexpr std::size_t kBody = 320 << 10;
    FixedServer server(fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}", kBody,
                                   std::string(kBody, 'b')));
    auto built = http_client_build({});
    ASSERT_TRUE(built);
    std::optional<HttpClient> web = std::move(*built);
    HttpClientRequest model;
    model.url = *base::Url::parse(server.url("/body"));
    // Backstops only: every end below comes before them.
    model.timeout = std::chrono::seconds(60);
    // Once with nothing failing, so that everything made once (the transfer
    // thread, libcurl's state) is made before the counting.
    ASSERT_TRUE(web->send(model));
    const std::size_t descriptors = descriptor_count();

    auto& budget = base::client_budget();
    const std::uint64_t capacity = budget.capacity();
    constexpr std::uint64_t kRoom = 1 << 20;
    budget.set_capacity(budget.reserved() + kRoom);
    const std::uint64_t before = budget.reserved();

    std::vector<std::shared_ptr<std::atomic<int>>> answers;
    int waited = 0;
    for (long n = 1;; ++n) {
        // Others hold all but what the body's first steps take: a later
        // growth waits, and is granted when they let go.
        auto others = budget.try_reserve(kRoom - (96 << 10));
        ASSERT_TRUE(others);
        HttpClientRequest request = model;
        request.room_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto answered = std::make_shared<std::atomic<int>>(0);
        answers.push_back(answered);
        const std::size_t refused = alloc_failure::refused();
        {
            alloc_failure::FailAllocationNumber guard(n);
            web->send_async(std::move(request), [answered](std::expected<HttpResponse, HttpClientError>) { ++*answered; });
            ASSERT_TRUE(eventually([&] { return *answered > 0 || budget.queued() > 0; })) << "allocation " << n;
            if (*answered == 0) {
                ++waited;
                others.reset();
            }
            EXPECT_TRUE(eventually([&] { return *answered > 0; })) << "allocation " << n;
        }
        others.reset();
        EXPECT_TRUE(eventually([&] { return budget.reserved() == before; }))
            << "allocation " << n << ": " << budget.reserved() - before << " bytes left";
        EXPECT_TRUE(eventually([] {
            const auto counts = http_transfer_counts();
            return counts.running == 0 && counts.queued == 0;
        })) << "allocation " << n;
        if (alloc_failure::refused() == refused) break;  // past the last allocation of the way
        ASSERT_LT(n, 20000);
    }
    EXPECT_GT(waited, 0) << "no growth waited for room";
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(*answers[i], 1) << "allocation " << i + 1;
    web.reset();
    EXPECT_TRUE(eventually([&] { return descriptor_count() <= descriptors; }))
        << descriptor_count() << " descriptors, " << descriptors << " before";
    budget.set_capacity(capacity);
}
