/*
 * Wraps a libvterm emulator so that tests can feed it bytes and ask what a terminal would then
 * show. Cell and cursor readers query the emulator's current state, so they reflect all input so
 * far. Property changes and bells arrive through callbacks during feeding and are recorded in the
 * object.
 */
#pragma once

// A real terminal emulator (libvterm) that reads back what the toolkit wrote.
#include <vterm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"

namespace quorl::term::testing {

class VtermScreen {
  public:
    VtermScreen(int columns, int rows) : vt_(vterm_new(rows, columns)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        // Static because libvterm keeps the pointer to this table; `user` tells the callbacks
        // which instance they serve.
        static const VTermScreenCallbacks callbacks = [] {
            VTermScreenCallbacks c{};
            c.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
                auto* self = static_cast<VtermScreen*>(user);
                self->props_set_.push_back(prop);
                if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = value->boolean != 0;
                return 1;
            };
            c.bell = [](void* user) {
                ++static_cast<VtermScreen*>(user)->bells_;
                return 1;
            };
            return c;
        }();
        vterm_screen_set_callbacks(screen_, &callbacks, this);
        vterm_screen_reset(screen_, 1);
        // The reset itself reports initial properties; dropping them leaves only changes made by
        // later calls. The cursor visibility it reported is kept.
        props_set_.clear();
    }
    ~VtermScreen() { vterm_free(vt_); }
    // The emulator holds `this` as callback data and is freed by the destructor, so a copy would
    // break both.
    VtermScreen(const VtermScreen&) = delete;
    VtermScreen& operator=(const VtermScreen&) = delete;

    void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
    void resize(int columns, int rows) { vterm_set_size(vt_, rows, columns); }

    VTermScreenCell cell(int x, int y) const {
        VTermScreenCell c{};
        // VTermPos takes the row first.
        vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
        return c;
    }
    // The cell's characters as UTF-8 ("" for the right half of a wide character, " " for blank).
    std::string text(int x, int y) const {
        // Must come first: libvterm stores a marker, not a character, in the right half.
        if (is_right_half(x, y)) return "";
        VTermScreenCell c = cell(x, y);
        std::string out;
        if (c.chars[0] == 0) return " ";
        // A cell holds a base character plus combining marks, and a full array has no terminating
        // zero.
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i)
            append_utf8(out, c.chars[i]);
        return out;
    }
    // A row's text, right halves of wide characters skipped.
    std::string row(int y, int columns) const {
        std::string out;
        for (int x = 0; x < columns; ++x) out += text(x, y);
        return out;
    }
    // Empty means the default colour; -1 means a direct RGB colour, which no palette index can
    // equal.
    std::optional<int> foreground(int x, int y) const {
        VTermScreenCell c = cell(x, y);
        if (VTERM_COLOR_IS_DEFAULT_FG(&c.fg)) return std::nullopt;
        if (!VTERM_COLOR_IS_INDEXED(&c.fg)) return -1;
        return c.fg.indexed.idx;
    }
    bool bold(int x, int y) const { return cell(x, y).attrs.bold != 0; }
    VTermPos cursor() const {
        VTermPos p{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
        return p;
    }
    std::optional<bool> cursor_visible() const { return cursor_visible_; }
    const std::vector<VTermProp>& props_set() const { return props_set_; }
    int bells() const { return bells_; }

  private:
    bool is_right_half(int x, int y) const { return x > 0 && cell(x - 1, y).width == 2; }

    VTerm* vt_;
    // Belongs to `vt_` and is freed with it.
    VTermScreen* screen_;
    std::vector<VTermProp> props_set_;
    std::optional<bool> cursor_visible_;
    int bells_ = 0;
};

}  // namespace quorl::term::testing
