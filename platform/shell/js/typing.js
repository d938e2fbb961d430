// Runs in the shell's own script world in every frame of its origin: tells the shell, once,
// that the user is about to type, the moment a field that takes text first gets focus. The
// shell loads the spelling dictionaries only then: a page nobody types in never pays for
// them in memory.
//
// A right click on a word in such a field selects the word, as browsers on Linux do: the
// engine's «Добавить в словарь» and «Пропустить слово» act on the selected word only, and
// stay greyed out over a bare caret.
(function () {
  'use strict';
  if (!firstRun('__perchTyping')) return;
  var channel = shellChannel();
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

  var wordChar = /[\p{L}\p{M}\p{N}'\u2019-]/u;
  function wordAt(text, at) {
    var start = at, end = at;
    while (start > 0 && wordChar.test(text[start - 1])) start--;
    while (end < text.length && wordChar.test(text[end])) end++;
    return start < end ? [start, end] : null;
  }

  // The caret where the click fell, as the engine places it on the press.
  function selectWordInField(el) {
    var kind = el.localName === 'input' ? el.type : '';
    if (el.localName !== 'textarea' && kind !== 'text' && kind !== 'search') return;
    if (el.selectionStart !== el.selectionEnd) return;
    var word = wordAt(el.value, el.selectionStart);
    if (word) el.setSelectionRange(word[0], word[1]);
  }

  function selectWordInEditable() {
    var sel = window.getSelection();
    if (!sel || !sel.isCollapsed || !sel.anchorNode || sel.anchorNode.nodeType !== 3) return;
    var word = wordAt(sel.anchorNode.data, sel.anchorOffset);
    if (word) sel.setBaseAndExtent(sel.anchorNode, word[0], sel.anchorNode, word[1]);
  }

  document.addEventListener('contextmenu', function (e) {
    var el = e.target;
    if (!el || el.nodeType !== 1) return;
    if (el.localName === 'textarea' || el.localName === 'input') {
      selectWordInField(el);
    } else if (el.isContentEditable) {
      selectWordInEditable();
    }
  }, true);
})();
