-- Assertion helpers shared by the plug-in scripts. Failures are collected in
-- the global table failures, which the test program reports.
failures = {}

local function fail(name, text)
  failures[#failures + 1] = name .. ": " .. text
end

function expect_eq(name, actual, expected)
  if actual ~= expected then
    fail(name, "expected " .. tostring(expected) .. ", got " .. tostring(actual))
  end
end

function expect_near(name, actual, expected)
  if type(actual) ~= "number" or math.abs(actual - expected) > 1e-12 * math.max(1, math.abs(expected)) then
    fail(name, "expected about " .. tostring(expected) .. ", got " .. tostring(actual))
  end
end

-- fn must raise an error whose text contains text (plain search).
function expect_error(name, fn, text)
  local ok, message = pcall(fn)
  if ok then
    fail(name, "no error, expected '" .. text .. "'")
  elseif type(message) ~= "string" or not string.find(message, text, 1, true) then
    fail(name, "error '" .. tostring(message) .. "' does not contain '" .. text .. "'")
  end
end

-- Each case: {name, function, expected value} or {name, function, error = text}
-- or {name, function, near = value}.
function run_cases(cases)
  for _, c in ipairs(cases) do
    if c.error then
      expect_error(c[1], c[2], c.error)
    else
      local ok, result = pcall(c[2])
      if not ok then
        fail(c[1], "raised " .. tostring(result))
      elseif c.near then
        expect_near(c[1], result, c.near)
      else
        expect_eq(c[1], result, c[3])
      end
    end
  end
end
