// The window chrome: the glass painter's time per frame, and the input latency of a press in the
// page's drag region (from the press entering the X server to the window's answer: the start of
// a window move). Run it with bench/chrome.sh, which gives it a virtual X server with a window
// manager; the painter's figures need no display.

#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <memory>

#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Shell/BrisekWindow.h"
#include "BrisekApp/Shell/GlassPainter.h"

namespace {

using namespace brisek;
using Clock = std::chrono::steady_clock;

/// One frame of the strip as the window draws it: three buttons, the pointer over them. The
/// argument is the display's scale.
void BM_GlassPainterFrame(benchmark::State& state) {
  int scale = static_cast<int>(state.range(0));
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WindowControls::width * scale, 66 * scale);
  cairo_surface_set_device_scale(surface, scale, scale);
  GlassState glass;
  for (int i = 0; i < 3; ++i) glass.buttons.push_back({20.0 + 20 * i, 33, false, true});
  glass.hovering = true;
  glass.pressed = state.range(1) != 0 ? std::optional<int>(0) : std::nullopt;
  for (auto _ : state) {
    cairo_t* cairo = cairo_create(surface);
    cairo_set_operator(cairo, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cairo);
    cairo_set_operator(cairo, CAIRO_OPERATOR_OVER);
    GlassPainter::draw(cairo, glass);
    cairo_destroy(cairo);
    cairo_surface_flush(surface);
  }
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_GlassPainterFrame)->Args({1, 0})->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMicrosecond);

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

/// A press of the real pointer (XTest) in the drag region of a shown main window, until the
/// window has begun the move; each press a little aside from the last, so that none counts as a
/// double click.
void BM_DragRegionPress(benchmark::State& state) {
  if (gdk_display_get_default() == nullptr || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    state.SkipWithError("needs an X display: run bench/chrome.sh");
    return;
  }
  GtkApplication* application =
      gtk_application_new("app.brisek.BenchChrome", G_APPLICATION_NON_UNIQUE);
  g_application_register(G_APPLICATION(application), nullptr, nullptr);
  MemoryDefaults defaults;
  GtkWidget* page = gtk_drawing_area_new();
  auto window = std::make_unique<BrisekWindow>(application, page, defaults);
  window->present();
  pumpUntil([&] { return gtk_window_is_active(window->gtkWindow()); }, std::chrono::seconds(5));
  pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  window->updateChrome(ChromeRect{0, 0, 1340, 66}, 66);
  Clock::time_point answered;
  int answers = 0;
  window->onDragAction([&](BrisekWindow::DragAction) {
    answered = Clock::now();
    ++answers;
  });
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int originX = 0, originY = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window->content())), &originX, &originY);
  int step = 0;
  for (auto _ : state) {
    int x = originX + 200 + 20 * (step++ % 40);
    XTestFakeMotionEvent(display, -1, x, originY + 30, CurrentTime);
    XFlush(display);
    pumpUntil([] { return false; }, std::chrono::milliseconds(5));
    int before = answers;
    Clock::time_point pressed = Clock::now();
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    if (!pumpUntil([&] { return answers > before; }, std::chrono::seconds(2))) {
      state.SkipWithError("the press was not answered");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(answered - pressed).count());
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    pumpUntil([] { return false; }, std::chrono::milliseconds(30));
  }
  window.reset();
  g_object_unref(application);
}
BENCHMARK(BM_DragRegionPress)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  gtk_init_check(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
