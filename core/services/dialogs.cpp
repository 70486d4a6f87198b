/*
 * Turns dialog requests into toolkit options and has the dialogs shown on the event-loop thread.
 * The blocking calls go through ask_on_loop, which holds the calling thread until the answer comes
 * and is fatal on the loop thread; the start functions go through start_on_loop and give the
 * answer to a callback. Both kinds build the options before posting, so the posted job just shows
 * the dialog. Separately, take_dialog_slot hands out slots counted in an atomic; the functions
 * that show dialogs take none themselves.
 */
#include "core/services/dialogs.hpp"

#include <atomic>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/decode_error.hpp"
#include "base/fatal.hpp"
#include "config/limits.hpp"
#include "core/application/manager.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"
#include "runtime/dispatch.hpp"

namespace zavik::core::services {

namespace {

namespace toolkit = platform::toolkit;

toolkit::MessageLevel toolkit_level(DialogLevel level) {
    switch (level) {
    case DialogLevel::Warning: return toolkit::MessageLevel::Warning;
    case DialogLevel::Error: return toolkit::MessageLevel::Error;
    case DialogLevel::Info: break;
    }
    // Info arrives here, and so would a number cast to the enum that matches no case.
    return toolkit::MessageLevel::Info;
}

// Returns a string of its own, so the options do not depend on the request's text.
std::string cut(std::string_view text, std::size_t most) { return std::string(toolkit::bounded_text(text, most)); }

toolkit::MessageButtons toolkit_buttons(const DialogButtons& buttons) {
    using K = toolkit::MessageButtons::Kind;
    constexpr auto most = toolkit::kMaxDialogLabelBytes;
    return std::visit(
        [](const auto& set) -> toolkit::MessageButtons {
            using B = std::decay_t<decltype(set)>;
            if constexpr (std::is_same_v<B, DialogButtons::OkAndCancel>) {
                return {K::OkCancel, {}, {}};
            } else if constexpr (std::is_same_v<B, DialogButtons::YesAndNo>) {
                return {K::YesNo, {}, {}};
            } else if constexpr (std::is_same_v<B, DialogButtons::CustomOk>) {
                return {K::CustomOk, cut(set.label, most), {}};
            } else if constexpr (std::is_same_v<B, DialogButtons::CustomOkAndCancel>) {
                return {K::CustomOkCancel, cut(set.affirmative, most), cut(set.negative, most)};
            } else {
                // Any alternative not named above ends as a single Ok button, so a new one added
                // to DialogButtons compiles without a branch here and shows just Ok.
                return {K::Ok, {}, {}};
            }
        },
        buttons.value);
}

void refuse_loop_thread(const runtime::LoopContext& loop) {
    // The waiting thread would be the one that has to run the posted job, so the answer could
    // never come.
    if (loop.on_loop_thread()) {
        base::fatal("a native dialog cannot be waited for on the event-loop thread");
    }
}

// Shows the dialog on the loop thread and waits here for its one answer.
template <class Answer, class Show>
DialogResult<Answer> ask_on_loop(const runtime::LoopContext& loop, Show show) {
    refuse_loop_thread(loop);
    return runtime::deliver_and_wait<Answer>(loop, [&](runtime::ReplySender<Answer> sender) {
        // The job moves its captures out when it runs, so it is good for one run.
        return runtime::LoopMessage(runtime::LoopMessage::Job{
            [loop, show = std::move(show), reply = std::move(sender)]() mutable {
                // The dialog can stay open after this job has returned, so the reply sender moves
                // into the answer callback and does not stay in the job.
                show(loop.target->dialogs(), [reply = std::move(reply)](Answer answer) mutable {
                    reply.send(std::move(answer));
                });
            }});
    });
}

// The request as the toolkit gets it, every text cut to its bound. The
// number of filters and extensions is judged by the callers that take them
// from a page.
toolkit::FileDialogOptions file_options(FileDialogRequest request, toolkit::FileDialogKind kind) {
    toolkit::FileDialogOptions options;
    options.kind = kind;
    if (request.title) options.title = cut(*request.title, toolkit::kMaxTitleBytes);
    // The extensions png and jpg become the patterns *.png and *.jpg. An extension is expected
    // without its dot, as ".png" would give "*..png".
    for (auto& filter : request.filters) {
        toolkit::FileFilter patterns{cut(filter.name, toolkit::kMaxDialogLabelBytes), {}};
        for (const auto& extension : filter.extensions) {
            // "*" lists every file, also those without an extension.
            patterns.patterns.push_back(extension == "*" ? std::string("*")
                                                         : "*." + cut(extension, toolkit::kMaxDialogLabelBytes));
        }
        options.filters.push_back(std::move(patterns));
    }
    // The directory is passed on whole: a shortened path would name another place.
    options.start_directory = std::move(request.start_directory);
    if (request.file_name) options.file_name = cut(*request.file_name, toolkit::kMaxDialogLabelBytes);
    options.owner = request.owner;
    return options;
}

std::atomic<std::size_t> g_dialog_message_bytes{config::limits::kDialogMessageBytes};

// A message past the bound is cut, and says how much of it the user does not see.
std::string shown_message(std::string message) {
    // Loaded once, so the test and the cut use the same bound even if it is changed in between.
    const std::size_t most = g_dialog_message_bytes.load();
    if (message.size() <= most) return message;
    // A copy, so that the open box does not keep the longer message's capacity.
    const std::string_view kept = toolkit::bounded_text(message, most);
    // Counted from what was kept, not from the bound, so the number holds if the cut falls short
    // of it. With a bound of 10 and 25 ASCII bytes of which 10 are kept, the note says 15 more
    // bytes. The note is added on top, so the result can be longer than the bound.
    const std::size_t left = message.size() - kept.size();
    return fmt::format("{}\n\u2026 ({} more {} not shown)", kept, left, left == 1 ? "byte" : "bytes");
}

toolkit::MessageBoxOptions message_options(MessageDialogRequest request) {
    return {cut(request.title, toolkit::kMaxTitleBytes), shown_message(std::move(request.message)),
            toolkit_level(request.level), toolkit_buttons(request.buttons), request.owner};
}

// The caller's callback, called once: by the dialog's answer, or with
// FailedToReceiveMessage when the loop drops the dialog unanswered.
template <class Answer>
struct AnswerOnce {
    DialogDone<Answer> done;

    explicit AnswerOnce(DialogDone<Answer> callback) : done(std::move(callback)) {}
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;
    // Runs when the last holder lets go; after an answer the callback is already empty and this
    // does nothing.
    ~AnswerOnce() { answer(std::unexpected(runtime::RuntimeError(runtime::RuntimeError::FailedToReceiveMessage{}))); }

    void answer(DialogResult<Answer> result) {
        // Emptied before it is called, so a second answer, or one made from inside the callback,
        // finds nothing to call.
        if (auto callback = std::exchange(done, nullptr)) callback(std::move(result));
    }
};

// Shows the dialog on the loop thread; `done` gets its answer there.
template <class Answer, class Show>
void start_on_loop(const runtime::LoopContext& loop, Show show, DialogDone<Answer> done) {
    // Held by this function, the posted job and the dialog's callback together, so the failure
    // answer comes once none of them can answer any more.
    auto once = std::make_shared<AnswerOnce<Answer>>(std::move(done));
    auto delivered = runtime::deliver_loop_message(
        loop, runtime::LoopMessage(runtime::LoopMessage::Job{[loop, show = std::move(show), once]() mutable {
            show(loop.target->dialogs(), [once](Answer answer) mutable { once->answer(std::move(answer)); });
        }}));
    // The local pointer has kept the callback alive even if the job was destroyed, so the caller
    // gets the delivery's own error and not the destructor's. In this case the callback runs on
    // the calling thread.
    if (!delivered) once->answer(std::unexpected(std::move(delivered.error())));
}

DialogResult<toolkit::FileDialogAnswer> run_file_dialog(const runtime::LoopContext& loop, FileDialogRequest request,
                                                        toolkit::FileDialogKind kind) {
    return ask_on_loop<toolkit::FileDialogAnswer>(
        loop, [options = file_options(std::move(request), kind)](toolkit::Dialogs& dialogs, auto done) mutable {
            dialogs.show_file_dialog(std::move(options), std::move(done));
        });
}

// An absent list and an empty one both become an empty PickedPath, so callers have one case to
// test for nothing picked. Of several paths the first is kept.
DialogResult<PickedPath> single(DialogResult<toolkit::FileDialogAnswer> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer || (*answer)->empty()) return PickedPath{};
    return PickedPath(std::move((*answer)->front()));
}

// Unlike single, this passes the list on as it came, so an empty list stays distinct from an
// absent one.
DialogResult<PickedPaths> several(DialogResult<toolkit::FileDialogAnswer> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return std::move(*answer);
}

}  // namespace

MessageDialogRequest new_message_dialog(std::string title, std::string message) {
    MessageDialogRequest request;
    request.title = std::move(title);
    request.message = std::move(message);
    return request;
}

// Takes and returns the request by value, so it can be wrapped around new_message_dialog in one
// expression, as ask_yes_no does.
MessageDialogRequest set_dialog_buttons(MessageDialogRequest request, DialogButtons buttons) {
    request.buttons = std::move(buttons);
    return request;
}

DialogResult<bool> run_message_dialog(const runtime::LoopContext& loop, MessageDialogRequest request) {
    return ask_on_loop<bool>(loop, [options = message_options(std::move(request))](toolkit::Dialogs& dialogs,
                                                                                   auto done) mutable {
        dialogs.show_message_box(std::move(options), std::move(done));
    });
}

// Has no check for the loop thread, because nothing here waits for the answer.
void start_message_dialog(const runtime::LoopContext& loop, MessageDialogRequest request, DialogDone<bool> done) {
    start_on_loop<bool>(
        loop,
        [options = message_options(std::move(request))](toolkit::Dialogs& dialogs, auto answer) mutable {
            dialogs.show_message_box(std::move(options), std::move(answer));
        },
        std::move(done));
}

void start_file_dialog(const runtime::LoopContext& loop, FileDialogRequest request, toolkit::FileDialogKind kind,
                       DialogDone<toolkit::FileDialogAnswer> done) {
    start_on_loop<toolkit::FileDialogAnswer>(
        loop,
        [options = file_options(std::move(request), kind)](toolkit::Dialogs& dialogs, auto answer) mutable {
            dialogs.show_file_dialog(std::move(options), std::move(answer));
        },
        std::move(done));
}

namespace {
// The number of slots held now in the whole process: take_dialog_slot raises it and release lowers
// it.
std::atomic<std::size_t> g_dialog_slots{0};
}  // namespace

DialogSlot::~DialogSlot() { release(); }
// The source gives up its claim, so the slot is counted back once, by its new holder.
DialogSlot::DialogSlot(DialogSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
DialogSlot& DialogSlot::operator=(DialogSlot&& other) noexcept {
    // Without this test, moving a slot onto itself would give it back.
    if (this != &other) {
        // The slot held so far is returned first; overwriting the flag alone would leave it
        // counted for good.
        release();
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}
void DialogSlot::release() {
    // The exchange makes a repeated release harmless: the second finds false and leaves the count
    // alone.
    if (std::exchange(held_, false)) g_dialog_slots.fetch_sub(1);
}

std::optional<DialogSlot> take_dialog_slot(std::size_t most) {
    std::size_t taken = g_dialog_slots.load();
    // A failed exchange loads the current count into `taken`, so the limit is tested again on the
    // fresh value. With a limit of 4 and 3 taken, two racing callers both read 3; one makes it 4,
    // and the other then sees 4 and gets nothing. A separate test and increment could let both
    // through.
    do {
        if (taken >= most) return std::nullopt;
    } while (!g_dialog_slots.compare_exchange_weak(taken, taken + 1));
    DialogSlot slot;
    // Marked after the count was raised, so the destructor takes off exactly what was added.
    slot.held_ = true;
    return slot;
}

std::size_t dialog_slots_taken() { return g_dialog_slots.load(); }

// Applies to messages converted from now on; a box already open keeps the text it was given.
void set_dialog_message_bytes(std::size_t most) { g_dialog_message_bytes.store(most); }
std::size_t dialog_message_bytes() { return g_dialog_message_bytes.load(); }

std::string too_many_dialogs_text(std::size_t most) {
    return fmt::format("at most {} dialogs may be open at once", most);
}

void set_file_dialog_title(FileDialogRequest& request, std::string title) { request.title = std::move(title); }

void add_file_dialog_filter(FileDialogRequest& request, std::string name, std::vector<std::string> extensions) {
    // Appended, so the filters keep the order of the calls.
    request.filters.push_back({std::move(name), std::move(extensions)});
}

void set_start_directory(FileDialogRequest& request, const std::filesystem::path& path) {
    request.start_directory = path;
}

// Splits a suggested path into the directory to open in and the file name to offer. If
// /home/u/docs is a directory, it becomes the start directory whole; /home/u/new.txt, a file or
// not there yet, gives /home/u and new.txt.
FileDialogRequest apply_default_path(FileDialogRequest request, const std::filesystem::path& path) {
    // An empty path leaves the request as it was, with any start directory set earlier.
    if (path.empty()) {
        return request;
    }
    // Components joined again: empty ones (doubled or trailing separators)
    // and every "." but a leading one go; "..", the root and the rest stay.
    std::filesystem::path normal;
    // Tells a "." at the start from later ones: "./a/./b/" has the parts ".", "a", ".", "b" and an
    // empty one, and becomes "./a/b".
    bool leading = true;
    for (const auto& part : path) {
        if (part.empty() || (part == "." && !leading)) {
            continue;
        }
        normal /= part;
        leading = false;
    }
    // The error_code overloads do not throw. A path that cannot be examined counts as not existing
    // and is split by name below.
    std::error_code ec;
    if (std::filesystem::exists(normal, ec) && !std::filesystem::is_regular_file(normal, ec)) {
        request.start_directory = normal;
        return request;
    }
    const auto name = normal.filename();
    // The root has an empty file name, and a path may end in "." or ".."; none of these can be
    // offered as a name to save under.
    const bool has_name = !name.empty() && name != "." && name != "..";
    // "/new.txt" has the parent "/", while a bare "new.txt" has none and goes to the next branch.
    if (has_name && normal.has_parent_path()) {
        auto parent = normal.parent_path();
        request.start_directory = parent;
        request.file_name = base::lossy_utf8(name.native());
    } else if (has_name) {
        // A bare name: only the suggestion; the dialog opens where it likes.
        request.file_name = base::lossy_utf8(name.native());
    } else {
        // Reached by a path such as "missing/..", which does not exist and has no usable last
        // name; it is passed on whole.
        request.start_directory = normal;
    }
    return request;
}

// The five blocking file dialogs differ in the kind they ask for and in whether single or several
// shapes the answer.
DialogResult<PickedPath> run_open_file_dialog(const runtime::LoopContext& loop, FileDialogRequest request) {
    return single(run_file_dialog(loop, std::move(request), toolkit::FileDialogKind::OpenFile));
}
DialogResult<PickedPaths> run_open_files_dialog(const runtime::LoopContext& loop, FileDialogRequest request) {
    return several(run_file_dialog(loop, std::move(request), toolkit::FileDialogKind::OpenFiles));
}
DialogResult<PickedPath> run_open_folder_dialog(const runtime::LoopContext& loop, FileDialogRequest request) {
    return single(run_file_dialog(loop, std::move(request), toolkit::FileDialogKind::OpenFolder));
}
DialogResult<PickedPaths> run_open_folders_dialog(const runtime::LoopContext& loop, FileDialogRequest request) {
    return several(run_file_dialog(loop, std::move(request), toolkit::FileDialogKind::OpenFolders));
}
DialogResult<PickedPath> run_save_file_dialog(const runtime::LoopContext& loop, FileDialogRequest request) {
    return single(run_file_dialog(loop, std::move(request), toolkit::FileDialogKind::SaveFile));
}

DialogResult<bool> ask_yes_no(const runtime::LoopContext& loop, const runtime::WindowDispatcher* owner,
                              std::string_view title, std::string_view message) {
    // Checked here as well as in ask_on_loop, so that on the loop thread the call ends before the
    // owner's window handle is asked for.
    refuse_loop_thread(loop);
    auto request = set_dialog_buttons(new_message_dialog(std::string(title), std::string(message)),
                                      DialogButtons{DialogButtons::YesAndNo{}});
    if (owner) {
        auto handle = owner->get_native_window_handle();
        if (!handle) {
            // Without the owner's handle the question is not shown at all, rather than shown
            // without an owner.
            return std::unexpected(std::move(handle.error()));
        }
        request.owner = *handle;
    }
    return run_message_dialog(loop, std::move(request));
}

DialogResult<bool> ask_yes_no(const ApplicationHandle& app, const WindowHandle* owner, std::string_view title,
                              std::string_view message) {
    // A null owner gives a dialog that belongs to no window. A given one must live until this
    // returns, as its dispatcher is passed on by address.
    return ask_yes_no(app.loop(), owner ? &owner->dispatcher() : nullptr, title, message);
}

// Takes the texts by value, so they live in this call until the answer has come, whatever becomes
// of the caller's own strings.
DialogResult<bool> ask_yes_no_owned(const ApplicationHandle& app, const WindowHandle* owner, std::string title,
                                    std::string message) {
    return ask_yes_no(app, owner, title, message);
}

}  // namespace zavik::core::services
