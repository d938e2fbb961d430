// Runs in the shell's own script world in every frame of its origin: tells the shell, once,
// that the user is about to type, the moment a field that takes text first gets focus. The
// shell loads the spelling dictionaries only then: a page nobody types in never pays for
// them in memory.
(function () {
  'use strict';
  if (window.__perchTyping) return;
  window.__perchTyping = true;
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.perchTyping;
  if (!channel) return;

  function takesText(el) {
    if (!el || el.nodeType !== 1) return false;
    if (el.isContentEditable || el.localName === 'textarea') return true;
    return el.localName === 'input' && (el.type === 'text' || el.type === 'search');
  }

  function onFocus(e) {
    if (!takesText(e.target)) return;
    document.removeEventListener('focusin', onFocus, true);
    channel.postMessage('typing');
  }
  document.addEventListener('focusin', onFocus, true);
})();
