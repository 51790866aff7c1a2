/*
 * Feeds terminal input bytes to a KeyDecoder and compares the key, mouse, focus and paste events
 * it appends to a list. feed() emits what is already certain and holds back an unfinished
 * sequence, character or paste; flush() says that nothing more is coming and turns the held bytes
 * into events. Many tests therefore compare input given at once with the same input cut into
 * pieces. The paste tests also check that pasted text does not come out as keys.
 */
#include "term/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::term {
namespace {

using Events = std::vector<Event>;

// Everything `bytes` decodes to when nothing more comes.
Events decode_all(const std::string& bytes) {
    // The flush matters for input that ends early: without it a lone ESC, a truncated character or
    // an open paste would stay in the decoder and be missing from the result.
    KeyDecoder d;
    Events out;
    d.feed(bytes, out);
    d.flush(out);
    return out;
}

KeyEvent key(KeyCode code, Modifiers m = kNoModifiers) {
    return KeyEvent::key(code, m);
}
KeyEvent ch(char32_t c, Modifiers m = kNoModifiers) {
    return KeyEvent::ch(c, m);
}
// Columns and rows count from zero, while the terminal's reports count from one: SGR 10;5 is
// column 9, row 4. The X10 form also adds 32 to each byte, so \xff is 255 - 33 = column 222 and
// \x80 is 128 - 33 = row 95.
MouseEvent mouse(MouseKind kind, MouseButton button, std::uint16_t column, std::uint16_t row,
                 Modifiers m = 0) {
    return MouseEvent{kind, button, column, row, m};
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    Events expected;
};

TEST(KeyDecoder, DecodesEachSequenceToItsEvents) {
    // Modifier parameters are one more than a bit mask of shift 1, alt 2 and control 4: in 1;5A, 5
    // - 1 = 4 is control, and in 3;6~, 6 - 1 = 5 is shift with control. X10 and urxvt add 32 to
    // the button code: "p" is 112 - 32 = 80, which is 64 for the wheel plus 16 for control, and
    // urxvt's 97 is 65, wheel down. SGR sends the code as it is, and marks a release with a final
    // "m".
    const std::vector<DecodeCase> cases = {
        {"letters", "ab", {ch('a'), ch('b')}},
        {"upper case carries shift", "Q", {ch('Q', kShift)}},
        {"enter is CR", "\r", {key(KeyCode::Enter)}},
        {"line feed is Ctrl+J", "\n", {ch('j', kControl)}},
        {"tab", "\t", {key(KeyCode::Tab)}},
        {"backspace as DEL and BS", "\x7f\x08", {key(KeyCode::Backspace), key(KeyCode::Backspace)}},
        {"ctrl+c", "\x03", {ch('c', kControl)}},
        {"ctrl+space", std::string("\0", 1), {ch(' ', kControl)}},
        {"utf-8 arrives whole", "é日🙂", {ch(U'é'), ch(U'日'), ch(U'🙂')}},
        {"invalid utf-8",
         "\xff"
         "a\xc3(",
         {ch(U'\uFFFD'), ch('a'), ch(U'\uFFFD'), ch('(')}},
        {"truncated utf-8 at the end", "\xe6\x97", {ch(U'\uFFFD')}},
        {"surrogate encoding is invalid",
         "\xed\xa0\x80",
         {ch(U'\uFFFD'), ch(U'\uFFFD'), ch(U'\uFFFD')}},
        {"lone esc", "\x1b", {key(KeyCode::Esc)}},
        {"two escs", "\x1b\x1b", {key(KeyCode::Esc), key(KeyCode::Esc)}},
        {"alt+letter", "\x1bq", {ch('q', kAlt)}},
        {"alt+utf-8", "\x1b\xc3\xa9", {ch(U'é', kAlt)}},
        {"alt+enter", "\x1b\r", {key(KeyCode::Enter, kAlt)}},
        {"arrows",
         "\x1b[A\x1b[B\x1b[C\x1b[D",
         {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"application-mode arrows", "\x1bOA\x1bOD", {key(KeyCode::Up), key(KeyCode::Left)}},
        {"home and end",
         "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH\x1b[7~\x1b[8~",
         {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End),
          key(KeyCode::Home), key(KeyCode::Home), key(KeyCode::End)}},
        {"editing keys",
         "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::PageUp),
          key(KeyCode::PageDown)}},
        {"backtab", "\x1b[Z", {key(KeyCode::BackTab, kShift)}},
        {"function keys",
         "\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
         {KeyEvent::fn(1), KeyEvent::fn(4), KeyEvent::fn(5), KeyEvent::fn(6), KeyEvent::fn(10),
          KeyEvent::fn(11), KeyEvent::fn(12)}},
        {"modified function keys",
         "\x1b[1;2P\x1b[15;5~",
         {KeyEvent::fn(1, kShift), KeyEvent::fn(5, kControl)}},
        {"xterm modifier parameters",
         "\x1b[1;5A\x1b[1;3D\x1b[1;2H\x1b[3;6~\x1b[1;8B",
         {key(KeyCode::Up, kControl), key(KeyCode::Left, kAlt), key(KeyCode::Home, kShift),
          key(KeyCode::Delete, kShift | kControl), key(KeyCode::Down, kShift | kAlt | kControl)}},
        {"shift+enter, CSI u", "\x1b[13;2u", {key(KeyCode::Enter, kShift)}},
        {"shift+enter, modifyOtherKeys", "\x1b[27;2;13~", {key(KeyCode::Enter, kShift)}},
        {"ctrl+letter, CSI u", "\x1b[99;5u", {ch('c', kControl)}},
        {"key release, CSI u",
         "\x1b[97;1:3u",
         {KeyEvent{KeyCode::Char, 'a', 0, kNoModifiers, KeyKind::Release}}},
        {"focus", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
        {"x10 mouse press and release",
         "\x1b[M !!\x1b[M#!!",
         {mouse(MouseKind::Down, MouseButton::Left, 0, 0),
          mouse(MouseKind::Up, MouseButton::None, 0, 0)}},
        {"x10 mouse at a far cell",
         "\x1b[M\"\xff\x80",
         {mouse(MouseKind::Down, MouseButton::Right, 222, 95)}},
        {"x10 wheel with ctrl",
         "\x1b[Mp*+",
         {mouse(MouseKind::ScrollUp, MouseButton::None, 9, 10, kControl)}},
        {"sgr mouse",
         "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<32;11;5M\x1b[<35;12;6M\x1b[<65;1;1M",
         {mouse(MouseKind::Down, MouseButton::Left, 9, 4),
          mouse(MouseKind::Up, MouseButton::Left, 9, 4),
          mouse(MouseKind::Drag, MouseButton::Left, 10, 4),
          mouse(MouseKind::Moved, MouseButton::None, 11, 5),
          mouse(MouseKind::ScrollDown, MouseButton::None, 0, 0)}},
        {"sgr mouse beyond 223 columns",
         "\x1b[<2;300;100M",
         {mouse(MouseKind::Down, MouseButton::Right, 299, 99)}},
        {"urxvt mouse",
         "\x1b[32;10;5M\x1b[35;10;5M\x1b[97;2;3M",
         {mouse(MouseKind::Down, MouseButton::Left, 9, 4),
          mouse(MouseKind::Up, MouseButton::None, 9, 4),
          mouse(MouseKind::ScrollDown, MouseButton::None, 1, 2)}},
        {"unknown sequences are dropped", "\x1b[299~x\x1b[?1;2c\x1b[5n\x1bOzy", {ch('x'), ch('y')}},
        {"a sequence broken off by a control byte", "\x1b[1;\ra", {key(KeyCode::Enter), ch('a')}},
        {"an unfinished sequence at the end falls apart",
         "\x1b[1;5",
         {key(KeyCode::Esc), ch('['), ch('1'), ch(';'), ch('5')}},
    };
    for (const DecodeCase& c : cases) EXPECT_EQ(decode_all(c.bytes), c.expected) << c.name;
}

TEST(KeyDecoder, EndlessParametersAreBoundedAndDecodingGoesOn) {
    // 2 + 62 bytes are dropped as one sequence; the rest are plain digits, then Up and b.
    Events out = decode_all("\x1b[" + std::string(200, '1') + "\x1b[Ab");
    // Stops the test here if events are missing, since size() - 2 would wrap around and index far
    // outside the vector.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], Event{key(KeyCode::Up)});
    EXPECT_EQ(out.back(), Event{ch('b')});
    // With the 64-byte bound, 62 of the 200 digits go with the dropped sequence and 138 come out
    // as characters; Up and b make 140 events.
    EXPECT_EQ(out.size(), 2u + (200 - (kMaxSequenceBytes - 2)));
}

TEST(KeyDecoder, SequencesSplitAcrossReadsDecodeAsIfReadAtOnce) {
    // The list covers the different ways input can be incomplete: parameters, raw X10 bytes,
    // multi-byte characters, Alt prefixes and plain keys around a sequence.
    const std::vector<std::string> inputs = {
        "\x1b[1;5A", "\x1b[<0;10;5M", "\x1b[M !!",  "\x1b[13;2u", "\x1b[27;2;13~", "日本",
        "\x1bOP",    "\x1b\xc3\xa9",  "\x1b[15;5~", "\x1b[I",     "a\x1b[Bb\x1bq",
    };
    for (const std::string& input : inputs) {
        Events whole = decode_all(input);
        // Starts at 1 and stops before the size, so both pieces hold at least one byte.
        for (std::size_t cut = 1; cut < input.size(); ++cut) {
            KeyDecoder d;
            Events out;
            d.feed(input.substr(0, cut), out);
            d.feed(input.substr(cut), out);
            // Only after the second piece: a flush at the cut would turn a held ESC into the Esc
            // key and the rest into letters.
            d.flush(out);
            EXPECT_EQ(out, whole) << "cut at " << cut << " of " << input.size();
        }
    }
}

TEST(KeyDecoder, LoneEscWaitsButAltKeyDoesNot) {
    KeyDecoder d;
    Events out;
    d.feed("\x1b", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.has_pending());  // the reader now waits kEscapeWait
    d.flush(out);                  // nothing came: the Esc key
    EXPECT_EQ(out, (Events{key(KeyCode::Esc)}));
    EXPECT_FALSE(d.has_pending());

    // The same decoder is used again, so this also checks that the flush left nothing behind to
    // affect the next ESC.
    out.clear();
    d.feed("\x1b", out);
    d.feed("x", out);  // came within the wait: Alt+x
    EXPECT_EQ(out, (Events{ch('x', kAlt)}));
    EXPECT_FALSE(d.has_pending());
}

TEST(KeyDecoder, PartialUtf8IsHeldUntilComplete) {
    KeyDecoder d;
    Events out;
    // These are the first two of four bytes. No flush follows in this test, so the character has
    // to come out as soon as its last byte arrives, ahead of the z.
    d.feed("\xf0\x9f", out);
    EXPECT_TRUE(out.empty());
    d.feed("\x99\x82z", out);
    EXPECT_EQ(out, (Events{ch(U'🙂'), ch('z')}));
}

// The flag tells whether the text was shortened to the size bound; a paste ended by a flush
// instead of its end marker is not marked as cut.
PasteEvent paste(std::string text, bool cut = false) { return PasteEvent{std::move(text), cut}; }

const std::string kStart = "\x1b[200~";
const std::string kEnd = "\x1b[201~";

TEST(KeyDecoder, BracketedPasteIsTextAndNeverKeys) {
    // Inside a paste CR and CR LF become one line feed, and other control characters except tab
    // are removed. What followed an ESC stays as ordinary text, so \x1b[A leaves "[A". A C1
    // control vanishes, while an invalid byte becomes U+FFFD.
    const std::vector<DecodeCase> cases = {
        {"lines that would be commands", kStart + "post hi\rq\rc" + kEnd, {paste("post hi\nq\nc")}},
        {"keys before and after", "a" + kStart + "b" + kEnd + "c", {ch('a'), paste("b"), ch('c')}},
        {"CR LF and LF are one line break each", kStart + "1\r\n2\n3" + kEnd, {paste("1\n2\n3")}},
        {"escape sequences inside are inert text",
         kStart + "x\x1b[A\x1b[2J\x03\x1b]0;t\x07y" + kEnd,
         {paste("x[A[2J]0;ty")}},
        {"a start marker inside is text", kStart + "a" + kStart + "b" + kEnd, {paste("a[200~b")}},
        {"tabs stay, C1 and invalid UTF-8 do not",
         kStart + "a\tb\xc2\x9b\xff\xc3\xa9" + kEnd,
         {paste("a\tb\xef\xbf\xbd\xc3\xa9")}},
        {"empty paste", kStart + kEnd, {paste("")}},
        {"a paste without its end ends with the input", kStart + "abc", {paste("abc")}},
        {"a start marker with parameters is not a paste", "\x1b[200;2~x", {ch('x')}},
    };
    for (const DecodeCase& c : cases) EXPECT_EQ(decode_all(c.bytes), c.expected) << c.name;
}

TEST(KeyDecoder, PasteCutAcrossReadsAnywhereDecodesAsIfReadAtOnce) {
    // Holds the awkward places for a cut: inside both markers, after a CR that an LF might follow,
    // and inside a three-byte character. The bytes \x1b[20q start like the end marker and then
    // differ, so they must be given back as text, without the ESC.
    const std::string input = "x" + kStart + "post hi\r\x1b\x1b[20q\xe6\x97\xa5" + kEnd + "\x1b[A";
    const Events whole = decode_all(input);
    // The loops compare only with this result, so it is checked first; otherwise a mistake common
    // to all cuts would pass.
    ASSERT_EQ(whole, (Events{ch('x'), paste("post hi\n[20q\xe6\x97\xa5"), key(KeyCode::Up)}));
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        // The second cut may equal the input size, which leaves the third piece empty and covers
        // input split in two as well.
        for (std::size_t second = cut + 1; second <= input.size(); ++second) {
            KeyDecoder d;
            Events out;
            d.feed(input.substr(0, cut), out);
            d.feed(input.substr(cut, second - cut), out);
            d.feed(input.substr(second), out);
            d.flush(out);
            EXPECT_EQ(out, whole) << "cut at " << cut << " and " << second;
        }
    }
}

TEST(KeyDecoder, APasteIsBoundedAndReadToItsEnd) {
    // The bound falls inside a 3-byte character: it goes whole, and the keys after the paste
    // are keys again.
    std::string body(kMaxPasteBytes - 1, 'a');
    // One byte of room is left and this character needs three, so none of it may be kept: half a
    // character would be invalid UTF-8.
    body += "\xe6\x97\xa5";
    body += std::string(5000, 'b');
    KeyDecoder d;
    Events out;
    d.feed(kStart, out);
    // Pieces of 1000 bytes make the paste cross its bound between and within feeds; substr
    // shortens the last piece by itself.
    for (std::size_t at = 0; at < body.size(); at += 1000) d.feed(body.substr(at, 1000), out);
    EXPECT_TRUE(out.empty());
    // Going past the bound does not end the paste. The 5000 b's must still be consumed as paste,
    // or they would arrive as key presses.
    EXPECT_TRUE(d.in_paste());
    d.feed(kEnd + "q", out);
    ASSERT_EQ(out.size(), 2u);
    // The text stops one byte short of the bound and is flagged as cut. The b's after the dropped
    // character are not used to fill the gap.
    EXPECT_EQ(out[0], Event{paste(std::string(kMaxPasteBytes - 1, 'a'), true)});
    EXPECT_EQ(out[1], Event{ch('q')});
    EXPECT_FALSE(d.has_pending());
}

TEST(KeyDecoder, AnOpenPasteIsPendingUntilFlushed) {
    KeyDecoder d;
    Events out;
    d.feed(kStart + "ab", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.has_pending());  // the reader waits kPasteIdleEnd, then flushes
    d.flush(out);
    EXPECT_EQ(out, (Events{paste("ab")}));
    EXPECT_FALSE(d.in_paste());
    // Checks that the flush closed the paste for good: the next byte has to be a key, not more
    // pasted text.
    out.clear();
    d.feed("q", out);
    EXPECT_EQ(out, (Events{ch('q')}));
}

}  // namespace
}  // namespace quorl::term
