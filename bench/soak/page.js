/* The soak's page: what a pupil's open window does all day, compressed. Each load makes
   API calls, keeps an event stream open (the service drops it every few events and the
   stream reopens), adds to local storage, every fifth load uploads and downloads a file,
   and after the dwell time goes on to the next lesson's page: one page load more. */
(function () {
  "use strict";
  var body = document.body;
  var dwell = parseInt(body.getAttribute("data-dwell"), 10) || 2500;
  var n = parseInt(sessionStorage.getItem("soak-n") || "0", 10) + 1;
  sessionStorage.setItem("soak-n", String(n));
  var log = document.getElementById("log");
  function note(s) {
    var li = document.createElement("li");
    li.textContent = s;
    log.appendChild(li);
  }

  // API calls, as a page's components make them: four at once, five times.
  var names = ["me", "lessons", "assignments", "messages"];
  var round = 0;
  function calls() {
    if (round++ >= 5) return;
    Promise.all(names.map(function (x) {
      return fetch("/api/v1/" + x + "?load=" + n).then(function (r) { return r.json(); });
    })).then(function (all) {
      document.getElementById("who").textContent = all.length + " answers, load " + n;
      setTimeout(calls, 200);
    }, function () { setTimeout(calls, 500); });
  }
  calls();

  // The event stream: dropped by the service after a few events; EventSource reopens it.
  var events = 0;
  var stream = new EventSource("/events");
  stream.onmessage = function () { events++; };

  // Local storage grows by 8 KB a load until the engine's quota says no: then it starts
  // over, as a page that trims its own drafts would.
  try {
    localStorage.setItem("draft-" + n, new Array(8193).join("ж"));
  } catch (e) {
    var keep = localStorage.length;
    localStorage.clear();
    note("local storage full at " + keep + " drafts; cleared");
  }

  var transfers = Promise.resolve();
  if (n % 5 === 0) {
    var upload = new FormData();
    upload.append("file", new Blob([new Uint8Array(1024 * 1024)]), "photo.jpg");
    transfers = fetch("/upload", { method: "POST", body: upload })
      .then(function (r) { return r.json(); })
      .then(function () { return fetch("/download"); })
      .then(function (r) { return r.arrayBuffer(); })
      .then(function (b) { note("down " + b.byteLength); }, function () {});
  }

  setTimeout(function () {
    transfers.then(function () {
      stream.close();
      note("events " + events);
      location.assign("/lesson/" + (n % 7) + "?n=" + n);
    });
  }, dwell);
})();
