include("expect.lua")

local t = setmetatable({}, {__index = function() return "meta" end})
local list = {10, 20, 30}

run_cases({
  {"assert passes its value", function() return assert(7, "unused") end, 7},
  {"assert fails with message", function() assert(false, "assert message") end, error = "assert message"},
  {"error without position", function() local ok, m = pcall(error, "plain", 0) return m end, "plain"},
  {"error with position", function() local ok, m = pcall(function() error("here") end) return m end,
   '[string "base.lua"]:10: here'},
  {"error with a table", function() local e = {} local ok, m = pcall(error, e) return m == e end, true},
  {"getmetatable", function() return getmetatable(t) ~= nil end, true},
  {"setmetatable index", function() return t.anything end, "meta"},
  {"ipairs sum", function() local s = 0 for i, v in ipairs(list) do s = s + i * v end return s end, 140},
  {"pairs count", function() local n = 0 for k, v in pairs({a = 1, b = 2, 3}) do n = n + 1 end return n end, 3},
  {"next on empty", function() return next({}) end, nil},
  {"pcall result", function() local ok, v = pcall(function() return 5 end) return ok and v end, 5},
  {"rawequal", function() return rawequal(list, list) and not rawequal(list, {}) end, true},
  {"rawget skips __index", function() return rawget(t, "anything") end, nil},
  {"rawset", function() local x = {} rawset(x, "k", 9) return x.k end, 9},
  {"rawlen", function() return rawlen(list) + rawlen("abcd") end, 7},
  {"select count", function() return select("#", 1, nil, 3) end, 3},
  {"select from", function() return select(2, "a", "b", "c") end, "b"},
  {"tonumber hex", function() return tonumber("0x10") end, 16},
  {"tonumber base", function() return tonumber("z", 36) end, 35},
  {"tonumber bad", function() return tonumber("nope") end, nil},
  {"tostring", function() return tostring(12) .. tostring(nil) .. tostring(true) end, "12niltrue"},
  {"type", function() return type(print) .. type(type) end, "nilfunction"},
  {"globals are the base functions", function() return rawequal(pairs, base.pairs) and rawequal(include, base.include) end, true},
  {"include runs in our globals", function() include("included.lua") return included_value end, 42},
  {"include of a missing file", function() include("no/such/file.lua") end,
   error = "including 'no/such/file.lua' failed."},
  {"include of a failing file", function() include("broken.lua") end, error = "including 'broken.lua' failed."},
  {"include takes a string", function() include({}) end, error = "argument 1 expects to be String, table given"},
  {"base is read-only", function() base.assert = nil end, error = "Tried to modify a buildin function assert"},
})

-- Functions the scripts do not get.
for _, name in ipairs({"print", "load", "loadfile", "dofile", "xpcall", "collectgarbage", "require", "_G",
                       "_VERSION", "io", "os", "debug", "coroutine", "bit32", "package", "unpack", "loadstring",
                       "module"}) do
  expect_eq("no global " .. name, rawget(base, name) == nil and _ENV[name] == nil, true)
end
