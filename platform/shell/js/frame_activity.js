// Runs in the shell's isolated world of every frame inside the window, where no page script
// can reach it or post in its name: tells the shell when this frame handles the user's input
// or runs for another document's (the focus leaving it, its removal, printing), before any
// of the frame's own listeners. The engine's clipboard requests do not say which frame asked;
// while a frame may be running, a request is not taken for our top document's. Only events
// the engine fires count: a frame cannot keep the clipboard from our page by firing its own.
// No unload listener (it could keep pages out of the engine's back-forward cache): pagehide
// comes first, in the same task.
(function () {
  'use strict';
  if (window.top === window) return;
  var channel = shellChannel();
  if (!channel) return;
  var FRAME = /*@gestureFrame@*/'';
  ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'auxclick', 'dblclick',
   'contextmenu', 'keydown', 'keypress', 'keyup', 'touchstart', 'touchend', 'focus', 'blur',
   'focusin', 'focusout', 'beforeunload', 'pagehide', 'visibilitychange',
   'beforeprint', 'afterprint'].forEach(function (type) {
    window.addEventListener(type, function (e) {
      if (e.isTrusted) channel.postMessage(FRAME);
    }, true);
  });
})();
