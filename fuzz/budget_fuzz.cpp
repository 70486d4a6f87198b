// Holds the client's memory budget and its page shares to the reference
// model in fuzz/budget_model.hpp, in every order of asks, grants, windows
// and clock steps that an input spells.
//
// An input is text: operations of a letter and up to three numbers joined
// by ':', anything else between them ignored ('#' starts a comment that
// runs to the end of its line). Set-up letters, read before the first other
// operation: C capacity, F floor, G a window's guarantee, N windows, K the
// client's guarantee, S a page's share, L the wait limit in ms (0: none).
// Holders (h): 0-15 a window's page (the share of pages without a window
// when it is not entered), 16-31 a nested share, 32 the client's share, 33
// no share, 34 the share of pages without a window.
//   o w       the window enters          c w       it closes
//   x w       it fails to enter          n w:cap   a share nested in its page
//   t h:b     try_reserve                f h:b     try_reserve_floor
//   l h:b:d   reserve_later (d ms, 0: the wait limit alone)
//   m h:b:d   reserve_later_floor        g r:b:d   grow_later on reservation r
//   a r:b     try_grow                   s r:b     shrink
//   d r       release                    v q       withdraw queued ask q
//   p ms      the clock steps
// After every operation the real budget and the model agree on every grant
// and refusal and on every book, and the rules hold: nothing past the
// capacity, nobody's promise taken, every open window given what fits its
// guarantee at once, closed windows promising nothing, every queued ask
// ended once and by its deadline, the oldest grower never refused for
// younger ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/memory_budget.hpp"
#include "core/events/page_share.hpp"
#include "fuzz/budget_model.hpp"

namespace {

using namespace zavik;
using Model = fuzz::BudgetModel;
using Clock = base::MemoryBudget::Clock;

constexpr int kNone = Model::kNone;

Clock::time_point g_now = Clock::time_point{} + std::chrono::hours(1);
std::uint64_t g_next_window = std::uint64_t{1} << 40;

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "budget model: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) broken(what);
}

std::string num(std::uint64_t v) { return std::to_string(v); }

struct Op {
    char letter = 0;
    std::uint64_t arg[3] = {0, 0, 0};
};

// Reads the next operation; false at the end.
bool next_op(const std::uint8_t*& p, const std::uint8_t* end, Op& op) {
    while (p < end) {
        const char c = static_cast<char>(*p);
        if (c == '#') {
            while (p < end && *p != '\n') ++p;
            continue;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
        ++p;
    }
    if (p >= end) return false;
    op = Op{};
    op.letter = static_cast<char>(*p++);
    for (int i = 0; i < 3; ++i) {
        bool any = false;
        std::uint64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            if (v < (std::uint64_t{1} << 40)) v = v * 10 + (*p - '0');
            ++p;
            any = true;
        }
        op.arg[i] = v;
        if (!any || p >= end || *p != ':') break;
        ++p;
    }
    return true;
}

struct Holder {
    base::Share real;
    int model = kNone;
};

struct Window {
    std::uint64_t id = 0;
    bool entered = false;
    Holder share;
};

struct Res {
    std::optional<base::Reservation> real;
    int model_share = kNone;
    std::uint64_t model_bytes = 0;
    bool real_live = false;
    bool model_live = false;
    bool growing = false;
};

struct AskRec {
    std::uint64_t ticket = 0;
    int res = -1;  // the grower's reservation, or the one a grant makes
    bool grower = false;
    int real_ends = 0;
    int model_ends = 0;
};

class Run {
public:
    Run() : budget_(base::client_budget()) {}

    void input(const std::uint8_t* data, std::size_t size) {
        const std::uint8_t* p = data;
        const std::uint8_t* end = data + size;
        std::uint64_t capacity = 1000, floor = 64, guarantee = 96, windows = 4, client = 32, share = 256, wait = 0;
        Op op;
        bool have = false;
        while ((have = next_op(p, end, op))) {
            const std::uint64_t v = op.arg[0];
            switch (op.letter) {
            case 'C': capacity = std::clamp<std::uint64_t>(v, 1, 1 << 24); continue;
            case 'F': floor = std::min<std::uint64_t>(v, 1 << 24); continue;
            case 'G': guarantee = std::min<std::uint64_t>(v, 1 << 24); continue;
            case 'N': windows = std::min<std::uint64_t>(v, 16); continue;
            case 'K': client = std::min<std::uint64_t>(v, 1 << 24); continue;
            case 'S': share = std::min<std::uint64_t>(v, 1 << 25); continue;
            case 'L': wait = std::min<std::uint64_t>(v, 1 << 20); continue;
            default: break;
            }
            break;
        }
        set_up(capacity, floor, guarantee, windows, client, share, wait);
        for (std::size_t steps = 0; have && steps < 4096; ++steps) {
            apply(op);
            verify(op);
            have = next_op(p, end, op);
        }
        tear_down();
    }

private:
    void set_up(std::uint64_t capacity, std::uint64_t floor, std::uint64_t guarantee, std::uint64_t windows,
                std::uint64_t client, std::uint64_t share, std::uint64_t wait) {
        budget_.set_clock([] { return g_now; });
        budget_.set_wait_limit(wait > 0 ? std::optional(std::chrono::milliseconds(wait)) : std::nullopt);
        budget_.set_capacity(capacity);
        budget_.set_floor(floor);
        // The floor and the client's room first; the windows' as they fit.
        const std::uint64_t room = capacity > floor ? capacity - floor : 0;
        client = std::min(client, room);
        const std::uint64_t fitted = windows > 0 ? std::min(guarantee, (room - client) / windows) : guarantee;
        share = std::max(share, fitted);
        core::set_page_share_bytes(share);
        const std::uint64_t given = core::set_page_guarantee_bytes(guarantee, windows, client);
        check(given == fitted, "the guarantee fitted is " + num(given) + ", not " + num(fitted));
        guarantee_ = given;
        windows_promised_ = windows;
        promise_ = windows * given + client;
        // A floor past the capacity leaves nothing to promise.
        check(promise_ + std::min(floor, capacity) <= capacity, "the promises and the floor pass the capacity");

        model_.emplace(capacity, floor, wait > 0 ? std::optional<std::int64_t>(wait) : std::nullopt,
                       [this](const Model::Ask& ask, Model::Why why) { told_model(ask, why); });
        model_->set_promised(promise_);
        client_ = Holder{core::client_share(), model_->make_share(UINT64_MAX, kNone, client)};
        base::Share without = core::page_share(UINT64_MAX);
        without_ = Holder{without, model_->make_share(without->capacity(), kNone, 0)};
        share_bytes_ = share;
        windows_.assign(16, Window{});
        nested_.clear();
        closed_.clear();
        res_.clear();
        asks_.clear();
        real_log_.clear();
        model_log_.clear();
        verify(Op{'-'});
    }

    void tear_down() {
        for (std::size_t q = 0; q < asks_.size(); ++q) {
            if (asks_[q].real_ends == 0) (void)budget_.withdraw(asks_[q].ticket);
        }
        for (Res& r : res_) r.real.reset();
        for (Window& w : windows_) {
            if (w.entered) core::forget_page_share(w.id);
        }
        windows_.clear();
        nested_.clear();
        closed_.clear();
        res_.clear();
        check(budget_.reserved() == 0, "after the input " + num(budget_.reserved()) + " bytes are still reserved");
        check(budget_.queued() == 0, "after the input asks are still queued");
        check(budget_.kept() == promise_, "after the input " + num(budget_.kept()) + " bytes are kept, not the " +
                                              num(promise_) + " promised");
    }

    // A holder by its number, or none when it does not exist.
    std::optional<Holder> holder(std::uint64_t h) {
        if (h < 16) {
            const Window& w = windows_[h];
            return w.entered ? w.share : without_;
        }
        if (h < 32) {
            if (h - 16 >= nested_.size()) return std::nullopt;
            return nested_[h - 16];
        }
        if (h == 32) return client_;
        if (h == 33) return Holder{};
        if (h == 34) return without_;
        return std::nullopt;
    }

    Res* reservation(std::uint64_t r) {
        if (r >= res_.size()) return nullptr;
        Res& res = res_[r];
        if (!res.real_live || !res.model_live || res.growing) return nullptr;
        return &res;
    }

    std::optional<Clock::time_point> real_deadline(std::uint64_t ms) {
        if (ms == 0) return std::nullopt;
        return g_now + std::chrono::milliseconds(ms);
    }
    std::optional<std::int64_t> model_deadline(std::uint64_t ms) {
        if (ms == 0) return std::nullopt;
        return model_->now() + static_cast<std::int64_t>(ms);
    }

    int add_res(int model_share) {
        res_.push_back(Res{});
        res_.back().model_share = model_share;
        return static_cast<int>(res_.size()) - 1;
    }

    void queue(const Holder& h, std::uint64_t bytes, std::uint64_t ms, bool floor) {
        const int q = static_cast<int>(asks_.size());
        asks_.push_back(AskRec{});
        asks_[q].res = add_res(h.model);
        auto granted = [this, q](base::Reservation got) {
            real_log_.push_back("granted " + num(q));
            ++asks_[q].real_ends;
            Res& r = res_[static_cast<std::size_t>(asks_[q].res)];
            r.real = std::move(got);
            r.real_live = true;
        };
        auto refused = [this, q](std::string) {
            real_log_.push_back("refused " + num(q));
            ++asks_[q].real_ends;
        };
        asks_[q].ticket = floor ? budget_.reserve_later_floor(bytes, granted, refused, h.real, real_deadline(ms))
                                : budget_.reserve_later(bytes, granted, refused, h.real, real_deadline(ms));
        model_->queue(q, bytes, 0, h.model, floor, model_deadline(ms));
    }

    void grow(int r, std::uint64_t bytes, std::uint64_t ms) {
        const int q = static_cast<int>(asks_.size());
        asks_.push_back(AskRec{});
        asks_[q].res = r;
        asks_[q].grower = true;
        Res& res = res_[static_cast<std::size_t>(r)];
        res.growing = true;
        const std::uint64_t own = res.real->bytes();
        auto granted = [this, q](base::Reservation got) {
            real_log_.push_back("granted " + num(q));
            ++asks_[q].real_ends;
            Res& held = res_[static_cast<std::size_t>(asks_[q].res)];
            held.real->absorb(std::move(got));
            held.growing = !(asks_[q].model_ends > 0);
        };
        auto refused = [this, q](std::string) {
            real_log_.push_back("refused " + num(q));
            ++asks_[q].real_ends;
            // A refused grower gives back what it holds.
            Res& held = res_[static_cast<std::size_t>(asks_[q].res)];
            held.real_live = false;
            held.growing = !(asks_[q].model_ends > 0);
            held.real->release();
        };
        asks_[q].ticket = budget_.grow_later(own, bytes, granted, refused, res.real->share(), real_deadline(ms));
        model_->queue(q, bytes, own, res.model_share, false, model_deadline(ms));
    }

    void told_model(const Model::Ask& ask, Model::Why why) {
        AskRec& rec = asks_[static_cast<std::size_t>(ask.id)];
        ++rec.model_ends;
        Res& res = res_[static_cast<std::size_t>(rec.res)];
        if (why == Model::Why::granted) {
            model_log_.push_back("granted " + num(static_cast<std::uint64_t>(ask.id)));
            res.model_bytes += ask.bytes;
            res.model_live = true;
            if (rec.grower) res.growing = !(rec.real_ends > 0);
            return;
        }
        model_log_.push_back("refused " + num(static_cast<std::uint64_t>(ask.id)));
        if (why != Model::Why::deadline && rec.grower) {
            // The oldest grower is not refused for younger ones, nor while
            // it would fit with their bytes back.
            // An older ask that holds nothing yet still stands ahead in line:
            // a grower behind it may be refused to let it through.
            bool oldest = true;
            bool first_in_line = true;
            for (const Model::Ask& other : model_->asks()) {
                if (other.own > 0 && other.id < ask.id) oldest = false;
                if (other.id < ask.id) first_in_line = false;
            }
            check(!(oldest && why == Model::Why::make_way), "the oldest grower was refused to make way");
            check(!(first_in_line && model_->fits_alone(ask)), "the oldest grower was refused though it fits alone");
        }
        if (rec.grower) {
            res.growing = !(rec.real_ends > 0);
            res.model_live = false;
            const std::uint64_t bytes = res.model_bytes;
            res.model_bytes = 0;
            model_->give_back(bytes, res.model_share);
        }
    }

    void apply(const Op& op) {
        const std::uint64_t a = op.arg[0], b = op.arg[1], c = op.arg[2];
        switch (op.letter) {
        case 'o':
        case 'x': {
            Window& w = windows_[a % 16];
            if (w.entered) {
                if (op.letter == 'o') (void)core::open_page_share(w.id);
                return;
            }
            w.id = g_next_window++;
            w.share = Holder{core::open_page_share(w.id), model_->make_share(share_bytes_, kNone, guarantee_)};
            w.entered = true;
            if (op.letter == 'x') close(w);
            return;
        }
        case 'c': {
            Window& w = windows_[a % 16];
            if (w.entered) close(w);
            return;
        }
        case 'n': {
            if (nested_.size() >= 16) return;
            auto parent = holder(a % 16);
            nested_.push_back(Holder{budget_.make_share(b, parent->real), model_->make_share(b, parent->model, 0)});
            return;
        }
        case 't':
        case 'f': {
            auto h = holder(a);
            if (!h) return;
            const bool floor = op.letter == 'f';
            auto real = floor ? budget_.try_reserve_floor(b, h->real) : budget_.try_reserve(b, h->real);
            const bool model = model_->try_reserve(b, h->model, floor);
            check(real.has_value() == model, std::string("try_reserve ") + (model ? "refused" : "granted") +
                                                 " by the budget alone: " + num(a) + ":" + num(b));
            if (real) {
                const int r = add_res(h->model);
                res_[static_cast<std::size_t>(r)].real = std::move(*real);
                res_[static_cast<std::size_t>(r)].real_live = true;
                res_[static_cast<std::size_t>(r)].model_live = true;
                res_[static_cast<std::size_t>(r)].model_bytes = b;
            }
            return;
        }
        case 'l':
        case 'm': {
            auto h = holder(a);
            if (!h || asks_.size() >= 512) return;
            queue(*h, b, c, op.letter == 'm');
            return;
        }
        case 'g': {
            Res* r = reservation(a);
            if (r == nullptr || asks_.size() >= 512) return;
            grow(static_cast<int>(a), b, c);
            return;
        }
        case 'a': {
            Res* r = reservation(a);
            if (r == nullptr) return;
            const bool real = r->real->try_grow(b);
            const bool model = model_->try_grow(r->model_share, r->model_bytes, b, false);
            check(real == model, "try_grow disagrees: " + num(a) + ":" + num(b));
            if (model) r->model_bytes += b;
            return;
        }
        case 's': {
            Res* r = reservation(a);
            if (r == nullptr) return;
            const std::uint64_t less = std::min(b, r->model_bytes);
            r->real->shrink(b);
            if (less > 0) {
                r->model_bytes -= less;
                model_->give_back(less, r->model_share);
            }
            return;
        }
        case 'd': {
            Res* r = reservation(a);
            if (r == nullptr) return;
            r->real_live = false;
            r->model_live = false;
            const std::uint64_t bytes = r->model_bytes;
            r->model_bytes = 0;
            r->real->release();
            model_->give_back(bytes, r->model_share);
            return;
        }
        case 'v': {
            if (a >= asks_.size()) return;
            const bool real = budget_.withdraw(asks_[a].ticket);
            const bool model = model_->withdraw(static_cast<int>(a));
            check(real == model, "withdraw disagrees on ask " + num(a));
            if (real) {
                ++asks_[a].real_ends;
                ++asks_[a].model_ends;
                if (asks_[a].grower) res_[static_cast<std::size_t>(asks_[a].res)].growing = false;
            }
            return;
        }
        case 'p': {
            const std::uint64_t ms = std::min<std::uint64_t>(a, 1 << 20);
            g_now += std::chrono::milliseconds(ms);
            budget_.expire();
            model_->step(static_cast<std::int64_t>(ms));
            return;
        }
        default: return;
        }
    }

    void close(Window& w) {
        core::forget_page_share(w.id);
        model_->set_guarantee(w.share.model, 0);
        w.entered = false;
        closed_.push_back(w.share);
    }

    void same(const Holder& h, const std::string& name) {
        if (!h.real) return;
        const Model::Share& m = model_->share(h.model);
        check(h.real->reserved() == m.reserved,
              name + " holds " + num(h.real->reserved()) + ", the model " + num(m.reserved));
        check(h.real->guarantee() == m.guarantee,
              name + " keeps " + num(h.real->guarantee()) + ", the model " + num(m.guarantee));
    }

    void verify(const Op& op) {
        const std::string at = std::string(" (after ") + op.letter + num(op.arg[0]) + ":" + num(op.arg[1]) + ")";
        check(real_log_ == model_log_, "the budget and the model told different grants and refusals" + at);
        real_log_.clear();
        model_log_.clear();
        const std::uint64_t capacity = model_->capacity();
        check(budget_.reserved() == model_->reserved(),
              "reserved " + num(budget_.reserved()) + ", the model " + num(model_->reserved()) + at);
        check(budget_.reserved() <= capacity, "reserved past the capacity" + at);
        check(model_->footprint() <= capacity, "what is held, kept and promised passes the capacity" + at);
        check(budget_.kept() == model_->kept(), "kept " + num(budget_.kept()) + ", the model " + num(model_->kept()) + at);
        check(budget_.promised() == model_->promised_free(), "promised room differs" + at);
        check(budget_.queued() == model_->asks().size(), "queued asks differ" + at);
        same(client_, "the client's share" + at);
        same(without_, "the share of pages without a window" + at);
        for (std::size_t i = 0; i < nested_.size(); ++i) same(nested_[i], "nested share " + num(i) + at);
        for (const Holder& h : closed_) {
            same(h, "a closed window's share" + at);
            check(h.real->guarantee() <= h.real->reserved(), "a closed window still promises room" + at);
        }
        for (const AskRec& q : asks_) check(q.real_ends <= 1 && q.model_ends <= 1, "an ask ended twice" + at);
        for (const Model::Ask& q : model_->asks()) {
            check(!q.deadline || *q.deadline > model_->now(), "an ask outlived its deadline" + at);
        }
        check(model_->growers_progress(), "the oldest grower waits though the younger ones' bytes would let it fit" + at);
        // Promised before it opens: while no more windows are entered than
        // were promised and no closed one still holds room, each entered
        // window keeps its whole guarantee.
        std::size_t entered = 0;
        bool draining = false;
        for (const Window& w : windows_) entered += w.entered ? 1 : 0;
        for (const Holder& h : closed_) draining = draining || h.real->reserved() > 0;
        if (entered <= windows_promised_ && !draining) {
            for (std::size_t i = 0; i < windows_.size(); ++i) {
                if (!windows_[i].entered) continue;
                check(windows_[i].share.real->guarantee() == guarantee_,
                      "window " + num(i) + " keeps " + num(windows_[i].share.real->guarantee()) + " of its " +
                          num(guarantee_) + at);
            }
        }
        // Every open window is given what fits its guarantee, at once.
        for (std::size_t i = 0; i < windows_.size(); ++i) {
            const Window& w = windows_[i];
            if (!w.entered) continue;
            same(w.share, "window " + num(i) + at);
            const Model::Share& m = model_->share(w.share.model);
            if (m.reserved >= m.guarantee) continue;
            const std::uint64_t rest = m.guarantee - m.reserved;
            auto probe = budget_.try_reserve(rest, w.share.real);
            check(probe.has_value(), "window " + num(i) + " was refused " + num(rest) + " bytes of its guarantee" + at);
            check(model_->try_reserve(rest, w.share.model, false), "the model refused a window its guarantee" + at);
            probe->release();
            model_->give_back(rest, w.share.model);
            // Taking and handing back room may make way for an ask that was
            // waiting; the budget and the model must then grant it alike.
            check(real_log_ == model_log_, "a probe granted differently in the budget and the model" + at);
            real_log_.clear();
            model_log_.clear();
        }
    }

    base::MemoryBudget& budget_;
    std::optional<Model> model_;
    std::uint64_t guarantee_ = 0;
    std::uint64_t windows_promised_ = 0;
    std::uint64_t promise_ = 0;
    std::uint64_t share_bytes_ = 0;
    Holder client_;
    Holder without_;
    std::vector<Window> windows_;
    std::vector<Holder> nested_;
    std::vector<Holder> closed_;
    std::vector<Res> res_;
    std::vector<AskRec> asks_;
    std::vector<std::string> real_log_;
    std::vector<std::string> model_log_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Run run;
    run.input(data, size);
    return 0;
}
