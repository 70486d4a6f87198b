/*
 * Checks the kind, code, message and debug text of IoError for each way of making one: from an
 * errno value, from a std::error_code, or from a kind and a text. BoxedError is then checked for
 * keeping its texts and its chain of causes, and for boxing an IoError. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>

#include "base/boxed_error.hpp"
#include "base/io_error.hpp"

using namespace zavik::base;

// The expected wording comes from strerror at run time, so the test does not depend on one
// platform's messages. EPROTO covers a code that maps to no specific kind yet still keeps its
// number.
TEST(IoError, OsErrorsReadLikeTheSystemWithTheirCode) {
    struct Case {
        int code;
        IoErrorKind kind;
        const char* kind_name;
    } cases[] = {
        {ENOENT, IoErrorKind::NotFound, "NotFound"},
        {EACCES, IoErrorKind::PermissionDenied, "PermissionDenied"},
        {EEXIST, IoErrorKind::AlreadyExists, "AlreadyExists"},
        {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty"},
        {EISDIR, IoErrorKind::IsADirectory, "IsADirectory"},
        {EPIPE, IoErrorKind::BrokenPipe, "BrokenPipe"},
        {EPROTO, IoErrorKind::Uncategorized, "Uncategorized"},
    };
    for (const auto& c : cases) {
        IoError e = IoError::from_errno(c.code);
        // Copied into a string at once, because a later strerror call may overwrite the buffer.
        std::string system_text = std::strerror(c.code);
        EXPECT_EQ(e.kind(), c.kind) << c.code;
        EXPECT_EQ(e.raw_os_error(), c.code);
        EXPECT_EQ(e.message(), system_text + " (os error " + std::to_string(c.code) + ")");
        EXPECT_EQ(e.debug(), "Os { code: " + std::to_string(c.code) + ", kind: " + c.kind_name + ", message: \"" +
                                 system_text + "\" }");
    }
}

TEST(IoError, MadeByTheProgramHasNoCode) {
    IoError e(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
    EXPECT_EQ(e.message(), "stream did not contain valid UTF-8");
    // A missing code is nullopt rather than 0, and the debug text takes the "Custom" form instead
    // of "Os".
    EXPECT_EQ(e.raw_os_error(), std::nullopt);
    EXPECT_EQ(e.debug(), "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
}

TEST(IoError, FromErrorCodeOfAFailedFilesystemCall) {
    // Passing an error_code selects the overload that reports failure without throwing. The test
    // relies on the path not existing.
    std::error_code code;
    (void)std::filesystem::file_size("/nonexistent/zavik-io-error-test", code);
    ASSERT_TRUE(code);
    IoError e = IoError::from_error_code(code);
    EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
    EXPECT_EQ(e, IoError::from_errno(ENOENT));

    // A category that is not the system's keeps only its text.
    IoError other = IoError::from_error_code(std::make_error_code(std::future_errc::no_state));
    // The numeric value of a future_errc must not be read as an errno, so the kind is Other and no
    // code is kept.
    EXPECT_EQ(other.kind(), IoErrorKind::Other);
    EXPECT_EQ(other.raw_os_error(), std::nullopt);
}

TEST(IoError, ARecreatedErrorKeepsKindAndText) {
    // The form in which a failure captured once is reported again later.
    IoError first = IoError::from_errno(ENOENT);
    // The first message already ends in "(os error N)", so the text must be kept as given, with
    // nothing added a second time.
    IoError again(first.kind(), first.message());
    EXPECT_EQ(again.kind(), IoErrorKind::NotFound);
    EXPECT_EQ(again.message(), first.message());
}

TEST(BoxedError, KeepsTextsAndCauseChain) {
    BoxedError inner("connection refused", "Refused");
    BoxedError outer("error sending request", "Request(Refused)", inner);
    BoxedError boxed = BoxedError::from(outer);  // boxing an already boxed error keeps its chain
    EXPECT_EQ(boxed.message(), "error sending request");
    EXPECT_EQ(boxed.debug(), "Request(Refused)");
    // Asserted, not expected, because the next lines dereference the cause.
    ASSERT_TRUE(boxed.cause());
    EXPECT_EQ(boxed.cause()->message(), "connection refused");
    EXPECT_FALSE(boxed.cause()->cause());
    EXPECT_EQ(boxed, outer);
    // The texts are equal here and only the cause is absent, so equality has to take the chain
    // into account.
    EXPECT_NE(boxed, BoxedError("error sending request", "Request(Refused)"));

    BoxedError io = BoxedError::from(IoError::from_errno(ENOENT));
    EXPECT_EQ(io.message(), IoError::from_errno(ENOENT).message());
    EXPECT_FALSE(io.cause());
}
