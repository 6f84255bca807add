// The overlay's shape reporter (WindowSpec::shape_reporter): placed in overlay.html, it reports
// the pill's parts as the page lays them out (the indicator, and the status box while shown) with
// their rounded corners. The pill's show and hide scale it, so each part is measured against the
// pill and unscaled: the shape is the pill's at rest, whatever the transition shows meanwhile.
// Layout changes alone report again (a resize observer); an unchanged shape is not sent twice.
// keloShapeAfterPaint(prepare, n), which the shell calls when it maps the window without a
// compositor, sends the shape once more, marked painted by request n, once a frame with the pill
// on show has been drawn (or after ten frames without it): the window appears then, with what the
// page shows now. For a preparation (the window not to appear) it draws the pill as shown for that
// frame (the page's class "prepaint"), so its first real show finds everything it draws made once.
#pragma once

#include <string_view>

namespace kelo::manifest {

inline constexpr std::string_view kOverlayShapeReporter = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.keloShape;
  if (!handler) return;
  let last = '';
  function measure(request) {
    const pill = document.getElementById('overlay-pill');
    if (!pill) return;
    const outer = pill.getBoundingClientRect();
    const scale = pill.offsetWidth > 0 && outer.width > 0 ? outer.width / pill.offsetWidth : 1;
    const boxes = [];
    for (const part of pill.children) {
      const style = getComputedStyle(part);
      if (part.hidden || style.display === 'none') continue;
      const r = part.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) continue;
      const x = pill.offsetLeft + (r.left - outer.left) / scale;
      const y = pill.offsetTop + (r.top - outer.top) / scale;
      const width = r.width / scale;
      const height = r.height / scale;
      boxes.push({
        x: Math.floor(x), y: Math.floor(y),
        width: Math.ceil(x + width) - Math.floor(x), height: Math.ceil(y + height) - Math.floor(y),
        radius: parseFloat(style.borderTopLeftRadius) || 0,
      });
    }
    const text = JSON.stringify(boxes);
    if (request !== undefined) {
      last = text;
      handler.postMessage(JSON.stringify({ painted: request, boxes }));
      return;
    }
    if (text === last) return;
    last = text;
    handler.postMessage(text);
  }
  window.keloShapeAfterPaint = (prepare, request) => {
    const pill = document.getElementById('overlay-pill');
    if (!pill) return;
    // A preparation draws the pill as shown, though no state shows it, and takes that back after;
    // the page hears of it ("kelo-prepare") to make ready what its first show needs.
    if (prepare === true) {
      pill.classList.add('prepaint');
      window.dispatchEvent(new Event('kelo-prepare'));
    }
    let frames = 0;
    let shownAt = -1;
    const step = () => {
      frames += 1;
      const shown = prepare === true || pill.classList.contains('visible');
      if (shownAt < 0 && (shown || frames >= 10)) shownAt = frames;
      // The frame after the one that drew it: that one has been drawn.
      if (shownAt >= 0 && frames > shownAt) {
        measure(request);
        pill.classList.remove('prepaint');
        return;
      }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  };
  function start() {
    const pill = document.getElementById('overlay-pill');
    if (!pill) return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(pill);
    for (const part of pill.children) observer.observe(part);
    measure();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();)JS";

}  // namespace kelo::manifest
