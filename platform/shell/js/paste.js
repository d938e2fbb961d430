// Runs before any page script in the top frame of the shell's origin: a picture pasted
// from the clipboard reaches the page as a browser delivers it, a paste event whose
// clipboardData carries one PNG file. The engine hands the page a paste event without the
// picture; the shell, which can read the picture, primes it here just before the engine's
// paste, and the engine's empty event is replaced, on its own target, by one with the file.
// Where the engine's event already carries a file (or text), it goes on untouched: never two
// pastes. Frames inside the page never get the picture: their events are not seen here.
(function () {
  'use strict';
  if (window.__perchPaste) return;
  // {file, until} between the shell's prime and the engine's paste. The key reaches the
  // engine after the prime, by way of the input method; a prime that no paste followed (the
  // page took the key for itself) lapses rather than wait for an unrelated paste.
  var pending = null;
  var LAPSE_MS = 2000;

  function deliver(target, file) {
    var data = new DataTransfer();
    data.items.add(file);
    var event = new ClipboardEvent('paste', {clipboardData: data, bubbles: true,
                                             cancelable: true, composed: true});
    target.dispatchEvent(event);
  }

  window.addEventListener('paste', function (e) {
    if (!pending || !e.isTrusted) return;
    var file = pending.file, fresh = Date.now() <= pending.until;
    pending = null;
    if (!fresh) return;
    var data = e.clipboardData;
    // The engine's event carries the picture itself, or the clipboard changed to text since
    // the shell looked: the engine's paste is the right one.
    if (data && ((data.files && data.files.length) || data.getData('text/plain'))) return;
    e.stopImmediatePropagation();
    e.preventDefault();
    deliver(e.target, file);
  }, true);

  function decode(base64) {
    var text = atob(base64);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  }

  Object.defineProperty(window, '__perchPaste', {value: Object.freeze({
    // Before the engine's paste.
    prime: function (base64) {
      pending = {file: new File([decode(base64)], 'image.png', {type: 'image/png'}),
                 until: Date.now() + LAPSE_MS};
    },
  })});
})();
