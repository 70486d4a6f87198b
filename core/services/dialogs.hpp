#pragma once
// Native file dialogs and message boxes for the dialog module and the
// self-updater's questions.
//
// The dialog itself lives on the loop thread (the toolkit is not
// thread-safe) and is shown without blocking the loop, so the windows go on
// running and several dialogs may be open at once, each answering its own
// caller. The start_ operations return at once and answer through a callback
// on the loop thread, so that nobody waits for the user; the run_ and ask_
// operations block their caller, without a time limit, until the user closes
// the dialog. Call those from any thread but the loop thread: waiting there
// would stop the loop that has to show the dialog, a fault of our own code
// and fatal.
//
// Texts reach the toolkit cut to the bounds of platform/toolkit/toolkit_bounds.hpp.
//
// A dialog that cannot be asked fails with the runtime's error: the loop no
// longer takes messages (FailedToSendMessage), the owner window is gone or
// the answer was lost (FailedToReceiveMessage). Cancelling is no failure.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/services/dialog_level.hpp"
#include "runtime/loop_context.hpp"
#include "runtime/loop_message.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/window_dispatcher.hpp"

namespace zavik::core {
class ApplicationHandle;
class WindowHandle;
}  // namespace zavik::core

namespace zavik::core::services {

template <class T>
using DialogResult = std::expected<T, runtime::RuntimeError>;

// Called once: with the answer, or with the runtime's error when the dialog
// could not be shown or the loop ended before the user answered.
template <class T>
using DialogDone = std::move_only_function<void(DialogResult<T>)>;

// One of the dialogs open at once for pages, across the client; given back
// when destroyed.
class DialogSlot {
public:
    DialogSlot() = default;
    ~DialogSlot();
    DialogSlot(DialogSlot&& other) noexcept;
    DialogSlot& operator=(DialogSlot&& other) noexcept;
    DialogSlot(const DialogSlot&) = delete;
    DialogSlot& operator=(const DialogSlot&) = delete;
    explicit operator bool() const { return held_; }
    void release();

private:
    friend std::optional<DialogSlot> take_dialog_slot(std::size_t most);
    bool held_ = false;
};

// A slot while fewer than `most` are taken; none otherwise.
std::optional<DialogSlot> take_dialog_slot(std::size_t most);
std::size_t dialog_slots_taken();

// What a message box shows of its message, for every dialog of the process
// (LimitsSettings::dialogMessageBytes, set at start-up): a longer message is
// cut on a character boundary and followed by a line
// "\u2026 (N more bytes not shown)".
void set_dialog_message_bytes(std::size_t most);
std::size_t dialog_message_bytes();
// "at most {most} dialogs may be open at once"
std::string too_many_dialogs_text(std::size_t most);

// The buttons of a message box; the answer is true only for the affirmative
// one (OK, Yes, or the first custom label).
struct DialogButtons {
    struct OkOnly {
        bool operator==(const OkOnly&) const = default;
    };
    struct OkAndCancel {
        bool operator==(const OkAndCancel&) const = default;
    };
    struct YesAndNo {
        bool operator==(const YesAndNo&) const = default;
    };
    struct CustomOk {
        std::string label;
        bool operator==(const CustomOk&) const = default;
    };
    struct CustomOkAndCancel {
        std::string affirmative;
        std::string negative;
        bool operator==(const CustomOkAndCancel&) const = default;
    };
    using Value = std::variant<OkOnly, OkAndCancel, YesAndNo, CustomOk, CustomOkAndCancel>;
    Value value = OkOnly{};
    bool operator==(const DialogButtons&) const = default;
};

struct MessageDialogRequest {
    std::string title;
    std::string message;
    DialogLevel level = DialogLevel::Info;
    DialogButtons buttons;
    std::optional<runtime::NativeWindowHandle> owner;
};

// Info, OK only, no owner.
MessageDialogRequest new_message_dialog(std::string title, std::string message);
MessageDialogRequest set_dialog_buttons(MessageDialogRequest request, DialogButtons buttons);
// True for the affirmative button; any other way of closing the box is false.
DialogResult<bool> run_message_dialog(const runtime::LoopContext& loop, MessageDialogRequest request);
void start_message_dialog(const runtime::LoopContext& loop, MessageDialogRequest request, DialogDone<bool> done);

struct FileDialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "png" lists *.png
    bool operator==(const FileDialogFilter&) const = default;
};

// A new request has no filters, start directory, file name, title or owner.
struct FileDialogRequest {
    std::vector<FileDialogFilter> filters;
    std::optional<std::filesystem::path> start_directory;
    std::optional<std::string> file_name;
    std::optional<std::string> title;  // none keeps the dialog's own caption
    std::optional<runtime::NativeWindowHandle> owner;
};

void set_file_dialog_title(FileDialogRequest& request, std::string title);
void add_file_dialog_filter(FileDialogRequest& request, std::string name, std::vector<std::string> extensions);
void set_start_directory(FileDialogRequest& request, const std::filesystem::path& path);

// Start directory and file name from a page's path: an existing folder
// opens there; otherwise its parent (when it has one) opens and its last
// name is suggested. Empty and doubled separators and inner "." go first.
FileDialogRequest apply_default_path(FileDialogRequest request, const std::filesystem::path& path);

// None when the user cancelled.
using PickedPath = std::optional<std::filesystem::path>;
using PickedPaths = std::optional<std::vector<std::filesystem::path>>;

DialogResult<PickedPath> run_open_file_dialog(const runtime::LoopContext& loop, FileDialogRequest request);
DialogResult<PickedPaths> run_open_files_dialog(const runtime::LoopContext& loop, FileDialogRequest request);
DialogResult<PickedPath> run_open_folder_dialog(const runtime::LoopContext& loop, FileDialogRequest request);
DialogResult<PickedPaths> run_open_folders_dialog(const runtime::LoopContext& loop, FileDialogRequest request);
// The name may be new; replacing an existing file is confirmed in the dialog.
DialogResult<PickedPath> run_save_file_dialog(const runtime::LoopContext& loop, FileDialogRequest request);
// Any kind of file dialog; the picked paths in the dialog's order, none when cancelled.
void start_file_dialog(const runtime::LoopContext& loop, FileDialogRequest request,
                       platform::toolkit::FileDialogKind kind, DialogDone<platform::toolkit::FileDialogAnswer> done);

// A Yes/No box at the information level: true only for Yes; No, Escape and
// the close box are false. With an owner the box is transient for it (its
// native handle is asked first, which fails once the window has closed);
// with none (null) it has no parent window.
DialogResult<bool> ask_yes_no(const runtime::LoopContext& loop, const runtime::WindowDispatcher* owner,
                              std::string_view title, std::string_view message);
DialogResult<bool> ask_yes_no(const ApplicationHandle& app, const WindowHandle* owner, std::string_view title,
                              std::string_view message);
// The same for a caller that hands its texts over.
DialogResult<bool> ask_yes_no_owned(const ApplicationHandle& app, const WindowHandle* owner, std::string title,
                                    std::string message);

}  // namespace zavik::core::services
