-- wrk script: every request looks like one the window's web view sends through the local
-- origin, so both proxies have the same rewriting to do (Origin and Referer rebased, the
-- web view's own Cookie and the forwarding headers dropped).

wrk.headers["Accept"] = "application/json, text/plain, */*"
-- Named by the client, so neither proxy asks the backend for gzip on its own initiative.
wrk.headers["Accept-Encoding"] = "gzip, deflate"
wrk.headers["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64) bench"
wrk.headers["Origin"] = "http://127.0.0.1:25000"
wrk.headers["Referer"] = "http://127.0.0.1:25000/lessons/today?tab=2"
wrk.headers["Cookie"] = "webview_only=must-not-reach-the-backend"
wrk.headers["X-Forwarded-For"] = "10.1.2.3"
wrk.headers["X-Real-Ip"] = "10.1.2.3"

-- One machine-readable line for the driver; latencies in microseconds.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d p50_us=%.1f p99_us=%.1f " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50.0), latency:percentile(99.0),
    e.connect, e.read, e.write, e.status, e.timeout))
end
