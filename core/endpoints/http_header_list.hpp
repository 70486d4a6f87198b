#pragma once
// A request's own headers as a page or the code gives them: pairs in order,
// names in lower case. Setting a header replaces every earlier value of its
// name; the names are indexed so that setting many costs each one step.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zavik::core::endpoints::http {

class HeaderList {
public:
    using value_type = std::pair<std::string, std::string>;
    using const_iterator = std::vector<value_type>::const_iterator;
    using iterator = const_iterator;

    HeaderList();
    // The pairs as given, repeats included; implicit, as a list is its pairs.
    HeaderList(std::vector<value_type> pairs);
    HeaderList(std::initializer_list<value_type> pairs);
    HeaderList(const HeaderList& other);
    HeaderList(HeaderList&& other) noexcept;
    HeaderList& operator=(const HeaderList& other);
    HeaderList& operator=(HeaderList&& other) noexcept;
    ~HeaderList();

    const std::vector<value_type>& pairs() const { return pairs_; }
    const_iterator begin() const { return pairs_.begin(); }
    const_iterator end() const { return pairs_.end(); }
    std::size_t size() const { return pairs_.size(); }
    bool empty() const { return pairs_.empty(); }

    // Drops every pair named `name` (compared as given) and puts the new one
    // last.
    void set(std::string name, std::string value);
    // The pairs, moved out; the list is empty afterwards.
    std::vector<value_type> release();

    friend bool operator==(const HeaderList& a, const HeaderList& b) { return a.pairs_ == b.pairs_; }
    friend bool operator==(const HeaderList& a, const std::vector<value_type>& b) { return a.pairs_ == b; }

private:
    struct Index;
    std::vector<value_type> pairs_;
    // The names of `pairs_`, made on the first `set`; a copy starts without.
    std::unique_ptr<Index> index_;
};

}  // namespace zavik::core::endpoints::http
