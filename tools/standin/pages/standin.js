// The stand-in's pages: show and use every operation the app offers a page, react to the
// app's events, and in autotest mode report what they saw to the stand-in, where tests
// read it (GET /__standin/reports).
(function () {
  'use strict';

  var body = document.body;
  var pageName = body.dataset.page;
  var autotest = body.dataset.autotest === '1';
  var root = window.vestrel;
  var app = root && root.bindings && root.bindings.main && root.bindings.main.App;
  var events = root && root.events && typeof root.events.on === 'function' ? root.events : null;

  function $(id) { return document.getElementById(id); }
  function show(id, text, state) {
    var el = $(id);
    if (!el) return;
    el.textContent = text;
    if (state) el.dataset.state = state; else delete el.dataset.state;
  }
  function errorText(e) { return String(e && e.message || e); }
  function delay(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  // Reports. Each waits in a queue until the stand-in itself has taken it: while the app
  // counts the service as down, requests get the app's offline page instead, so reports
  // made then are kept (across a reload too, where the page may keep them) and sent later.
  var STORE_KEY = 'standin.reports';
  var store = null;
  try {
    store = window.sessionStorage;
    store.getItem(STORE_KEY);
  } catch (e) {
    store = null;
  }
  var queue = [];
  try {
    queue = JSON.parse((store && store.getItem(STORE_KEY)) || '[]');
  } catch (e) {
    queue = [];
  }
  function persist() {
    try {
      if (store) store.setItem(STORE_KEY, JSON.stringify(queue));
    } catch (e) { /* storage full or gone: the queue stays in memory */ }
  }

  async function post(report) {
    try {
      var r = await fetch('/__standin/report', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(report)
      });
      return r.ok && /^application\/json/.test(r.headers.get('Content-Type') || '');
    } catch (e) {
      return false;
    }
  }

  var sending = null;
  function flush() {
    if (sending) return sending;
    sending = (async function () {
      while (queue.length) {
        if (!(await post(queue[0]))) return false;
        queue.shift();
        persist();
      }
      return true;
    })().then(function (all) {
      sending = null;
      if (all && queue.length) return flush();
      return all;
    });
    return sending;
  }

  var loadId = Math.random().toString(36).slice(2, 10);
  var seq = 0;
  function report(kind, data) {
    if (!autotest) return Promise.resolve(true);
    queue.push({
      kind: kind,
      page: pageName,
      path: location.pathname + location.search,
      load: loadId,
      seq: ++seq,
      at: new Date().toISOString(),
      data: data
    });
    persist();
    return flush();
  }

  // The app's operations. Each returns a promise; outside the app they fail plainly.
  function call(name, args) {
    if (!app || typeof app[name] !== 'function') {
      return Promise.reject(new Error('нет вызова ' + name + ': страница открыта не в приложении'));
    }
    try {
      return Promise.resolve(app[name].apply(null, args || []));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function settle(promise) {
    return promise.then(function (value) { return {ok: true, value: value}; },
                        function (e) { return {ok: false, error: errorText(e)}; });
  }

  async function fetchJSON(url, init) {
    var r = await fetch(url, init);
    var text = await r.text();
    var json = null;
    try { json = JSON.parse(text); } catch (e) { /* not JSON: the offline page, say */ }
    return {status: r.status, json: json};
  }

  // Signed-in state, from the service.
  async function refreshWho() {
    try {
      var me = await fetchJSON('/api/me');
      if (me.json) {
        show('who', me.json.signedIn ? 'Вы вошли как ' + me.json.user + '.' : 'Вы не вошли.');
      }
      return me;
    } catch (e) {
      return {status: 0, error: errorText(e)};
    }
  }

  // Operations shown on the start page; the sign-in link needs two of them.
  async function refreshOps() {
    var results = {
      BackendURL: await settle(call('BackendURL')),
      IsBackendUp: await settle(call('IsBackendUp')),
      PlatformInfo: await settle(call('PlatformInfo')),
      LoginPort: await settle(call('LoginPort'))
    };
    function put(id, res, format) {
      if (!app) return show(id, '— (только в приложении)');
      show(id, res.ok ? format(res.value) : 'ошибка: ' + res.error, res.ok ? 'ok' : 'error');
    }
    put('op-backend-url', results.BackendURL, String);
    put('op-is-backend-up', results.IsBackendUp, function (v) { return v ? 'да' : 'нет'; });
    put('op-platform-info', results.PlatformInfo, function (v) { return JSON.stringify(v); });
    put('op-login-port', results.LoginPort, String);

    var link = $('signin');
    if (link && results.BackendURL.ok && results.LoginPort.ok) {
      // The page runs on the app's own origin; the sign-in page lives on the service's.
      link.href = results.BackendURL.value + '/signin?port=' + encodeURIComponent(results.LoginPort.value);
      link.setAttribute('aria-disabled', 'false');
    } else if (link && app) {
      show('signin-state', 'Вход сейчас недоступен: ' +
           (results.LoginPort.ok ? results.BackendURL.error : results.LoginPort.error), 'error');
    }
    return results;
  }

  async function readFile(path) {
    var res = await settle(call('ReadFileAsBase64', [path]));
    if (res.ok) {
      var text = String(res.value);
      res.length = text.length;
      res.head = text.slice(0, 48);
      if (text.length > 8192) delete res.value;
    }
    return res;
  }

  // Exercises of what the app's proxy must carry: redirects, a stream and cookies.
  async function hxNext() {
    var r = await fetch('/api/hx-next');
    return {status: r.status, hxRedirect: r.headers.get('HX-Redirect')};
  }

  async function stream(onEvent) {
    var started = performance.now();
    var r = await fetch('/api/events');
    var result = {status: r.status, contentType: r.headers.get('Content-Type'), events: []};
    if (!r.body) return result;
    var reader = r.body.getReader();
    var decoder = new TextDecoder();
    var pending = '';
    for (;;) {
      var chunk = await reader.read();
      if (chunk.done) break;
      pending += decoder.decode(chunk.value, {stream: true});
      var end;
      while ((end = pending.indexOf('\n\n')) >= 0) {
        var block = pending.slice(0, end);
        pending = pending.slice(end + 2);
        var data = block.split('\n').filter(function (l) { return l.indexOf('data: ') === 0; })
            .map(function (l) { return l.slice(6); }).join('\n');
        var ev = {data: data, atMs: Math.round(performance.now() - started)};
        result.events.push(ev);
        if (onEvent) onEvent(ev);
      }
    }
    return result;
  }

  async function cookieStep(action, value) {
    var url = '/api/cookies/' + action + '?name=standin_demo' + (value ? '&value=' + value : '');
    var res = await fetchJSON(url);
    var echo = await fetchJSON('/api/echo-headers');
    return {action: action, status: res.status, answer: res.json,
            cookieSent: echo.json && echo.json.headers.Cookie || ''};
  }

  async function echo() {
    return (await fetchJSON('/api/echo-headers')).json;
  }

  // Events from the app.
  function logEvent(text) {
    var list = $('events');
    if (!list) return;
    if (list.dataset.filled !== '1') {
      list.textContent = '';
      list.dataset.filled = '1';
    }
    var li = document.createElement('li');
    li.textContent = new Date().toLocaleTimeString('ru-RU') + ' — ' + text;
    list.insertBefore(li, list.firstChild);
  }

  async function tradeCode(code) {
    show('signin-state', 'Получен код входа, обмениваем его на сессию…');
    var session;
    try {
      session = await fetchJSON('/api/session', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({code: code})
      });
    } catch (e) {
      session = {status: 0, error: errorText(e)};
    }
    var ok = session.status === 200 && session.json && session.json.ok;
    show('signin-state', ok ? 'Вход выполнен.' : 'Не удалось войти: ' +
         (session.json && session.json.error || session.error || 'ответ ' + session.status),
         ok ? 'ok' : 'error');
    await report('session', session);
    var me = await refreshWho();
    await report('me', me);
    // In autotest the sign-in is followed by a redirect, which must end on its target.
    if (autotest && ok && pageName === 'home') location.assign('/go/lesson');
  }

  function onAppEvent(name, args) {
    logEvent(name + (args.length ? ': ' + JSON.stringify(args) : ''));
    report('event', {name: name, args: args});
    if (name === 'vestrel:auth') {
      tradeCode(String(args[0] === undefined ? '' : args[0]));
    } else if (name === 'backend:ready') {
      flush();
      if (pageName === 'home') refreshOps();
    } else if (name === 'backend:down') {
      reloadWhenDown();
    }
  }

  // The service is gone for the app: reloading shows the app's offline page, which comes
  // back here once the service is reachable again.
  var reloading = false;
  function reloadWhenDown() {
    if (reloading) return;
    reloading = true;
    show('signin-state', 'Сервис недоступен, страница сейчас перезагрузится.', 'error');
    Promise.race([flush(), delay(1500)]).then(function () { location.reload(); });
  }

  if (events) {
    ['backend:ready', 'backend:down', 'vestrel:auth'].forEach(function (name) {
      events.on(name, function () { onAppEvent(name, Array.prototype.slice.call(arguments)); });
    });
  }
  ['backend:ready', 'backend:down'].forEach(function (name) {
    window.addEventListener(name, function () {
      report('window-event', {name: name});
      if (name === 'backend:down') reloadWhenDown();
    });
  });

  // The start page's controls.
  function bindControls() {
    if (!app) $('outside').hidden = false;
    $('refresh').addEventListener('click', refreshOps);
    $('logout').addEventListener('click', async function () {
      await fetch('/api/logout', {method: 'POST'});
      await refreshWho();
      show('signin-state', 'Вы вышли.');
    });
    $('read-file').addEventListener('submit', async function (e) {
      e.preventDefault();
      var res = await readFile($('file-path').value);
      show('file-result', res.ok
          ? 'base64: ' + res.length + ' символов, начало: ' + (res.head || '(пусто)')
          : 'ошибка: ' + res.error, res.ok ? 'ok' : 'error');
    });

    function check(id, run) {
      $(id).addEventListener('click', async function () {
        show('check-result', 'Выполняется…');
        try {
          show('check-result', JSON.stringify(await run(), null, 2));
        } catch (e) {
          show('check-result', 'ошибка: ' + errorText(e), 'error');
        }
      });
    }
    check('hx', async function () {
      var res = await hxNext();
      // What an HTMX page would do with the header.
      if (res.hxRedirect) setTimeout(function () { location.assign(res.hxRedirect); }, 1200);
      return res;
    });
    check('stream', function () {
      var lines = [];
      return stream(function (ev) {
        lines.push(ev.atMs + ' мс: ' + ev.data);
        show('check-result', lines.join('\n'));
      });
    });
    check('cookie-set', function () { return cookieStep('set', 'one'); });
    check('cookie-replace', function () { return cookieStep('replace', 'two'); });
    check('cookie-delete', function () { return cookieStep('delete'); });
    check('echo', echo);
  }

  async function runChecks() {
    var ops = await refreshOps();
    ops.LoginPortAgain = await settle(call('LoginPort'));
    // A file that exists would put a prompt to the user at every load; a missing one is
    // refused before that.
    ops.ReadFileAsBase64Missing = await readFile('/nonexistent/vestrel-standin-missing');
    await report('ops', ops);

    var checks = {};
    async function attempt(name, run) {
      try {
        checks[name] = await run();
      } catch (e) {
        checks[name] = {error: errorText(e)};
      }
    }
    await attempt('hxNext', hxNext);
    await attempt('stream', function () { return stream(); });
    await attempt('echo', echo);
    await attempt('cookies', async function () {
      return [await cookieStep('set', 'one'), await cookieStep('replace', 'two'),
              await cookieStep('delete')];
    });
    await report('checks', checks);
  }

  report('loaded', {href: location.href, runtime: !!app, events: !!events,
                    signedIn: body.dataset.signedIn === '1', lesson: body.dataset.lesson || null});
  if (pageName === 'home') {
    bindControls();
    if (autotest) runChecks(); else refreshOps();
  } else if (pageName === 'lesson') {
    show('lesson-where', 'Адрес страницы: ' + location.href);
    bindTutor();
  }

  // The tutor's answer as it is written: one socket to /live, with the session, for the
  // page's whole life.
  function bindTutor() {
    var form = document.getElementById('tutor-form');
    if (!form) return;
    var socket = null;
    var answer = document.getElementById('tutor-answer');
    function connect() {
      try {
        socket = new WebSocket(location.origin.replace(/^http/, 'ws') + '/live');
      } catch (e) {
        show('tutor-state', 'Живые ответы здесь недоступны: ' + errorText(e));
        return null;
      }
      socket.onopen = function () { show('tutor-state', 'Учитель на связи.'); };
      socket.onmessage = function (ev) {
        var msg = JSON.parse(ev.data);
        if (msg.type === 'chunk') answer.textContent += msg.text;
        if (msg.type === 'done') show('tutor-state', 'Ответ готов.');
      };
      socket.onclose = function (ev) {
        show('tutor-state', 'Связь прервана (' + ev.code + '). Спросите ещё раз, чтобы переподключиться.');
        socket = null;
      };
      return socket;
    }
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var question = document.getElementById('tutor-question').value;
      answer.textContent = '';
      var s = socket || connect();
      if (!s) return;
      if (s.readyState === WebSocket.OPEN) s.send(question);
      else s.addEventListener('open', function () { s.send(question); }, {once: true});
    });
  }
})();
