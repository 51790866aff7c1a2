// Terminal toolkit costs: one 200x60 frame of wrapped text built and diffed when nothing
// changed and when every cell changed, and optimal-fit wrapping of 10,000 texts of 256
// characters at width 80. Ratios are printed against baselines of the same run: copying a
// 200x60 cell buffer, and greedy wrapping of the same texts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "term/block.h"
#include "term/layout.h"
#include "term/paragraph.h"
#include "term/screen.h"
#include "term/scrollbar.h"
#include "term/wrap.h"

namespace {

using namespace quorl::term;

constexpr Size kScreen{200, 60};
constexpr int kTexts = 10000;
constexpr std::size_t kTextChars = 256;
constexpr std::size_t kWrapWidth = 80;

// The text has exactly `chars` characters: words of 1 to 10 letters joined by single separators,
// about one in fifteen a hyphen. Both length checks are needed, since the end can fall inside a
// word or right after one. The last character may itself be a separator.
std::string random_text(std::mt19937& rng, std::size_t chars) {
    std::string text;
    while (text.size() < chars) {
        std::size_t word = 1 + rng() % 10;
        for (std::size_t i = 0; i < word && text.size() < chars; ++i)
            text += static_cast<char>('a' + rng() % 26);
        if (text.size() < chars) text += rng() % 15 == 0 ? '-' : ' ';
    }
    return text;
}

// Built once on first use and from a fixed seed, so every benchmark and every run wraps the same
// texts.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = [] {
        std::mt19937 rng(1);
        std::vector<std::string> out;
        for (int i = 0; i < kTexts; ++i) out.push_back(random_text(rng, kTextChars));
        return out;
    }();
    return all;
}

// A client-like frame: two boxed panes of wrapped text with a scrollbar. `variant` picks the
// texts and colours, so two variants differ in every cell of the text.
void draw_frame(Frame& frame, int variant) {
    std::vector<Rect> columns = split(frame.area(), Direction::Horizontal,
                                      {Constraint::percentage(70), Constraint::percentage(30)});
    const auto& all = texts();
    for (std::size_t pane = 0; pane < columns.size(); ++pane) {
        Rect area = columns[pane];
        Block block;
        block.title(Line("Pane")).border_style(Style{}.fg(variant ? kYellow : kWhite));
        // The guard keeps the unsigned subtraction from wrapping round to a huge width when a pane
        // has 4 columns or fewer.
        std::size_t width = area.width > 4 ? area.width - 4u : 0u;
        Text lines;
        // Panes and variants start at different texts: pane 1 of variant 1 starts at text 107.
        // Whole texts are added, so the last may run past the pane's height. The index stays far
        // below kTexts: at width 136 a text of 256 characters needs at least 2 lines, so 60 rows
        // take about 30 texts.
        for (std::size_t i = pane * 100 + static_cast<std::size_t>(variant) * 7;
             lines.size() < area.height; ++i) {
            for (std::string& l : wrap_optimal_fit(all[i], width)) {
                // The variant's shift of 7 is odd, so the colours swap too: pane 0 opens with text
                // 0 in white, or with text 7 in gray and bold.
                lines.emplace_back(std::move(l),
                                   Style{}.fg(i % 2 ? kGray : kWhite).set_bold(variant == 1));
            }
        }
        Paragraph(std::move(lines)).block(block).render(area, frame.buffer());
        // Drawn after the paragraph, so it wins wherever the two overlap.
        Scrollbar(1000, static_cast<std::size_t>(variant) * 500)
            .render(area.inner(0, 1), frame.buffer());
    }
}

void BM_BufferCopyBaseline(benchmark::State& state) {
    Screen screen(kScreen);
    std::string bytes;
    Buffer filled;
    screen.render(
        [&](Frame& f) {
            draw_frame(f, 0);
            // The drawn buffer is taken inside the callback, where the frame is at hand; the timed
            // loop then only copies it.
            filled = f.buffer();
        },
        bytes);
    Buffer copy;
    for (auto _ : state) {
        copy = filled;
        benchmark::DoNotOptimize(copy);
    }
}

void BM_FrameNoChange(benchmark::State& state) {
    Screen screen(kScreen);
    std::string bytes;
    // This untimed first frame gives the timed ones an identical screen to be diffed against.
    screen.render([](Frame& f) { draw_frame(f, 0); }, bytes);
    for (auto _ : state) {
        bytes.clear();
        screen.render([](Frame& f) { draw_frame(f, 0); }, bytes);
        // A run marked as failed is left out by RatioReporter, so no ratio is printed for it.
        if (!bytes.empty()) state.SkipWithError("an unchanged frame wrote bytes");
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_FrameAllChanged(benchmark::State& state) {
    Screen screen(kScreen);
    std::string bytes;
    int variant = 0;
    screen.render([&](Frame& f) { draw_frame(f, variant); }, bytes);
    for (auto _ : state) {
        // The untimed frame used variant 0, so the first timed one draws 1 and each later one
        // differs from the frame before it.
        variant ^= 1;
        bytes.clear();
        screen.render([&](Frame& f) { draw_frame(f, variant); }, bytes);
    }
    // Bytes of the last frame only, as the string is cleared before each render.
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_WrapGreedyBaseline(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& t : texts())
            benchmark::DoNotOptimize(wrap_greedy(t, kWrapWidth, true));
    }
}

void BM_WrapOptimalFit(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& t : texts())
            benchmark::DoNotOptimize(wrap_optimal_fit(t, kWrapWidth));
    }
}

// One long text of n words: the time per word must not grow with n.
void BM_WrapLongText(benchmark::State& state) {
    std::mt19937 rng(3);
    // Six characters per word is an approximation: words average 5.5 letters plus a separator, so
    // n = 512 gives 3072 characters, or about 470 words.
    const std::string text = random_text(rng, static_cast<std::size_t>(state.range(0)) * 6);
    for (auto _ : state) benchmark::DoNotOptimize(wrap_optimal_fit(text, kWrapWidth));
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_BufferCopyBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameNoChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAllChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WrapGreedyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapOptimalFit)->Unit(benchmark::kMillisecond);
// Runs n = 512, 4096, 32768 and 262144; Complexity() then fits a growth curve to the times, using
// the n each run reported.
BENCHMARK(BM_WrapLongText)
    ->RangeMultiplier(8)
    ->Range(1 << 9, 1 << 18)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    quorl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nCPU time, as ratios against baselines of the same run:\n");
    // The names must match the registered ones exactly. If either was filtered out or failed,
    // print_ratio prints nothing. Differing time units don't matter, as the reporter stores
    // nanoseconds.
    quorl::bench::print_ratio(reporter, "BM_FrameNoChange", "BM_BufferCopyBaseline");
    quorl::bench::print_ratio(reporter, "BM_FrameAllChanged", "BM_BufferCopyBaseline");
    quorl::bench::print_ratio(reporter, "BM_WrapOptimalFit", "BM_WrapGreedyBaseline");
    benchmark::Shutdown();
    return 0;
}
