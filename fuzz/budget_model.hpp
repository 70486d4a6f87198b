#pragma once
// A reference model of the memory budget's rules, written for plainness,
// not speed: every sum is taken anew from the shares, every ask is looked
// at in a vector. The budget's fuzz target runs the same operations on it
// and on the real budget and holds them to agree.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zavik::fuzz {

class BudgetModel {
public:
    static constexpr int kNone = -1;

    struct Share {
        int parent = kNone;
        std::uint64_t capacity = 0;
        std::uint64_t wanted = 0;
        std::uint64_t guarantee = 0;
        std::uint64_t from_pool = 0;
        // What it and the shares inside it hold.
        std::uint64_t reserved = 0;
    };
    struct Ask {
        int id = 0;
        int share = kNone;
        std::uint64_t bytes = 0;
        std::uint64_t own = 0;
        bool floor = false;
        std::optional<std::int64_t> deadline;
    };
    enum class Why { granted, deadline, make_way, stuck };
    // What became of a queued ask, told in the order the budget tells it:
    // every grant of one pass first, then its refusals.
    using Told = std::function<void(const Ask&, Why)>;

    BudgetModel(std::uint64_t capacity, std::uint64_t floor, std::optional<std::int64_t> wait_limit, Told told)
        : capacity_(capacity), floor_(floor), wait_limit_(wait_limit), told_(std::move(told)) {}

    int make_share(std::uint64_t capacity, int parent, std::uint64_t guarantee);
    void set_guarantee(int share, std::uint64_t bytes);
    void set_promised(std::uint64_t bytes);

    bool try_reserve(std::uint64_t bytes, int share, bool floor);
    bool try_grow(int share, std::uint64_t own, std::uint64_t bytes, bool floor);
    void give_back(std::uint64_t bytes, int share);
    // Queues an ask (granted at once when it fits); `own` is what a grower
    // holds already.
    void queue(int id, std::uint64_t bytes, std::uint64_t own, int share, bool floor,
               std::optional<std::int64_t> deadline);
    bool withdraw(int id);
    void step(std::int64_t ms);

    std::uint64_t reserved() const;
    std::uint64_t kept() const;
    std::uint64_t promised_free() const { return promised_ > promised_out_ ? promised_ - promised_out_ : 0; }
    std::uint64_t footprint() const;
    const Share& share(int s) const { return shares_[static_cast<std::size_t>(s)]; }
    const std::vector<Ask>& asks() const { return asks_; }
    std::int64_t now() const { return now_; }
    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t floor() const { return floor_; }
    // Whether the ask would fit with what every younger grower (a larger
    // id) holds, and what is on its way back, back.
    bool fits_alone(const Ask& ask) const;
    // False when the oldest waiting grower would fit with the younger
    // growers' bytes back and no older ask of its page holds it back, yet
    // it still waits: growers that need more together than there is must
    // make progress.
    bool growers_progress() const;

private:
    int top(int s) const;
    std::uint64_t growth(int s, std::uint64_t bytes) const;
    bool share_fits(int s, std::uint64_t bytes, std::uint64_t own) const;
    bool budget_fits(std::uint64_t bytes, int s, bool floor) const;
    bool fits(std::uint64_t bytes, std::uint64_t own, int s, std::size_t position, bool floor) const;
    void take(std::uint64_t bytes, int s);
    void detach(std::uint64_t bytes, int s);
    // Takes bytes out of the books for a what-if, at most what is held.
    void detach_only(std::uint64_t bytes, int s);
    void lower(int s, std::uint64_t bytes);
    void grant_guarantees();
    std::uint64_t held_by_asking() const;
    bool stuck() const;
    void settle();

    std::uint64_t capacity_;
    std::uint64_t floor_;
    std::optional<std::int64_t> wait_limit_;
    Told told_;
    std::vector<Share> shares_;
    std::vector<int> short_;
    std::vector<Ask> asks_;
    struct Returning {
        int share;
        std::uint64_t bytes;
    };
    std::vector<Returning> returning_;
    std::uint64_t unshared_ = 0;
    std::uint64_t promised_ = 0;
    std::uint64_t promised_out_ = 0;
    std::int64_t now_ = 0;
};

}  // namespace zavik::fuzz
