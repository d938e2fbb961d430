// The shell's call into one of its page scripts: the function that script keeps on window
// under entry, called with args where the script ran; nothing happens anywhere else.
(function (entry, name, args) {
  var api = window[entry];
  if (api && typeof api[name] === 'function') api[name].apply(api, args);
})(/*@entry@*/'', /*@function@*/'', /*@args@*/[]);
