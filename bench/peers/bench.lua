-- SPDX-License-Identifier: MIT
-- The Lua 5.4 peer of ircscript-bench: the loop, expand, dispatch and parse
-- workloads as a Lua programmer would write them (see docs/PERFORMANCE.md).
-- Each one is checked once, then timed with os.clock (CPU time of this
-- process, which runs one thread): the median of 5 batches of at least
-- 0.2 s each. Prints "result lua <workload> <metric> <value>".
--
--   lua5.4 bench/peers/bench.lua

local clock, format, upper, lower, find = os.clock, string.format, string.upper, string.lower, string.find
local select = select

local function fail(what)
  io.stderr:write("bench.lua: ", what, "\n")
  os.exit(1)
end

-- Seconds taken by `n` calls of `fn`.
local function batch(fn, n)
  local t0 = clock()
  for _ = 1, n do fn() end
  return clock() - t0
end

-- Median ns per operation of `fn`, which does `ops` operations.
local function measure(fn, ops)
  local n = 1
  while batch(fn, n) < 0.2 do n = n * 2 end
  local r = {}
  for b = 1, 5 do r[b] = batch(fn, n) * 1e9 / (n * ops) end
  table.sort(r)
  return r[3]
end

local function result(workload, metric, value)
  print(format("result lua %s %s %.6g", workload, metric, value))
end

-- What the host would be given; nothing, as the engine's host does nothing.
-- Locals, so that the checks below can swap in recording versions.
local echo = function(text) end
local msg = function(target, text) end

-- ---- loop: while i <= 10000 do i = i + 1 end, in a local function ----
local function count()
  local i = 1
  while i <= 10000 do i = i + 1 end
  return i
end
if count() ~= 10001 then fail("the loop did not count to 10001") end
result("loop", "ns_per_pass", measure(count, 10001))

-- ---- expand: the line "HELLO-5 words=2" from the parameters hello world ----
local function fmt(...)
  local p1 = ...
  echo(upper(p1) .. "-" .. #p1 .. " words=" .. select("#", ...))
end
local shown = {}
echo = function(text) shown[#shown + 1] = text end
fmt("hello", "world")
if #shown ~= 1 or shown[1] ~= "HELLO-5 words=2" then fail("the line was '" .. tostring(shown[1]) .. "'") end
echo = function(text) end
result("expand", "ns_per_line", measure(function() fmt("hello", "world") end, 1))

-- ---- dispatch: 1,000 patterns, a glob matcher, only the last one fits ----
-- The glob is translated once into an anchored Lua pattern: "*" becomes
-- ".*", "?" becomes ".", and every other magic character is escaped.
local function globToPattern(glob)
  local body = glob:gsub("[%^%$%(%)%%%.%[%]%+%-%?%*]", function(c)
    if c == "*" then return ".*" end
    if c == "?" then return "." end
    return "%" .. c
  end)
  return "^" .. body .. "$"
end
local function pattern(i, handlers)
  if i == handlers - 1 then return "*lazy dog*" end
  local r = i % 3
  if r == 0 then return "!cmd" .. i end
  if r == 1 then return "!foo" .. i .. "*" end
  return "*word" .. i .. "*"
end
local patterns, bodies = {}, {}
for i = 0, 999 do
  patterns[i + 1] = globToPattern(pattern(i, 1000))
  if i == 999 then
    bodies[i + 1] = function(nick, chan) echo("matched " .. nick) end
  else
    bodies[i + 1] = function(nick, chan) msg(chan, "reply " .. i .. " to " .. nick) end
  end
end
local function dispatch(nick, chan, text)
  local lowered = lower(text)
  for i = 1, #patterns do
    if find(lowered, patterns[i]) then bodies[i](nick, chan) end
  end
end
local message = "the quick brown fox jumps over the lazy dog"
shown = {}
echo = function(text) shown[#shown + 1] = text end
msg = function(target, text) shown[#shown + 1] = "msg " .. text end
dispatch("alice", "#lobby", message)
if #shown ~= 1 or shown[1] ~= "matched alice" then fail("the message ran " .. #shown .. " handlers") end
echo = function(text) end
msg = function(target, text) end
local perMessage = measure(function() dispatch("alice", "#lobby", message) end, 1)
result("dispatch", "us_per_msg", perMessage / 1000)
result("dispatch", "ns_per_handler", perMessage / 1000)

-- ---- dispatch_many: 10,100 patterns matched in order; one, some, none fit ----
-- Bot commands "!cmd<N>*" for N = 1 to 10,000, then words "*stat<J>*" for
-- J = 1 to 100, each with a handler that sends a reply.
local manyPatterns, manyBodies = {}, {}
for n = 1, 10000 do
  manyPatterns[#manyPatterns + 1] = globToPattern("!cmd" .. n .. "*")
  manyBodies[#manyBodies + 1] = function(nick, chan) msg(chan, "reply " .. n .. " to " .. nick) end
end
for j = 1, 100 do
  manyPatterns[#manyPatterns + 1] = globToPattern("*stat" .. j .. "*")
  manyBodies[#manyBodies + 1] = function(nick, chan) msg(chan, "stat " .. j .. " for " .. nick) end
end
local function dispatchMany(nick, chan, text)
  local lowered = lower(text)
  for i = 1, #manyPatterns do
    if find(lowered, manyPatterns[i]) then manyBodies[i](nick, chan) end
  end
end
for _, m in ipairs({ { "one", "!cmd7 hello there", 1 }, { "some", "!cmd4321 stat42 now", 6 },
                     { "none", "the quick brown fox jumps over the lazy dog", 0 } }) do
  local sent = 0
  msg = function(target, text) sent = sent + 1 end
  dispatchMany("alice", "#lobby", m[2])
  if sent ~= m[3] then fail("the message '" .. m[2] .. "' ran " .. sent .. " handlers, not " .. m[3]) end
  msg = function(target, text) end
  result("dispatch_many_" .. m[1], "us_per_msg", measure(function() dispatchMany("alice", "#lobby", m[2]) end, 1) / 1000)
end

-- ---- parse: load (compile, not run) about 1 MiB of source ----
local unit = [[
-- function tally@K@: counts up to its first parameter and reports the sum
function aliases.tally@K@(count, word)
  local i, sum = 1, 0
  while i <= tonumber(count) do
    if i == 3 or i == 5 then sum = sum + i
    elseif i == @K@ then echo("-a reached @K@ for " .. nick)
    elseif word:find("x", 1, true) then sum = sum + 2
    else sum = sum - 1 end
    i = i + 1
  end
  -- trim the sum down and report it
  if #word > 3 and sum ~= 0 then
    while sum > 100 do
      sum = sum - 10
      if sum == 50 then return end
    end
    msg(chan, "tally@K@: " .. sum .. " " .. string.upper(word) .. "!")
  else notice(nick, "short word: " .. word) end
end
-- answers !tally@K@ <count> <word> in channels
handlers[#handlers + 1] = { pattern = "!tally@K@*", target = "#", body = function(p)
  if p[2] ~= nil then aliases.tally@K@(p[2], p[3])
  else msg(chan, "usage: !tally@K@ <count> <word>"); tallyMisses = 1 end
end }
]]
-- The source of about 1 MiB made of `unit`, with @K@ the unit's number;
-- and the number of units.
local function source(unitText)
  local parts, size, units = {}, 0, 0
  while size < 1048576 do
    local u = unitText:gsub("@K@", tostring(units))
    parts[#parts + 1] = u
    size = size + #u
    units = units + 1
  end
  return table.concat(parts), units
end
-- MB/s of `load` of `src`: the median of 5 batches; the garbage of earlier
-- loads is collected before each batch, and within it as Lua collects it.
local function loadRate(src)
  local function parseBatch(n)
    collectgarbage("collect")
    local t0 = clock()
    for _ = 1, n do
      if not load(src, "=generated", "t") then fail("load failed") end
    end
    return clock() - t0
  end
  local n = 1
  while parseBatch(n) < 0.2 do n = n * 2 end
  local r = {}
  for b = 1, 5 do r[b] = parseBatch(n) / n end
  table.sort(r)
  return #src / 1e6 / r[3]
end
-- Runs the chunk in a fresh environment; what it defined.
local function define(src)
  local chunk, err = load(src, "=generated", "t")
  if not chunk then fail("the generated source did not load: " .. err) end
  local env = { aliases = {}, handlers = {}, string = string, tonumber = tonumber }
  chunk = load(src, "=generated", "t", env)
  chunk()
  return env
end

local src, units = source(unit)
do
  local env = define(src)
  if #env.handlers ~= units or not env.aliases["tally" .. (units - 1)] then fail("the source did not define its functions") end
end
result("parse", "MB_per_s", loadRate(src))

-- ---- parse_bot: the same of a bot's script ----
local botUnit = [[
-- ---- module @K@: greetings, a die, and colour names ----
handlers[#handlers + 1] = { event = "JOIN", target = "#room@K@", body = function(nick, chan)
  notice(nick, "welcome to " .. chan .. ", " .. nick .. "!") end }
handlers[#handlers + 1] = { event = "TEXT", pattern = "!hello@K@*", target = "#", body = function(nick, chan)
  msg(chan, "hello " .. nick) end }
handlers[#handlers + 1] = { event = "TEXT", pattern = "!time@K@", target = "#", body = function(nick, chan)
  msg(chan, "it is " .. os.date("%H:%M:%S") .. " for " .. nick) end }
-- !roll@K@ <sides>: throws a die
handlers[#handlers + 1] = { event = "TEXT", pattern = "!roll@K@ *", target = "#", body = function(nick, chan, p)
  roll@K@ = math.random(1, tonumber(p[2]))
  msg(chan, nick .. " rolls " .. roll@K@)
end }
function aliases.greet@K@(p) msg(p[1], "hello " .. p[2]) end
function aliases.bye@K@(p, chan) raw("PART " .. chan .. " see you"); echo("left " .. chan) end
-- colour@K@ <name>: the colour's value
function aliases.colour@K@(p, chan)
  local c = p[1]
  if c == "red" then msg(chan, "red is ff0000")
  elseif c == "green" then msg(chan, "green is 00ff00")
  elseif c == "blue" then msg(chan, "blue is 0000ff")
  elseif c == "yellow" then msg(chan, "yellow is ffff00")
  elseif c == "cyan" then msg(chan, "cyan is 00ffff")
  elseif c == "magenta" then msg(chan, "magenta is ff00ff")
  elseif c == "black" then msg(chan, "black is 000000")
  elseif c == "white" then msg(chan, "white is ffffff")
  else msg(chan, c .. " is no colour I know") end
end
handlers[#handlers + 1] = { event = "TEXT", pattern = "!colour@K@ *", target = "#", body = function(nick, chan, p)
  raw("COLOUR@K@ " .. p[2]) end }
]]
local botSrc, botUnits = source(botUnit)
do
  local env = define(botSrc)
  if #env.handlers ~= 5 * botUnits or not env.aliases["colour" .. (botUnits - 1)] then fail("the bot source did not define its functions") end
end
result("parse_bot", "MB_per_s", loadRate(botSrc))
