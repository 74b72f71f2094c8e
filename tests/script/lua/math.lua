include("expect.lua")

run_cases({
  {"abs", function() return math.abs(-3.5) end, 3.5},
  {"acos", function() return math.acos(1) end, 0},
  {"asin", function() return math.asin(1) end, near = 1.5707963267948966},
  {"atan", function() return math.atan(1) end, near = 0.7853981633974483},
  {"atan2", function() return math.atan2(-1, -1) end, near = -2.356194490192345},
  {"ceil", function() return math.ceil(1.2) end, 2},
  {"cosh", function() return math.cosh(0) end, 1},
  {"cos", function() return math.cos(0) end, 1},
  {"deg uses the fixed constant", function() return math.deg(1) end, 1 / 0.01745329252},
  {"deg is not 180/pi", function() return math.deg(1) ~= 57.29577951308232 end, true},
  {"rad uses the fixed constant", function() return math.rad(180) end, 180 * 0.01745329252},
  {"exp", function() return math.exp(1) end, near = 2.718281828459045},
  {"floor", function() return math.floor(-1.5) end, -2},
  {"fmod", function() return math.fmod(-7, 3) end, -1},
  {"frexp", function() local m, e = math.frexp(8) return m .. "," .. e end, "0.5,4"},
  {"ldexp", function() return math.ldexp(0.75, 3) end, 6},
  {"log ignores a base", function() return math.log(8, 2) end, near = 2.0794415416798357},
  {"max first of ties", function() return math.max(1, 3, 2, 3) end, 3},
  {"min", function() return math.min(4, -1, 2) end, -1},
  {"max of one", function() return math.max(9) end, 9},
  {"max needs numbers", function() return math.max(1, "x") end, error = "number expected, got string"},
  {"max needs an argument", function() return math.max() end, error = "bad argument #1 to 'max'"},
  {"modf", function() local i, f = math.modf(3.75) return i .. "," .. f end, "3,0.75"},
  {"pow", function() return math.pow(2, 10) end, 1024},
  {"sinh", function() return math.sinh(0) end, 0},
  {"sin", function() return math.sin(0) end, 0},
  {"sqrt", function() return math.sqrt(16) end, 4},
  {"tan", function() return math.tan(0) end, 0},
  {"tanh", function() return math.tanh(0) end, 0},
  {"numbers only", function() return math.sin("x") end, error = "number expected, got string"},
  {"numeric strings count", function() return math.sqrt("9") end, 3},
  {"no pi", function() return math.pi end, nil},
  {"no huge", function() return math.huge end, nil},
  {"no log10", function() return math.log10 end, nil},
  {"random empty interval", function() return math.random(0) end, error = "bad argument #1 to 'random' (interval is empty)"},
  {"random reversed interval", function() return math.random(5, 4) end, error = "bad argument #2 to 'random' (interval is empty)"},
  {"random three arguments", function() return math.random(1, 2, 3) end, error = "wrong number of arguments"},
  {"math is read-only", function() math.sin = math.cos end, error = "Tried to modify a buildin function sin"},
})

for i = 1, 200 do
  local r = math.random()
  if r < 0 or r >= 1 then expect_eq("random in [0,1)", r, "in range") end
  local m = math.random(3)
  if m ~= 1 and m ~= 2 and m ~= 3 then expect_eq("random(3)", m, "1..3") end
  local n = math.random(-2, 2)
  if n < -2 or n > 2 or n % 1 ~= 0 then expect_eq("random(-2, 2)", n, "-2..2") end
end

-- A seeded sequence, checked by the test program against the generator.
math.randomseed(20240)
sequence = {}
for i = 1, 5 do sequence[#sequence + 1] = math.random() end
for i = 1, 5 do sequence[#sequence + 1] = math.random(10) end
for i = 1, 5 do sequence[#sequence + 1] = math.random(-3, 3) end
