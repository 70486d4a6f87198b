/*
 * Keeps a memory budget in plain counters and decides which asks are granted, wait or are refused.
 * A request is tested against the capacity of the shares up its parent chain, then against the
 * whole budget, where unfilled guarantees and the unclaimed promised pool count as taken. What
 * does not fit can wait in asks_, in order of arrival. Giving bytes back, moving the clock or
 * changing a guarantee tops up short guarantees first and then runs settle(), which reports
 * outcomes through told_ once its own bookkeeping is done.
 */
#include "fuzz/budget_model.hpp"

#include <algorithm>

namespace zavik::fuzz {

namespace {

// Stops at zero instead of wrapping: the counters are unsigned, and reserved may exceed a
// guarantee or a capacity.
std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

int BudgetModel::make_share(std::uint64_t capacity, int parent, std::uint64_t guarantee) {
    Share s;
    s.parent = parent;
    s.capacity = capacity;
    // Only a top share carries a guarantee; for a nested one the argument is dropped.
    s.wanted = parent == kNone ? guarantee : 0;
    shares_.push_back(s);
    const int id = static_cast<int>(shares_.size()) - 1;
    if (s.wanted > 0) {
        short_.push_back(id);
        grant_guarantees();
    }
    return id;
}

void BudgetModel::set_guarantee(int id, std::uint64_t bytes) {
    Share& s = shares_[static_cast<std::size_t>(id)];
    if (s.parent != kNone) return;
    s.wanted = bytes;
    std::erase(short_, id);
    if (s.guarantee > s.wanted) {
        // The part of a guarantee in use is not withdrawn at once: from 100 with 60 reserved, a
        // new wanted of 40 keeps 60, and detach() trims the rest as bytes come back.
        const std::uint64_t keep = std::max(s.wanted, std::min(s.guarantee, s.reserved));
        lower(id, s.guarantee - keep);
    }
    if (s.guarantee < s.wanted) short_.push_back(id);
    grant_guarantees();
    // Zero bytes free nothing; the call is made for its settle(), since a changed guarantee alters
    // what fits.
    give_back(0, kNone);
}

void BudgetModel::set_promised(std::uint64_t bytes) {
    promised_ = bytes;
    grant_guarantees();
    give_back(0, kNone);
}

int BudgetModel::top(int s) const {
    while (s != kNone && shares_[static_cast<std::size_t>(s)].parent != kNone) s = shares_[static_cast<std::size_t>(s)].parent;
    return s;
}

// Adds top shares only: take() books nested bytes in their ancestors too, so adding nested shares
// would count them twice.
std::uint64_t BudgetModel::reserved() const {
    std::uint64_t sum = unshared_;
    for (const Share& s : shares_) {
        if (s.parent == kNone) sum += s.reserved;
    }
    return sum;
}

std::uint64_t BudgetModel::kept() const {
    std::uint64_t sum = promised_free();
    for (const Share& s : shares_) {
        if (s.parent == kNone) sum += sub(s.guarantee, s.reserved);
    }
    return sum;
}

// Equals reserved() plus kept(). With a guarantee of 100, a top share counts 100 while it holds
// 30, and 120 once it holds 120.
std::uint64_t BudgetModel::footprint() const {
    std::uint64_t sum = unshared_ + promised_free();
    for (const Share& s : shares_) {
        if (s.parent == kNone) sum += std::max(s.reserved, s.guarantee);
    }
    return sum;
}

// How far the footprint would rise: the unused guarantee absorbs bytes first. With guarantee 100
// and 70 reserved, a request for 50 adds only 20.
std::uint64_t BudgetModel::growth(int s, std::uint64_t bytes) const {
    const int t = top(s);
    if (t == kNone) return bytes;
    const Share& top_share = shares_[static_cast<std::size_t>(t)];
    return sub(bytes, sub(top_share.guarantee, top_share.reserved));
}

bool BudgetModel::share_fits(int s, std::uint64_t bytes, std::uint64_t own) const {
    if (bytes == 0) return true;
    for (; s != kNone; s = shares_[static_cast<std::size_t>(s)].parent) {
        const Share& share = shares_[static_cast<std::size_t>(s)];
        // A share that holds nothing beyond the asker's own bytes lets it pass whatever the size,
        // so reserved can end up above capacity. The next line tests for that before it subtracts.
        if (share.reserved <= own) continue;
        if (share.reserved > share.capacity || bytes > share.capacity - share.reserved) return false;
    }
    return true;
}

bool BudgetModel::budget_fits(std::uint64_t bytes, int s, bool floor) const {
    if (bytes == 0) return true;
    const std::uint64_t more = growth(s, bytes);
    // A request covered by its guarantee passes even when the footprint is already over the limit,
    // because those bytes were counted before.
    if (more == 0) return true;
    // With capacity 100, floor 10 and footprint 85, a request that adds 10 fails against 90 but
    // passes against 100 when floor is set.
    const std::uint64_t limit = floor ? capacity_ : sub(capacity_, floor_);
    const std::uint64_t taken = footprint();
    return taken <= limit && more <= limit - taken;
}

// Asks before position count as older; a new request passes asks_.size() so that the whole queue
// does. An older ask blocks only within the same top share, and only if its shares have room but
// the budget has not. Requests drawn wholly from a guarantee overtake it.
bool BudgetModel::fits(std::uint64_t bytes, std::uint64_t own, int s, std::size_t position, bool floor) const {
    if (bytes == 0) return true;
    if (!share_fits(s, bytes, own) || !budget_fits(bytes, s, floor)) return false;
    const int t = top(s);
    if (t == kNone || growth(s, bytes) == 0) return true;
    // An older ask of the same page that does not fit keeps its claim.
    for (std::size_t i = 0; i < std::min(position, asks_.size()); ++i) {
        const Ask& other = asks_[i];
        if (other.bytes == 0 || top(other.share) != t) continue;
        if (!share_fits(other.share, other.bytes, other.own)) continue;
        if (!budget_fits(other.bytes, other.share, other.floor)) return false;
    }
    return true;
}

void BudgetModel::take(std::uint64_t bytes, int s) {
    if (s == kNone) unshared_ += bytes;
    for (; s != kNone; s = shares_[static_cast<std::size_t>(s)].parent) shares_[static_cast<std::size_t>(s)].reserved += bytes;
}

void BudgetModel::lower(int id, std::uint64_t bytes) {
    Share& s = shares_[static_cast<std::size_t>(id)];
    bytes = std::min(bytes, s.guarantee);
    // The part not taken from the pool goes first. Lowering a guarantee of 100 with 70 from the
    // pool by 50 uses up the other 30 and returns 20 to the pool.
    const std::uint64_t to_pool = sub(bytes, s.guarantee - s.from_pool);
    s.guarantee -= bytes;
    s.from_pool -= to_pool;
    promised_out_ = sub(promised_out_, to_pool);
}

void BudgetModel::detach(std::uint64_t bytes, int s) {
    if (s == kNone) unshared_ = sub(unshared_, bytes);
    for (; s != kNone; s = shares_[static_cast<std::size_t>(s)].parent) {
        Share& share = shares_[static_cast<std::size_t>(s)];
        share.reserved = sub(share.reserved, bytes);
        if (share.parent == kNone && share.guarantee > share.wanted) {
            const std::uint64_t keep = std::max(share.wanted, share.reserved);
            if (share.guarantee > keep) lower(s, share.guarantee - keep);
        }
    }
}

// Serves short shares in list order from three sources: the promised pool, bytes the share already
// holds above its guarantee, then free budget outside the floor. The first two do not raise the
// footprint. With wanted 100, 60 reserved and 20 in the pool, it gets 20, then 40, then up to 40
// more. A share still short keeps its place.
void BudgetModel::grant_guarantees() {
    for (auto it = short_.begin(); it != short_.end();) {
        Share& s = shares_[static_cast<std::size_t>(*it)];
        std::uint64_t need = sub(s.wanted, s.guarantee);
        const std::uint64_t pooled = std::min(need, promised_free());
        s.guarantee += pooled;
        s.from_pool += pooled;
        promised_out_ += pooled;
        need -= pooled;
        const std::uint64_t held = std::min(need, sub(s.reserved, s.guarantee));
        s.guarantee += held;
        need -= held;
        const std::uint64_t more = std::min(need, sub(sub(capacity_, floor_), footprint()));
        s.guarantee += more;
        need -= more;
        it = need == 0 ? short_.erase(it) : std::next(it);
    }
}

bool BudgetModel::try_reserve(std::uint64_t bytes, int s, bool floor) {
    if (!fits(bytes, 0, s, asks_.size(), floor)) return false;
    take(bytes, s);
    return true;
}

bool BudgetModel::try_grow(int s, std::uint64_t own, std::uint64_t bytes, bool floor) {
    if (!fits(bytes, own, s, asks_.size(), floor)) return false;
    take(bytes, s);
    return true;
}

void BudgetModel::give_back(std::uint64_t bytes, int s) {
    detach(bytes, s);
    // Bytes coming back settle what refused growers of this same share still owe, so settle() does
    // not count them as on their way a second time.
    for (auto it = returning_.begin(); it != returning_.end() && bytes > 0;) {
        if (it->share != s) {
            ++it;
            continue;
        }
        const std::uint64_t back = std::min(bytes, it->bytes);
        it->bytes -= back;
        bytes -= back;
        it = it->bytes == 0 ? returning_.erase(it) : std::next(it);
    }
    // Guarantees take freed bytes before waiting asks do, so this must precede settle().
    if (!short_.empty()) grant_guarantees();
    settle();
}

void BudgetModel::queue(int id, std::uint64_t bytes, std::uint64_t own, int s, bool floor,
                        std::optional<std::int64_t> deadline) {
    if (fits(bytes, own, s, asks_.size(), floor)) {
        take(bytes, s);
        told_(Ask{id, s, bytes, own, floor, deadline}, Why::granted);
        return;
    }
    // The wait limit can only shorten a deadline: at time 100 with limit 50, a deadline of 200
    // becomes 150.
    if (wait_limit_) deadline = deadline ? std::min(*deadline, now_ + *wait_limit_) : now_ + *wait_limit_;
    asks_.push_back(Ask{id, s, bytes, own, floor, deadline});
    settle();
}

bool BudgetModel::withdraw(int id) {
    auto it = std::ranges::find_if(asks_, [id](const Ask& a) { return a.id == id; });
    if (it == asks_.end()) return false;
    asks_.erase(it);
    // The ask removed may have been holding back younger ones of its top share.
    settle();
    return true;
}

void BudgetModel::step(std::int64_t ms) {
    now_ += ms;
    give_back(0, kNone);
}

std::uint64_t BudgetModel::held_by_asking() const {
    std::uint64_t sum = 0;
    for (const Ask& a : asks_) sum += a.own;
    return sum;
}

// True when waiting growers account for everything reserved and none of them fits, so no other
// holder is left whose return could free room.
bool BudgetModel::stuck() const {
    const std::uint64_t held = reserved();
    if (held == 0 || held > held_by_asking()) return false;
    for (std::size_t i = 0; i < asks_.size(); ++i) {
        if (fits(asks_[i].bytes, asks_[i].own, asks_[i].share, i, asks_[i].floor)) return false;
    }
    return true;
}

// Works on a copy, and skips fits() so that the claims of older asks do not count. Younger is
// judged by id, which matches queue order only if ids rise as asks are queued.
bool BudgetModel::fits_alone(const Ask& ask) const {
    BudgetModel without = *this;
    for (const Ask& a : asks_) {
        if (a.id > ask.id && a.own > 0) without.detach_only(a.own, a.share);
    }
    for (const Returning& r : returning_) without.detach_only(r.bytes, r.share);
    return without.share_fits(ask.share, ask.bytes, ask.own) && without.budget_fits(ask.bytes, ask.share, ask.floor);
}

bool BudgetModel::growers_progress() const {
    auto oldest = std::ranges::find_if(asks_, [](const Ask& a) { return a.own > 0 && a.bytes > 0; });
    if (oldest == asks_.end()) return true;
    for (auto it = asks_.begin(); it != oldest; ++it) {
        if (top(it->share) == top(oldest->share) && top(it->share) != kNone) return true;
    }
    return !fits_alone(*oldest);
}

void BudgetModel::detach_only(std::uint64_t bytes, int s) {
    // Unlike detach(), this leaves guarantees untouched, so they still weigh in the copy's
    // footprint.
    bytes = std::min(bytes, s == kNone ? reserved() : shares_[static_cast<std::size_t>(s)].reserved);
    if (s == kNone) unshared_ = sub(unshared_, bytes);
    for (; s != kNone; s = shares_[static_cast<std::size_t>(s)].parent) {
        Share& share = shares_[static_cast<std::size_t>(s)];
        share.reserved = sub(share.reserved, bytes);
    }
}

void BudgetModel::settle() {
    std::vector<std::pair<Ask, Why>> granted;
    std::vector<std::pair<Ask, Why>> refused;
    // Each ask is tested against the older ones still waiting, so a grant or refusal here already
    // counts for those behind it. Fit is tested before the deadline: an ask that fits at its last
    // moment is granted.
    for (std::size_t i = 0; i < asks_.size();) {
        const Ask a = asks_[i];
        if (fits(a.bytes, a.own, a.share, i, a.floor)) {
            take(a.bytes, a.share);
            granted.emplace_back(a, Why::granted);
            asks_.erase(asks_.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (a.deadline && now_ >= *a.deadline) {
            refused.emplace_back(a, Why::deadline);
            asks_.erase(asks_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    const bool moved = !granted.empty() || !refused.empty();
    {
        // The oldest grower, and as many of the youngest growers as it
        // needs to fit, their bytes and those on their way back counted back.
        auto oldest = std::ranges::find_if(asks_, [](const Ask& a) { return a.own > 0 && a.bytes > 0; });
        bool made_way = false;
        if (oldest != asks_.end()) {
            BudgetModel without = *this;
            // Bytes already on their way back may suffice, and then no further grower is refused.
            for (const Returning& r : returning_) without.detach_only(r.bytes, r.share);
            auto fits_without = [&] {
                return without.share_fits(oldest->share, oldest->bytes, oldest->own) &&
                       without.budget_fits(oldest->bytes, oldest->share, oldest->floor);
            };
            if (!fits_without()) {
                std::vector<std::size_t> chosen;
                const auto first = static_cast<std::size_t>(oldest - asks_.begin());
                // If the oldest lacks 40 and the youngest growers hold 30 and 20, both are chosen.
                // If even all of them would not do, none is refused.
                for (std::size_t i = asks_.size(); i-- > first + 1;) {
                    if (asks_[i].own == 0) continue;
                    chosen.push_back(i);
                    without.detach_only(asks_[i].own, asks_[i].share);
                    if (fits_without()) {
                        made_way = true;
                        break;
                    }
                }
                if (made_way) {
                    for (std::size_t i : chosen) {
                        // The refused grower's bytes stay reserved until give_back(); this entry
                        // keeps later passes from refusing more growers for the same need.
                        returning_.push_back(Returning{asks_[i].share, asks_[i].own});
                        refused.emplace_back(asks_[i], Why::make_way);
                    }
                    // Youngest first, so the indices stay good.
                    for (std::size_t i : chosen) asks_.erase(asks_.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
        // Last resort, when this pass changed nothing: refuse just the youngest ask that holds
        // bytes.
        if (!made_way && !moved && stuck()) {
            for (std::size_t i = asks_.size(); i-- > 0;) {
                if (asks_[i].own == 0) continue;
                refused.emplace_back(asks_[i], Why::stuck);
                asks_.erase(asks_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    // Told last, from local lists, so a callback that calls back into the model does not disturb
    // the loops over asks_.
    for (const auto& [ask, why] : granted) told_(ask, why);
    for (const auto& [ask, why] : refused) told_(ask, why);
}

}  // namespace zavik::fuzz
