-- wrk script of the small-request loads. Arguments (after "--"):
--   1: file of targets, one "host:port" a line
--   2: "proxy" to send absolute-form requests to a proxy, "origin" for a
--      plain request to the target itself
--   3: value of the `duration` request header, or "" for none
--   4: "close" (the default) to send "Connection: close" on every request,
--      so that every chain is measured with a new connection per request;
--      "keep" to let wrk keep its connections, as browsers and crawlers do
-- The requests cycle through the targets, each wrk thread from its own
-- offset. done() prints one JSON line.

local targets = {}
local form = "proxy"
local duration = ""
local close = true
local next_index = 1
local thread_count = 0

function setup(thread)
  thread:set("offset", thread_count)
  thread_count = thread_count + 1
end

function init(args)
  for line in io.lines(args[1]) do
    if line ~= "" then targets[#targets + 1] = line end
  end
  form = args[2] or "proxy"
  duration = args[3] or ""
  close = args[4] ~= "keep"
  local offset = tonumber(wrk.thread:get("offset")) or 0
  next_index = (offset * 7919) % #targets + 1
end

function request()
  local target = targets[next_index]
  next_index = next_index % #targets + 1
  local headers = { ["Host"] = target }
  if close then headers["Connection"] = "close" end
  if duration ~= "" then headers["duration"] = duration end
  local path = "/1k"
  if form == "proxy" then path = "http://" .. target .. "/1k" end
  return wrk.format("GET", path, headers)
end

function done(summary, latency, requests)
  io.write(string.format(
    '{"requests": %d, "duration_us": %d, "connect": %d, "read": %d, ' ..
    '"write": %d, "status": %d, "timeout": %d, "p50_us": %d, ' ..
    '"p99_us": %d, "mean_us": %.1f, "max_us": %d}\n',
    summary.requests, summary.duration, summary.errors.connect,
    summary.errors.read, summary.errors.write, summary.errors.status,
    summary.errors.timeout, latency:percentile(50), latency:percentile(99),
    latency.mean, latency.max))
end
