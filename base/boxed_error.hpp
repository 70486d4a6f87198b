#pragma once
// An owned, type-erased error value: what a failure of some other component
// said (its text, its debug rendering and the chain of its causes), captured
// when it was boxed. Immutable and shared, so copies are cheap and any thread
// may hold one.
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zavik::base {

class BoxedError;

// An error value that can be boxed: it renders a message and a debug form,
// and may name a cause.
template <class E>
concept BoxableError = requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
    { e.debug() } -> std::convertible_to<std::string>;
};

template <class E>
concept ErrorWithCause = BoxableError<E> && requires(const E& e) {
    { e.cause() } -> std::same_as<std::optional<BoxedError>>;
};

class BoxedError {
public:
    BoxedError(std::string message, std::string debug, std::optional<BoxedError> cause = std::nullopt);
    // A failure known only by its text: the text serves as its debug form too.
    explicit BoxedError(std::string message);

    template <BoxableError E>
    static BoxedError from(const E& error) {
        if constexpr (ErrorWithCause<E>) {
            return BoxedError(error.message(), error.debug(), error.cause());
        } else {
            return BoxedError(error.message(), error.debug());
        }
    }

    const std::string& message() const { return node_->message; }
    const std::string& debug() const { return node_->debug; }
    std::optional<BoxedError> cause() const;

    // Equal when message, debug form and causes are equal.
    bool operator==(const BoxedError& other) const;

private:
    struct Node {
        std::string message;
        std::string debug;
        std::shared_ptr<const Node> cause;
    };
    explicit BoxedError(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

// The error enums are classes over a std::variant of one struct per variant.
// Their constructors take exactly one of those structs, never something that
// would convert into one.
template <class T, class Variant>
struct is_variant_alternative : std::false_type {};
template <class T, class... Ts>
struct is_variant_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <class T, class Variant>
concept VariantAlternative = is_variant_alternative<std::remove_cvref_t<T>, Variant>::value;

}  // namespace zavik::base
