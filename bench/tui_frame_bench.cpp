// Frame build time of the terminal client with 10,000 messages and 1,000 log entries on a
// 200 x 50 terminal (and narrower ones, and text of mixed scripts and emoji), against the
// 10 ms budget of a tick. The cold frames (the first one, and
// the one after a resize, when no wrapped line can be kept) count and build the messages in
// view, count a bounded share of the others (the next frames count the rest) and every log
// entry; the baseline in the same run wraps every message and log entry, as a cold frame once
// did. Steady frames reuse the wrapped lines and cost what is visible plus what changed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "term/screen.h"
#include "term/wrap.h"
#include "tui/app.h"
#include "tui/draw.h"

namespace {

using namespace quorl;

constexpr int kMessages = 10000;
constexpr int kLogEntries = 1000;
constexpr term::Size kSize{200, 50};

enum class Script { Ascii, Mixed };

std::string words(std::mt19937& rng, std::size_t max_bytes, Script script = Script::Ascii) {
    static const char* kWords[] = {"quorl", "onion", "packet", "relay", "message", "privacy", "node",
                                   "decentralised", "a", "to", "the", "scrambled", "proof-of-work", "sync"};
    // Accents, marks, CJK, Cyrillic and every kind of emoji cluster: the text that takes the
    // slow paths of measuring and wrapping.
    static const char* kMixed[] = {"café", "naïve", "e\u0301te\u0301", "日本語", "中文", "Привет", "мир",
                                   "\u2764\uFE0F", "\U0001F44D\U0001F3FD", "\U0001F1E9\U0001F1EA",
                                   "1\uFE0F\u20E3", "\U0001F469\u200D\U0001F469\u200D\U0001F467", "quorl",
                                   "relay-node", "ok"};
    std::string out;
    std::size_t target = std::uniform_int_distribution<std::size_t>(10, max_bytes)(rng);
    while (out.size() < target) {
        if (!out.empty()) out += ' ';
        out += script == Script::Ascii ? kWords[rng() % std::size(kWords)] : kMixed[rng() % std::size(kMixed)];
    }
    // Cut at a character boundary, as the content field holds whole characters.
    std::size_t end = std::min(out.size(), max_bytes);
    while (end > 0 && end < out.size() && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    return out.substr(0, end);
}

tui::App make_app(Script script = Script::Ascii) {
    std::mt19937 rng(7);
    tui::App app;
    std::vector<data::Message> messages(kMessages);
    for (int i = 0; i < kMessages; ++i) {
        std::string text = words(rng, 240, script);
        std::memcpy(messages[i].content.data(), text.data(), text.size());
        for (std::size_t b = 0; b < messages[i].message_id.size(); ++b) messages[i].message_id[b] = rng() & 0xff;
    }
    app.messages->replace(std::move(messages));
    for (int i = 0; i < kLogEntries; ++i) {
        app.log_buffer->try_append({i % 7 == 0 ? "WARN" : "INFO", "quorl::tor::client", words(rng, 120)});
    }
    app.messages_scroll = tui::kScrollEnd;
    return app;
}

// One tick as the event loop runs it: copy the log buffer, draw, diff against the last frame.
void tick(tui::App& app, term::Screen& screen, tui::DrawCache& cache, std::string& out) {
    app.log_buffer->try_copy(app.logs);
    out.clear();
    screen.render([&](term::Frame& frame) { tui::draw(frame, app, cache); }, out);
}

// Baseline: wrapping every message and log entry to its pane's width, the work of a cold frame
// that builds every line.
void BM_BaselineWrapEverything(benchmark::State& state) {
    tui::App app = make_app();
    app.log_buffer->try_copy(app.logs);
    const auto list = app.messages->read([](const auto& messages, auto) { return messages; });
    for (auto _ : state) {
        std::size_t lines = 0;
        for (const auto& message : list) lines += term::wrap_optimal_fit(tui::message_text(message), 136).size();
        for (const auto& entry : app.logs) lines += term::wrap_optimal_fit(entry.message, 29).size();
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_BaselineWrapEverything)->Unit(benchmark::kMillisecond);

// The first frame: nothing kept, nothing on the terminal yet.
void BM_FirstFrame(benchmark::State& state) {
    tui::App app = make_app();
    std::string out;
    for (auto _ : state) {
        term::Screen screen(kSize);
        tui::DrawCache cache;
        tick(app, screen, cache, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond);

// The first frame of 10,000 messages of mixed scripts and emoji, on a wide terminal and on
// narrow ones (the Messages pane then wraps most messages to several lines), against the same
// run's BM_BaselineWrapEverything (ASCII) and BM_FirstFrame (ASCII, 200 columns).
// Arguments: columns of the terminal.
void BM_FirstFrameMixedScripts(benchmark::State& state) {
    tui::App app = make_app(Script::Mixed);
    const term::Size size{static_cast<std::uint16_t>(state.range(0)), kSize.height};
    std::string out;
    for (auto _ : state) {
        term::Screen screen(size);
        tui::DrawCache cache;
        tick(app, screen, cache, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FirstFrameMixedScripts)->Arg(200)->Arg(80)->Arg(40)->Unit(benchmark::kMillisecond);

// The frame after the first one, on a narrow terminal: it counts the next share of the
// messages the first frame left uncounted (the frames after it do the same, until none is left).
void BM_SecondFrameMixedScripts(benchmark::State& state) {
    tui::App app = make_app(Script::Mixed);
    const term::Size size{static_cast<std::uint16_t>(state.range(0)), kSize.height};
    std::string out;
    for (auto _ : state) {
        state.PauseTiming();
        term::Screen screen(size);
        tui::DrawCache cache;
        tick(app, screen, cache, out);
        state.ResumeTiming();
        tick(app, screen, cache, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SecondFrameMixedScripts)->Arg(40)->Unit(benchmark::kMillisecond);

// The ASCII first frame on the same narrow terminals, for the ratio of scripts at one width.
void BM_FirstFrameAsciiNarrow(benchmark::State& state) {
    tui::App app = make_app();
    const term::Size size{static_cast<std::uint16_t>(state.range(0)), kSize.height};
    std::string out;
    for (auto _ : state) {
        term::Screen screen(size);
        tui::DrawCache cache;
        tick(app, screen, cache, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FirstFrameAsciiNarrow)->Arg(80)->Arg(40)->Unit(benchmark::kMillisecond);

// A frame with nothing kept over a screen that shows the previous frame.
void BM_FrameWrappedAfresh(benchmark::State& state) {
    tui::App app = make_app();
    term::Screen screen(kSize);
    std::string out;
    for (auto _ : state) {
        tui::DrawCache cache;
        tick(app, screen, cache, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FrameWrappedAfresh)->Unit(benchmark::kMillisecond);

// The terminal changes width every tick (200 and 180 columns): every pane width changes, so
// no wrapped line can be kept and the whole screen is redrawn.
void BM_FrameAfterResize(benchmark::State& state) {
    tui::App app = make_app();
    term::Screen screen(kSize);
    tui::DrawCache cache;
    std::string out;
    tick(app, screen, cache, out);
    bool wide = false;
    for (auto _ : state) {
        screen.resize(wide ? kSize : term::Size{180, kSize.height});
        wide = !wide;
        tick(app, screen, cache, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FrameAfterResize)->Unit(benchmark::kMillisecond);

// Nothing changed since the last tick.
void BM_FrameSteady(benchmark::State& state) {
    tui::App app = make_app();
    term::Screen screen(kSize);
    tui::DrawCache cache;
    std::string out;
    tick(app, screen, cache, out);
    for (auto _ : state) {
        tick(app, screen, cache, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FrameSteady)->Unit(benchmark::kMillisecond);

// A new log entry every tick (the buffer is full, so one is evicted too).
void BM_FrameNewLogEntry(benchmark::State& state) {
    tui::App app = make_app();
    term::Screen screen(kSize);
    tui::DrawCache cache;
    std::string out;
    tick(app, screen, cache, out);
    int n = 0;
    for (auto _ : state) {
        app.log_buffer->try_append({"INFO", "quorl::it::client::tui", "Synced " + std::to_string(++n) + " Messages.."});
        tick(app, screen, cache, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FrameNewLogEntry)->Unit(benchmark::kMillisecond);

// The sync task swapped in the same 10,000 messages as a new list (every 5 seconds).
void BM_FrameListReplaced(benchmark::State& state) {
    tui::App app = make_app();
    term::Screen screen(kSize);
    tui::DrawCache cache;
    std::string out;
    tick(app, screen, cache, out);
    std::vector<data::Message> same = app.messages->read([](const auto& list, auto) { return list; });
    for (auto _ : state) {
        state.PauseTiming();
        app.messages->replace(same);
        state.ResumeTiming();
        tick(app, screen, cache, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FrameListReplaced)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    quorl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nCPU time, as ratios against baselines of the same run:\n");
    using quorl::bench::print_ratio;
    print_ratio(reporter, "BM_FirstFrame", "BM_BaselineWrapEverything");
    print_ratio(reporter, "BM_FirstFrameMixedScripts/200", "BM_FirstFrame");
    print_ratio(reporter, "BM_FirstFrameMixedScripts/80", "BM_FirstFrameAsciiNarrow/80");
    print_ratio(reporter, "BM_FirstFrameMixedScripts/40", "BM_FirstFrameAsciiNarrow/40");
    print_ratio(reporter, "BM_FirstFrameMixedScripts/40", "BM_BaselineWrapEverything");
    print_ratio(reporter, "BM_SecondFrameMixedScripts/40", "BM_BaselineWrapEverything");
    benchmark::Shutdown();
    return 0;
}
