#pragma once
// The client's bounds in one table: the defaults of config::LimitsSettings,
// and what the module structs (shell, HTTP, dialogs) start from. A
// deployment changes them through LimitsSettings in its generated context;
// nothing else repeats these numbers.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zavik::config::limits {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = kKiB * 1024;
inline constexpr std::uint64_t kGiB = kMiB * 1024;

// ---- the memory budget ----
// What every page call, child, request and window holds at once.
inline constexpr std::uint64_t kMemoryBudgetBytes = kGiB;
// Room that only fixed, short texts take (refusals at a page's door, notes
// on its console): no share holder can fill it.
inline constexpr std::uint64_t kBudgetFloorBytes = 64 * kMiB;
// The room every call is admitted with for its answer, before its command
// runs: an answer whose script fits it always goes.
inline constexpr std::uint64_t kSmallAnswerBytes = 64 * kKiB;
// The longest any holder waits for room before it is answered with the
// budget's text.
inline constexpr std::uint32_t kBudgetWaitMillis = 30'000;
// What one window's page holds at most: its calls and their answers on
// their way, emit scripts, child event scripts, what its children and
// requests hold.
inline constexpr std::uint64_t kPageShareBytes = 256 * kMiB;
// Room each window's page keeps, that no other holder can take, promised
// from start-up for the most windows the client admits: a window's
// ordinary calls fit it alone, a 16 MiB readFile and its answer's script
// included.
inline constexpr std::uint64_t kPageGuaranteeBytes = 96 * kMiB;
// Room the client's own holders keep (the updater's check, start-up).
inline constexpr std::uint64_t kClientGuaranteeBytes = 32 * kMiB;
// The promises and the floor leave 1 GiB - 8 x 96 MiB - 32 MiB - 64 MiB =
// 160 MiB that nobody keeps, to be borrowed: a page reaches its share of
// 256 MiB when nobody else borrows.
// What one target's delivery of an emit script costs, as a multiple of the
// script's bytes: the client's own copy until the webview has it, and the
// web process's, which holds a script several times over (its text, the
// engine's string, its parse) until it has run it. One emit of 40 MiB to 8
// windows took the web processes 1.48 GB for its 320 MiB of scripts, about
// 4.6 times; with the client's copy, 6. Each target's script is reserved in
// its page's share at this many times its size.
inline constexpr std::uint64_t kEmitDeliveryCost = 6;
// What one child holds: its line pieces, its stdin queue, its event scripts.
inline constexpr std::uint64_t kChildShareBytes = 96 * kMiB;
// What one HTTP request holds: its body, its encoding, its answer and what
// the answer becomes.
inline constexpr std::uint64_t kHttpRequestShareBytes = 320 * kMiB;

// ---- page messages ----
// One message a page posts (a call's JSON text, in UTF-8). The largest calls
// that the other bounds admit are HTTP bodies of kHttpMaxBodyBytes sent as
// a list of numbers (a byte is at most "255," in the text), with room for the
// rest of the call beside them; a writeFile of the same size fits too.
inline constexpr std::uint64_t kPageMessageBytes = 4 * (256 * kMiB) + kMiB;

// ---- windows and dialogs ----
inline constexpr std::uint32_t kMaxOpenDialogs = 16;
// What a message box shows of its message at all; a longer one is cut and
// the box says how much it left out. Past the toolkit's label bound the
// message goes in a scrolled text view, which lays it out a part at a time.
inline constexpr std::uint64_t kDialogMessageBytes = kMiB;
inline constexpr std::uint32_t kMaxWindows = 8;

// ---- HTTP ----
inline constexpr std::uint64_t kHttpMaxBodyBytes = 256 * kMiB;
// Bytes of an answer reserved ahead of what arrived.
inline constexpr std::uint64_t kHttpReadAheadBytes = kMiB;
inline constexpr std::uint32_t kHttpRequestsInFlight = 128;
inline constexpr std::uint32_t kHttpClientInFlight = 16;
// What each HTTP client a page holds is counted at in the budget while it
// is held: its record, queue and transfer handles.
inline constexpr std::uint64_t kHttpClientRecordBytes = 64 * kKiB;
inline constexpr std::uint32_t kHttpClientKeptConnections = 4;
// Idle connections kept across every client, closed least recently used first.
inline constexpr std::uint32_t kHttpKeptConnections = 64;
// Requests waiting for room in the budget, every client together.
inline constexpr std::uint32_t kHttpQueuedRequests = 1024;

// ---- child processes ----
inline constexpr std::uint64_t kRunOutputBytes = 256 * kMiB;
inline constexpr std::uint32_t kChildScriptsInFlight = 16;
inline constexpr std::uint64_t kChildScriptBytesInFlight = 4 * kMiB;

}  // namespace zavik::config::limits
