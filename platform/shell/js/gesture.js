// Runs in the shell's isolated world of our top-level document, where no page script can
// reach it: tells the shell while the user's input is being handled here, since the engine's
// clipboard requests do not say which frame asked. The report leaves before any page
// listener runs (the first listener of all, on window in the capture phase) and its end after
// the last one (added at the end of window's bubbling listeners), or, when the page stops
// the event on its way, once the event's task is over.
// The engine lets every request within one input use the first request's answer, and moves
// the focus after some inputs' handlers (a press of the mouse, Tab), running the frame that
// loses or gets it: those inputs vouch for nothing, and neither does one that comes while the
// focus is inside a frame (a script of ours could move it out, running the frame).
(function () {
  'use strict';
  if (window.top !== window) return;
  var channel = shellChannel();
  if (!channel) return;
  var BEGIN = /*@gestureBegin@*/'', END = /*@gestureEnd@*/'', FRAME = /*@gestureFrame@*/'';
  var frames = {IFRAME: true, FRAME: true, OBJECT: true, EMBED: true};
  var open = false;
  function end() {
    if (!open) return;
    open = false;
    channel.postMessage(END);
  }
  ['pointerup', 'mouseup', 'click', 'auxclick', 'dblclick', 'contextmenu', 'keydown', 'keypress',
   'keyup'].forEach(function (type) {
    window.addEventListener(type, function (e) {
      if (!e.isTrusted || (type === 'keydown' && e.key === 'Tab')) return;
      var focused = document.activeElement;
      if (focused && frames[focused.nodeName]) {
        channel.postMessage(FRAME);
        return;
      }
      if (!open) {
        open = true;
        channel.postMessage(BEGIN);
      }
      window.addEventListener(type, end, {once: true});
      setTimeout(end, 0);
    }, true);
  });
})();
