/*
 * Gives the failures of an update one closed variant type, built and read in the same way as
 * CoreError. An alternative holds the lower layer's error where there is one, or a plain text, or
 * nothing when its name says enough. None of the alternatives names CoreError, so they are held by
 * value and need no pointer to break a loop.
 */
#pragma once
// The self-updater's failures. Their texts reach pages in the update status
// events, and after "Updater: " inside a CoreError.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/boxed_error.hpp"
#include "base/decode_error.hpp"
#include "base/io_error.hpp"
#include "base/json.hpp"
#include "core/errors/api_error.hpp"
#include "runtime/http_parse_error.hpp"

namespace zavik::core {

class UpdaterError {
public:
    struct Io {
        base::IoError error;
        bool operator==(const Io&) const = default;
    };
    // Semver, Minisign, Base64 and Http share the payload type BoxedError. Only the alternative
    // tells which step failed, so pick the right one where the error is made.
    struct Semver {
        base::BoxedError error;  // the version parser's failure
        bool operator==(const Semver&) const = default;
    };
    struct Json {
        base::DecodeError error;
        bool operator==(const Json&) const = default;
    };
    struct Minisign {
        base::BoxedError error;  // the signature verifier's failure
        bool operator==(const Minisign&) const = default;
    };
    struct Base64 {
        base::BoxedError error;  // the base64 decoder's failure
        bool operator==(const Base64&) const = default;
    };
    struct SignatureUtf8 {
        std::string signature;
        bool operator==(const SignatureUtf8&) const = default;
    };
    // An ApiError can reach a CoreError by two routes: directly in FailedToExecuteApi, or through
    // this alternative inside ZavikUpdater. Code that searches for one must look in both places.
    struct ZavikApi {
        ApiError error;
        bool operator==(const ZavikApi&) const = default;
    };
    struct Network {
        std::string message;
        bool operator==(const Network&) const = default;
    };
    struct ReleaseNotFound {
        bool operator==(const ReleaseNotFound&) const = default;
    };
    struct Builder {
        std::string message;
        bool operator==(const Builder&) const = default;
    };
    struct Extract {
        std::string message;
        bool operator==(const Extract&) const = default;
    };
    struct UnsupportedLinuxPackage {
        bool operator==(const UnsupportedLinuxPackage&) const = default;
    };
    struct UnsupportedOs {
        bool operator==(const UnsupportedOs&) const = default;
    };
    struct UnsupportedArch {
        bool operator==(const UnsupportedArch&) const = default;
    };
    struct InvalidUpdaterFormat {
        bool operator==(const InvalidUpdaterFormat&) const = default;
    };
    struct TargetNotFound {
        std::string target;
        bool operator==(const TargetNotFound&) const = default;
    };
    struct UpToDate {
        bool operator==(const UpToDate&) const = default;
    };
    // Here field and expected are both strings, so their order matters in a braced initialiser.
    // The offending value is kept as JSON, not as text, and takes part in equality.
    struct InvalidResponseType {
        std::string field;
        std::string expected;
        base::Json found;
        bool operator==(const InvalidResponseType&) const = default;
    };
    struct Http {
        base::BoxedError error;
        bool operator==(const Http&) const = default;
    };
    struct InvalidHeaderValue {
        runtime::HeaderValueError error;
        bool operator==(const InvalidHeaderValue&) const = default;
    };

    using Value = std::variant<Io, Semver, Json, Minisign, Base64, SignatureUtf8, ZavikApi, Network,
                               ReleaseNotFound, Builder, Extract, UnsupportedLinuxPackage, UnsupportedOs,
                               UnsupportedArch, InvalidUpdaterFormat, TargetNotFound, UpToDate,
                               InvalidResponseType, Http, InvalidHeaderValue>;

    // Converts implicitly from an alternative, but only one level deep: to become a CoreError, the
    // result is first wrapped in CoreError::ZavikUpdater.
    template <base::VariantAlternative<Value> T>
    UpdaterError(T&& value) : value_(std::forward<T>(value)) {}

    const Value& value() const { return value_; }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value_); }
    // Null when another alternative is held; otherwise a pointer into this object, valid only as
    // long as the object keeps that alternative.
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value_); }

    std::string message() const;
    std::string debug() const;
    std::string_view name() const;

    bool operator==(const UpdaterError&) const = default;

private:
    Value value_;
};

}  // namespace zavik::core
