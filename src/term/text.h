#pragma once

#include <string>
#include <utility>
#include <vector>

#include "term/style.h"

namespace quorl::term {

// A run of text in one style. The text is UTF-8; line feeds are not interpreted.
struct Span {
    std::string content;
    Style style;

    Span() = default;
    Span(std::string text, Style s = {})
        : content(std::move(text)), style(s) {}                        // NOLINT: implicit by design
    Span(const char* text, Style s = {}) : content(text), style(s) {}  // NOLINT
};

// One line of spans, drawn left to right.
struct Line {
    std::vector<Span> spans;

    Line() = default;
    Line(std::vector<Span> s) : spans(std::move(s)) {}  // NOLINT
    Line(Span s) { spans.push_back(std::move(s)); }     // NOLINT
    Line(std::string text, Style style = {}) {
        spans.emplace_back(std::move(text), style);
    }                                                                              // NOLINT
    Line(const char* text, Style style = {}) { spans.emplace_back(text, style); }  // NOLINT

    // Columns the line takes.
    std::size_t width() const;
};

// Lines of a paragraph, top to bottom.
using Text = std::vector<Line>;

}  // namespace quorl::term
