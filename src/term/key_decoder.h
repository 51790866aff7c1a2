#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "term/event.h"

namespace quorl::term {

// How long a reader waits for more bytes after a lone ESC (or any unfinished sequence) before
// it takes the ESC as the Esc key. Terminals send a whole sequence in one write, so a short
// wait is enough; it only delays the Esc key itself.
inline constexpr std::chrono::milliseconds kEscapeWait{50};

// Longest escape sequence held while waiting for its end; longer ones are dropped as noise.
inline constexpr std::size_t kMaxSequenceBytes = 64;

// Bytes of one paste kept; the rest of a longer paste is read to its end and dropped.
inline constexpr std::size_t kMaxPasteBytes = 16 * 1024;

// How long a paste whose end marker never came may go without bytes before it is taken as
// ended. Terminals send a paste in a burst; this only guards against a lost end marker, which
// would otherwise turn every later key into pasted text.
inline constexpr std::chrono::milliseconds kPasteIdleEnd{2000};

// Outcome of decoding the front of a byte string.
struct DecodeStep {
    enum class Status {
        Event,     // `event` decoded from the first `consumed` bytes
        Skip,      // the first `consumed` bytes mean nothing we report (unknown sequence)
        NeedMore,  // the bytes may be the start of a longer sequence: wait for more
        PasteStart,  // the first `consumed` bytes open a bracketed paste (CSI 200 ~)
    };
    Status status;
    std::size_t consumed = 0;
    Event event{};
};

// Decodes the first event of `bytes` (not empty). With `more_may_follow` false, nothing is
// awaited: a lone ESC is the Esc key, an unfinished sequence falls apart into its bytes, an
// unfinished UTF-8 character is U+FFFD. Pure; never throws for any input.
//
// Understood: UTF-8 characters; C0 controls (Ctrl+letter, Tab, Enter = CR, Backspace = DEL or
// BS, Ctrl+Space = NUL); ESC + key = Alt+key; CSI and SS3 cursor, editing and function keys with
// xterm modifier parameters; CSI u and CSI 27;m;k~ (Shift+Enter and the like); focus in/out;
// mouse reports in X10 (CSI M b x y), SGR (CSI < b;x;y M/m) and urxvt (CSI b;x;y M) forms;
// the start of a bracketed paste (CSI 200 ~), whose text KeyDecoder collects.
DecodeStep decode_event(std::string_view bytes, bool more_may_follow);

// Stateful decoder over successive reads: holds an unfinished tail between feeds, so a
// sequence cut across two reads decodes as if read at once. Between CSI 200 ~ and CSI 201 ~
// every byte is pasted text: it becomes one PasteEvent and never a key.
class KeyDecoder {
  public:
    // Appends to `out` every event the held bytes plus `bytes` complete.
    void feed(std::string_view bytes, std::vector<Event>& out);
    // Bytes are held that may still become a longer sequence, or a paste is open; wait
    // (kEscapeWait, or kPasteIdleEnd in a paste), then flush().
    bool has_pending() const { return !pending_.empty() || pasting_; }
    bool in_paste() const { return pasting_; }
    // No more bytes came in time: the held bytes stand as they are, and an open paste ends.
    void flush(std::vector<Event>& out);

  private:
    void drain(bool more_may_follow, std::vector<Event>& out);
    // Takes pasted bytes from the front of `rest`; false when the end marker is not there yet.
    bool take_paste(std::string_view& rest, bool more_may_follow, std::vector<Event>& out);
    void end_paste(std::vector<Event>& out);

    std::string pending_;
    bool pasting_ = false;
    std::string paste_;     // raw pasted bytes so far, at most kMaxPasteBytes
    bool paste_cut_ = false;
};

}  // namespace quorl::term
