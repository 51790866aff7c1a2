#include "tui/keys.h"

#include <csignal>

#include "term/wrap.h"
#include "tui/commands.h"
#include "tui/input_edit.h"

namespace quorl::tui {

namespace {

using term::KeyCode;
using term::KeyEvent;

std::size_t* scroll_target(App& app) {
    switch (app.focus) {
        case Focus::Messages: return &app.messages_scroll;
        case Focus::Logs: return &app.logs_scroll;
        case Focus::Input: return nullptr;
    }
    return nullptr;
}

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
std::size_t saturating_add(std::size_t a, std::size_t b) { return a > kScrollEnd - b ? kScrollEnd : a + b; }

KeyResult normal_key(App& app, const KeyEvent& key) {
    if (key.code == KeyCode::Char) {
        switch (key.character) {
            case U'i':
                app.mode = InputMode::Insert;
                app.focus = Focus::Input;
                break;
            case U'm': app.focus = Focus::Messages; break;
            case U'l': app.focus = Focus::Logs; break;
            case U'h': app.show_help = !app.show_help; break;
            case U'c': clear_action(app); break;
            case U'q': return KeyResult::Quit;
            default: break;
        }
        return KeyResult::Continue;
    }
    std::size_t* scroll = scroll_target(app);
    if (scroll == nullptr) return KeyResult::Continue;
    if (app.focus == Focus::Messages) {
        // Scrolling up stops following new messages; End follows them again (and so does
        // reaching the end, which the drawing notices).
        if (key.code == KeyCode::Up || key.code == KeyCode::PageUp || key.code == KeyCode::Home) {
            app.messages_follow = false;
        } else if (key.code == KeyCode::End) {
            app.messages_follow = true;
        }
    }
    switch (key.code) {
        case KeyCode::Up: *scroll = saturating_sub(*scroll, 1); break;
        case KeyCode::Down: *scroll = saturating_add(*scroll, 1); break;
        case KeyCode::PageUp: *scroll = saturating_sub(*scroll, 10); break;
        case KeyCode::PageDown: *scroll = saturating_add(*scroll, 10); break;
        case KeyCode::Home: *scroll = 0; break;
        case KeyCode::End: *scroll = kScrollEnd; break;
        default: break;
    }
    return KeyResult::Continue;
}

// The Insert table, but for running a command: true when the key is Enter that runs one.
bool insert_key(App& app, const KeyEvent& key) {
    switch (key.code) {
        case KeyCode::Esc:
            app.mode = InputMode::Normal;
            app.focus = Focus::Messages;
            break;
        case KeyCode::Enter:
            if (key.has(term::kShift)) {
                insert_char(app.input, app.cursor, U'\n');
            } else if (app.cursor > 0 && app.input[app.cursor - 1] == '\\') {
                app.input[app.cursor - 1] = '\n';
            } else {
                return true;
            }
            break;
        case KeyCode::Backspace: delete_before(app.input, app.cursor); break;
        case KeyCode::Delete: delete_at(app.input, app.cursor); break;
        case KeyCode::Left: move_left(app.input, app.cursor); break;
        case KeyCode::Right: move_right(app.input, app.cursor); break;
        case KeyCode::Up: move_up(app.input, app.cursor); break;
        case KeyCode::Down: move_down(app.input, app.cursor); break;
        case KeyCode::Home: move_home(app.input, app.cursor); break;
        case KeyCode::End: move_end(app.input, app.cursor); break;
        case KeyCode::Char: insert_char(app.input, app.cursor, key.character); break;
        default: break;
    }
    return false;
}

}  // namespace

void handle_paste(App& app, const term::PasteEvent& paste) {
    app.mode = InputMode::Insert;
    app.focus = Focus::Input;
    // Tab stops count from the start of each pasted line.
    if (!insert_text(app.input, app.cursor, term::expand_tabs(paste.text)) || paste.cut)
        app.status->set(std::string(kPasteCutStatus));
}

boost::asio::awaitable<KeyResult> handle_key(App& app, const KeyEvent& key, const PostHandler& post) {
    if (key.code == KeyCode::Char && key.character == U'c' && key.has(term::kControl)) co_return KeyResult::Quit;
    // Raw mode turns off the terminal's own Ctrl+Z: suspend as a shell user expects (the
    // SIGTSTP handler hands the terminal back, and the screen returns on `fg`).
    if (key.code == KeyCode::Char && key.character == U'z' && key.has(term::kControl)) {
        std::raise(SIGTSTP);
        co_return KeyResult::Continue;
    }
    app.input_hint.clear();  // a hint is for the moment after the command that caused it
    if (app.mode == InputMode::Normal) co_return normal_key(app, key);
    if (!insert_key(app, key)) co_return KeyResult::Continue;
    const CommandResult result = co_await execute_command(app, post);
    co_return result == CommandResult::Quit ? KeyResult::Quit : KeyResult::Continue;
}

}  // namespace quorl::tui
