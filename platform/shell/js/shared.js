// Helpers of the shell's page scripts. The shell places this file ahead of a script that
// uses it, inside one function around both (platform/shell/page_scripts.h): what is defined
// here is that script's alone, out of the page's reach.

// The message channel of this script's row, in the world the script runs in; null where the
// shell registered none (spell checking off, a world without it).
function shellChannel() {
  var name = /*@channel@*/'';
  var handlers = window.webkit && window.webkit.messageHandlers;
  return (name && handlers && handlers[name]) || null;
}

// Whether the script runs for the first time in this document, marking that it has: running
// it again changes nothing. The page cannot take the mark back.
function firstRun(mark) {
  if (window[mark]) return false;
  Object.defineProperty(window, mark, {value: true});
  return true;
}

// The bytes of base64 text.
function decodeBase64(base64) {
  var text = atob(base64);
  var bytes = new Uint8Array(text.length);
  for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}
