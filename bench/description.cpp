// The description panel: building a panel (its text with every block's tags, its size and place)
// and showing it until its first frame is drawn, for long formatted descriptions and long plain
// ones. Run it with bench/description.sh, which gives it a virtual X server with a window manager.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BrisekApp/Shell/GtkDescriptionPanel.h"

namespace {

using namespace brisek;
using Clock = std::chrono::steady_clock;

/// A formatted description of `count` blocks holding about `characters` characters in all, shaped
/// like a user's: headings, paragraphs with styled runs, bulleted and numbered lists nested a few
/// levels deep.
std::vector<DescriptionBlock> description(int count, int characters) {
  const char* words[] = {"Кадр",    "сцена",   "героиня", "память", "океан",
                         "планета", "станция", "сон",     "дом",    "отец"};
  std::vector<DescriptionBlock> blocks;
  int perBlock = std::max(1, characters / count);
  for (int i = 0; i < count; ++i) {
    DescriptionBlock block;
    switch (i % 10) {
      case 0:
        block.kind = DescriptionBlock::Kind::heading;
        break;
      case 1:
      case 2:
      case 3:
        block.kind = DescriptionBlock::Kind::paragraph;
        break;
      case 4:
      case 5:
      case 6:
        block.kind = DescriptionBlock::Kind::bullet;
        break;
      default:
        block.kind = DescriptionBlock::Kind::number;
        break;
    }
    block.depth = i % 3;
    block.ordinal = i + 1;
    std::string text;
    for (int w = i; g_utf8_strlen(text.c_str(), -1) < perBlock; ++w) {
      text += std::string(text.empty() ? "" : " ") + words[w % 10];
    }
    text.resize(g_utf8_offset_to_pointer(text.c_str(), perBlock) - text.c_str());
    block.runs.push_back({text, static_cast<std::int64_t>(i % 16)});
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::string plain(int characters) {
  std::string text;
  const std::string sentence =
      "Станция над океаном планеты хранит память каждого, кто спал рядом. ";
  while (g_utf8_strlen(text.c_str(), -1) < characters) {
    text += sentence;
    if (g_utf8_strlen(text.c_str(), -1) % 700 < 70) text += "\n";
  }
  return text.substr(0, g_utf8_offset_to_pointer(text.c_str(), characters) - text.c_str());
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

/// Builds the panel and, unless `buildOnly`, shows it and waits for its text's first frame; with
/// `destroying`, only the panel's destruction after that is timed (as when a panel is replaced).
void run(benchmark::State& state, const DescriptionContent& content, bool buildOnly,
         bool destroying = false) {
  if (gdk_display_get_default() == nullptr) {
    state.SkipWithError("needs a display: run bench/description.sh");
    return;
  }
  for (auto _ : state) {
    auto start = Clock::now();
    auto panel = std::make_unique<GtkDescriptionPanel>(content, nullptr);
    if (!buildOnly) {
      bool drawn = false;
      gulong handler = g_signal_connect_after(panel->textView(), "draw",
                                              G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) {
                                                *static_cast<bool*>(data) = true;
                                                return FALSE;
                                              }),
                                              &drawn);
      panel->show();
      if (!pumpUntil([&] { return drawn; }, std::chrono::seconds(10))) {
        state.SkipWithError("the panel was not drawn");
        return;
      }
      g_signal_handler_disconnect(panel->textView(), handler);
    }
    if (destroying) {
      start = Clock::now();
      panel.reset();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    panel.reset();
    // The X server's answers to the closed window, outside the timing.
    pumpUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(1));
  }
}

/// Blocks, characters in all; the third argument 1 builds only, 2 times the destruction.
void BM_FormattedPanel(benchmark::State& state) {
  auto blocks = description(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::string body = DescriptionBlock::plainText(blocks);
  run(state, DescriptionContent{"Солярис", body, blocks, AppTheme::light}, state.range(2) == 1,
      state.range(2) == 2);
}
BENCHMARK(BM_FormattedPanel)
    ->Args({10'000, 10'000, 1})
    ->Args({10'000, 10'000, 0})
    ->Args({10'000, 10'000, 2})
    ->Args({10'000, 400'000, 0})
    ->Args({60, 3'000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

/// Characters of plain text; the second argument 1 builds only.
void BM_PlainPanel(benchmark::State& state) {
  std::string body = plain(static_cast<int>(state.range(0)));
  run(state, DescriptionContent{"Солярис", body, std::nullopt, AppTheme::light},
      state.range(1) != 0);
}
BENCHMARK(BM_PlainPanel)
    ->Args({10'000, 1})
    ->Args({10'000, 0})
    ->Args({1'000'000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  gtk_init_check(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
