// Runs before any page script in the top frame of the shell's origin: a picture pasted
// from the clipboard reaches the page as a browser delivers it, a paste event whose
// clipboardData carries one PNG file. The engine hands the page a paste event without the
// picture; the shell reads the picture only once the user pastes, and converts it off its
// UI thread, so it says first that a picture is coming (expect): the engine's empty event
// is then held, and replaced, on its own target, by one with the file once the shell has it
// (prime), or by one without it when the shell has none to give (settle: a picture too large,
// one that does not read). Where the engine's event already carries a file (or text), it goes
// on untouched: never two pastes. Frames inside the page never get the picture: their events
// are not seen here.
(function () {
  'use strict';
  var ENTRY = /*@pasteEntry@*/'';
  if (window[ENTRY]) return;
  // The key reaches the engine after the shell's expect, by way of the input method; one
  // that no paste followed (the page took the key for itself) lapses rather than wait for an
  // unrelated paste. A held paste waits at most HOLD_MS for its picture.
  var LAPSE_MS = 2000;
  var HOLD_MS = 10000;
  var expected = 0;    // until when the engine's paste is the shell's picture's
  var pending = null;  // {file}: the picture, come before the engine's paste
  var held = null;     // {target, timer}: the engine's paste, waiting for the picture

  function deliver(target, file) {
    var data = new DataTransfer();
    if (file) data.items.add(file);
    var event = new ClipboardEvent('paste', {clipboardData: data, bubbles: true,
                                             cancelable: true, composed: true});
    target.dispatchEvent(event);
  }
  function release(file) {
    var h = held;
    held = null;
    if (!h) return;
    clearTimeout(h.timer);
    deliver(h.target, file);
  }

  window.addEventListener('paste', function (e) {
    if (!e.isTrusted || Date.now() > expected) return;
    var primed = pending;
    expected = 0;
    pending = null;
    var data = e.clipboardData;
    // The engine's event carries the picture itself, or the clipboard changed to text since
    // the shell looked: the engine's paste is the right one.
    if (data && ((data.files && data.files.length) || data.getData('text/plain'))) return;
    e.stopImmediatePropagation();
    e.preventDefault();
    if (primed) return deliver(e.target, primed.file);
    release(null);
    held = {target: e.target, timer: setTimeout(release, HOLD_MS, null)};
  }, true);

  Object.defineProperty(window, ENTRY, {value: Object.freeze({
    // Before the engine's paste: the clipboard's picture is on its way.
    expect: function () {
      expected = Date.now() + LAPSE_MS;
      pending = null;
    },
    // The picture, for the held paste or the one to come.
    prime: function (base64) {
      var file = new File([decodeBase64(base64)], 'image.png', {type: 'image/png'});
      if (held) return release(file);
      if (Date.now() <= expected) pending = {file: file};
    },
    // No picture: the held paste goes on without one, and one still to come is the engine's.
    settle: function () {
      if (held) return release(null);
      expected = 0;
      pending = null;
    },
  })});
})();
