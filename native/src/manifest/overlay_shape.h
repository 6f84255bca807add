// The overlay's shape reporter (WindowSpec::shape_reporter): placed in overlay.html, it reports
// the pill's parts as the page lays them out (the indicator, and the status box while shown) with
// their rounded corners. The pill's show and hide scale it, so each part is measured against the
// pill and unscaled: the shape is the pill's at rest, whatever the transition shows meanwhile.
// Layout changes alone report again (a resize observer); an unchanged shape is not sent twice.
#pragma once

#include <string_view>

namespace kelo::manifest {

inline constexpr std::string_view kOverlayShapeReporter = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.keloShape;
  if (!handler) return;
  let last = '';
  function measure() {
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
    if (text === last) return;
    last = text;
    handler.postMessage(text);
  }
  function start() {
    const pill = document.getElementById('overlay-pill');
    if (!pill) return;
    const observer = new ResizeObserver(measure);
    observer.observe(pill);
    for (const part of pill.children) observer.observe(part);
    measure();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();)JS";

}  // namespace kelo::manifest
