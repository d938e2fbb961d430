/* The page's own code: render the four API answers, then report once the load event has
   fired and their data is on screen. The report is a request to /__bench/done carrying
   the page's wall clock, so the benchmark times every target by the same clock (not by
   when the report reaches the server, which would add each target's own request path).
   The server's answer to the report says whether to reload once: the same location.reload()
   for every target, so a reload is timed alike without keyboard input to any window. */
(function () {
  "use strict";
  var KEY = "bench-reload-at";
  var loadAt = 0;
  var pending = 4;
  var reported = false;

  function text(el, s) { el.appendChild(document.createTextNode(s)); return el; }
  function make(tag, s) { return text(document.createElement(tag), s || ""); }

  var render = {
    me: function (d) {
      document.getElementById("who").textContent = d.name + ", " + d["class"];
    },
    lessons: function (d) {
      var ol = document.getElementById("lessons");
      d.items.forEach(function (x) { ol.appendChild(make("li", x.subject + ": " + x.topic + " (" + x.teacher + ")")); });
    },
    assignments: function (d) {
      var t = document.getElementById("assignments");
      d.items.forEach(function (x) {
        var tr = document.createElement("tr");
        tr.appendChild(make("td", x.subject));
        tr.appendChild(make("td", x.title));
        tr.appendChild(make("td", String(x.score)));
        t.appendChild(tr);
      });
    },
    messages: function (d) {
      var ul = document.getElementById("messages");
      d.items.forEach(function (x) { ul.appendChild(make("li", x.from + ": " + x.text)); });
    }
  };

  function navigationType() {
    var nav = performance.getEntriesByType && performance.getEntriesByType("navigation")[0];
    if (nav && nav.type) return nav.type;
    return performance.navigation && performance.navigation.type === 1 ? "reload" : "navigate";
  }

  function report() {
    // After the next frame: the rendered data has been laid out and painted.
    requestAnimationFrame(function () {
      setTimeout(function () {
        var done = Date.now();
        var type = navigationType();
        var reloadAt = "";
        try { reloadAt = sessionStorage.getItem(KEY) || ""; } catch (e) {}
        var q = "phase=" + (type === "reload" ? "reload" : "load") + "&done=" + done +
          "&load=" + loadAt + "&origin=" + Math.round(performance.timeOrigin || 0) +
          "&reloadAt=" + reloadAt + "&items=" + document.querySelectorAll("#lessons li, #assignments tr, #messages li").length +
          "&view=" + window.innerWidth + "x" + window.innerHeight;
        // Where the time after the navigation went: the HTML in, parsed, its deferred
        // scripts run (ms after the navigation's start, which is performance.timeOrigin).
        var nav = performance.getEntriesByType && performance.getEntriesByType("navigation")[0];
        if (nav) {
          q += "&nav=" + [nav.responseEnd, nav.domInteractive, nav.domContentLoadedEventStart]
            .map(Math.round).join(",");
        }
        fetch("/__bench/done?" + q, { cache: "no-store" }).then(function (r) { return r.text(); })
          .then(function (plan) {
            if (plan.trim() === "reload" && type !== "reload") {
              try { sessionStorage.setItem(KEY, String(Date.now())); } catch (e) {}
              location.reload();
            }
          });
      }, 0);
    });
  }

  function maybeReport() {
    if (pending === 0 && loadAt && !reported) { reported = true; report(); }
  }

  if (document.readyState === "complete") loadAt = Date.now();
  else window.addEventListener("load", function () { loadAt = Date.now(); maybeReport(); });
  Object.keys(render).forEach(function (name) {
    fetch("/api/v1/" + name + ".json").then(function (r) { return r.json(); }).then(function (d) {
      render[name](d);
      pending -= 1;
      maybeReport();
    });
  });
})();
