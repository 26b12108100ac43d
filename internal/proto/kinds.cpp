/*
 * Keeps one row per message kind in a process-wide array indexed by kind number, holding its name,
 * payload limit, decoder and optional in-place encoder. Names and limits are built in, while the
 * function pointers start null and are written by the registration functions through KindTable.
 * The first look-up runs that registration, then publishes the array's address in an atomic, and
 * later look-ups in KindOf index the array directly without coming back here. Rows are meant to
 * stay unchanged after that publication, since readers take no lock.
 */
#include "internal/proto/kinds.h"

#include <array>

namespace quarn::proto {

namespace {

using Table = std::array<KindInfo, kinds::kLast + 1>;

// Built on the first call and shared by set() and kindOfFirst, so both work on the same rows. The
// reference is mutable because registration fills in the pointers later.
Table& table() {
  static Table t = [] {
    // A row's position is its kind number, so the empty row 0 must stay: it puts "Hello" at index
    // 1 and "Recording" at index 68. Swapping two rows would give each kind the other's limit.
    // EncodeTo is left out and defaults to null.
    Table k = {{
        {"", 0, nullptr},
        {"Hello", 16384, nullptr},                // 1
        {"VideoConfig", 16384, nullptr},          // 2
        {"VideoFrame", 33554432, nullptr},        // 3
        {"CursorShape", 33554432, nullptr},       // 4
        {"CursorPos", 25, nullptr},               // 5
        {"Key", 6, nullptr},                      // 6
        {"Text", 4098, nullptr},                  // 7
        {"Pointer", 19, nullptr},                 // 8
        {"Wheel", 20, nullptr},                   // 9
        {"KeyframeReq", 18, nullptr},             // 10
        {"Ping", 16, nullptr},                    // 11
        {"Pong", 16, nullptr},                    // 12
        {"Status", 65538, nullptr},               // 13
        {"InputReset", 0, nullptr},               // 14
        {"LockState", 2, nullptr},                // 15
        {"InputStatus", 1027, nullptr},           // 16
        {"ClipboardState", 1, nullptr},           // 17
        {"ClipboardChunk", 32784, nullptr},       // 18
        {"SecureAttention", 0, nullptr},          // 19
        {"CaptureStamp", 16, nullptr},            // 20
        {"VideoMode", 11, nullptr},               // 21
        {"VideoTelemetry", 2048, nullptr},        // 22
        {"ShellStart", 4, nullptr},               // 23
        {"ShellReady", 2052, nullptr},            // 24
        {"ShellInput", 32768, nullptr},           // 25
        {"ShellOutput", 32768, nullptr},          // 26
        {"ShellResize", 4, nullptr},              // 27
        {"ShellClose", 0, nullptr},               // 28
        {"ShellExit", 1030, nullptr},             // 29
        {"SystemProfile", 65536, nullptr},        // 30
        {"AdminRights", 0, nullptr},              // 31
        {"ScreenList", 215, nullptr},             // 32
        {"SelectScreen", 5, nullptr},             // 33
        {"SyncOpen", 0, nullptr},                 // 34
        {"SyncState", 515, nullptr},              // 35
        {"SyncOffer", 1070, nullptr},             // 36
        {"SyncChunk", 65548, nullptr},            // 37
        {"SyncAck", 13, nullptr},                 // 38
        {"SyncCancel", 4, nullptr},               // 39
        {"SyncRemove", 1026, nullptr},            // 40
        {"SyncFree", 8, nullptr},                 // 41
        {"SyncPriority", 1, nullptr},             // 42
        {"PointState", 1027, nullptr},            // 43
        {"Point", 17, nullptr},                   // 44
        {"ControlState", 1027, nullptr},          // 45
        {"RemoteAction", 1, nullptr},             // 46
        {"LockOffer", 1, nullptr},                // 47
        {"LockOnEnd", 2, nullptr},                // 48
        {"AssistState", 1029, nullptr},           // 49
        {"Bubble", 487, nullptr},                 // 50
        {"BubbleAnswer", 5, nullptr},             // 51
        {"Ink", 2066, nullptr},                   // 52
        {"HeldClick", 20, nullptr},               // 53
        {"AIRequest", 25088, nullptr},            // 54
        {"AIResult", 8389634, nullptr},           // 55
        {"ShellExec", 4096, nullptr},             // 56
        {"AIWorkflow", 524288, nullptr},          // 57
        {"AIWorkflowEvent", 8593412, nullptr},    // 58
        {"AIPresentation", 17410, nullptr},       // 59
        {"AIPresentationResult", 4096, nullptr},  // 60
        {"ScriptExec", 1573888, nullptr},         // 61
        {"PostitState", 65536, nullptr},          // 62
        {"PostitEdit", 65536, nullptr},           // 63
        {"ExactTile", 4194341, nullptr},          // 64
        {"ExactClear", 8208, nullptr},            // 65
        {"ExactAck", 16, nullptr},                // 66
        {"VideoPart", 65560, nullptr},            // 67
        {"Recording", 1, nullptr},                // 68
    }};
    return k;
  }();
  return t;
}

}  // namespace

// Overwrites both pointers of the row, so a second registration of a kind replaces the first. The
// index is not range-checked; t comes from a record's kType and must not exceed kLast.
void KindTable::set(MsgType t, Decoder d, SpanEncoder e) {
  table()[t].Decode = d;
  table()[t].EncodeTo = e;
}

namespace detail {

// Constant-initialized, so a look-up made during another file's static initialization already sees
// null and takes the filling path.
std::atomic<const KindInfo*> filled_kinds{nullptr};

const KindInfo* kindOfFirst(MsgType t) {
  // The language runs this initializer once, and threads arriving meanwhile wait for it. A
  // registration function must not call KindOf, which would re-enter the unfinished
  // initialization.
  static const Table& k_table = []() -> Table& {
    // Holds no data of its own; its writes land in table().
    KindTable k;
    RegisterCoreKinds(k);
    RegisterVideoControlKinds(k);
    RegisterInputKinds(k);
    RegisterClipboardKinds(k);
    RegisterAssistKinds(k);
    RegisterShellKinds(k);
    RegisterSyncKinds(k);
    RegisterProfileKinds(k);
    RegisterAIKinds(k);
    RegisterWorkflowKinds(k);
    RegisterPresentationKinds(k);
    RegisterScriptKinds(k);
    return table();
  }();
  // Release pairs with the acquire load in KindOf, so a thread that sees the pointer also sees the
  // filled rows. Several first callers may store the same address.
  filled_kinds.store(k_table.data(), std::memory_order_release);
  // Checked after publishing, so even a look-up of 0 or 69 leaves the table ready for later calls.
  if (t < kinds::kFirst || t > kinds::kLast) return nullptr;
  return &k_table[t];
}

}  // namespace detail

}  // namespace quarn::proto
