// An HTTP request that must wait for room, with an allocation failing at
// each step of its way into the queue in turn: it is answered once, and
// the count of waiting requests comes back down.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "core/application/async_runtime.hpp"
#include "core/endpoints/http.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/scope/http_scope.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::endpoints::http;

template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

}  // namespace

TEST(AllocationFailure, ARequestWaitingForRoomIsAnsweredOnceAndItsCountComesDown) {
    std::string top = (std::filesystem::temp_directory_path() / "zavik-oom-http-XXXXXX").native();
    ASSERT_NE(::mkdtemp(top.data()), nullptr);
    const std::string file = top + "/f";
    std::ofstream(file) << std::string(1000, 'f');
    // Nothing listens there: the request never leaves the budget's queue.
    const std::string url = "http://127.0.0.1:9/form";
    core::AccessScopes scopes{core::IpcScope({}), core::FsAccessScope(), core::FsAccessScope(), core::HttpAccessScope()};
    scopes.http = core::http_scope_from_allowlist({*base::Url::parse("http://127.0.0.1:9/*")});
    ASSERT_TRUE(core::grant_directory(scopes.fs, top, true));
    const ModuleLimits limits;
    // The task runtime is there before any allocation fails: it starts once.
    std::promise<void> warm;
    core::start_task([&] { warm.set_value(); });
    warm.get_future().wait();
    auto created = http_cmd_run(CreateClient{}, scopes, limits);
    ASSERT_TRUE(created);
    const auto client = created->value.get<std::uint32_t>();

    auto& budget = base::client_budget();
    const std::uint64_t capacity = budget.capacity();
    budget.set_capacity(budget.reserved() + (1 << 20));
    auto others = budget.try_reserve(1 << 20);
    ASSERT_TRUE(others);

    HttpRequest request;
    request.client = client;
    request.options.method = "POST";
    request.options.url = *base::Url::parse(url);
    FileField field;
    field.file.value = std::filesystem::path(file);
    request.options.body = Body{FormBody{{"doc", FormPart{field}}}};
    // Its wait ends soon: a request that is queued is answered then.
    request.options.timeout = WireDuration{0, 20'000'000};

    std::vector<std::shared_ptr<std::atomic<int>>> answers;
    for (long n = 1;; ++n) {
        const std::size_t refused = alloc_failure::refused();
        const std::size_t waiting = http_waiting_requests();
        auto answered = std::make_shared<std::atomic<int>>(0);
        answers.push_back(answered);
        Cmd cmd = request;
        {
            alloc_failure::FailAllocationNumber guard(n);
            try {
                http_cmd_start(std::move(cmd), scopes, limits,
                               [answered](std::expected<core::HeldValue, core::ChainedError>) { ++*answered; });
            } catch (const std::bad_alloc&) {
                ADD_FAILURE() << "allocation " << n << " escaped the call";
            }
        }
        EXPECT_TRUE(eventually([&] { return *answered > 0; })) << "allocation " << n;
        EXPECT_TRUE(eventually([&] { return http_waiting_requests() == waiting; })) << "allocation " << n;
        if (alloc_failure::refused() == refused) break;  // past the last allocation of the way
        ASSERT_LT(n, 5000);
    }
    // A second answer would have come by now.
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(*answers[i], 1) << "allocation " << i + 1;

    others.reset();
    budget.set_capacity(capacity);
    http_cmd_run(DropClient{client}, scopes, limits);
    std::filesystem::remove_all(top);
}
