include("expect.lua")

local a = fixedArray.create(3)
local big = fixedArray.create(4194304)

run_cases({
  {"size 0", function() fixedArray.create(0) end, error = "fixedArray size must be at least 1"},
  {"size -5", function() fixedArray.create(-5) end, error = "fixedArray size must be at least 1"},
  {"size above the limit", function() fixedArray.create(4194305) end, error = "fixedArray size cannot exceed 4194304 elements"},
  {"size not a number", function() fixedArray.create("x") end, error = "bad argument #1 to 'create'"},
  {"largest size", function() return big:size() end, 4194304},
  {"largest size, last element", function() big[4194303] = "end" return big[4194303] end, "end"},
  {"fresh element is nil", function() return a[0] end, nil},
  {"set then get", function() a[2] = "x" return a[2] end, "x"},
  {"set returns the old value", function() return fixedArray.set(a, 2, nil) end, "x"},
  {"after clearing", function() return a[2] end, nil},
  {"set over nil returns nothing", function() return select("#", fixedArray.set(a, 1, 5)) end, 0},
  {"set returns old number", function() return fixedArray.set(a, 1, 6) end, 5},
  {"absent value clears", function() fixedArray.set(a, 1) return a[1] end, nil},
  {"get function", function() a[0] = true return fixedArray.get(a, 0) end, true},
  {"read past the end", function() return a[3] end,
   error = "get: access is out of bounds (fixedArray size: 3,  requested access to element 3)"},
  {"write before the start", function() a[-1] = 1 end,
   error = "set: access is out of bounds (fixedArray size: 3,  requested access to element -1)"},
  {"read a huge index", function() return a[2 ^ 40] end,
   error = "get: access is out of bounds (fixedArray size: 3,  requested access to element 1099511627776)"},
  {"size field is a function", function() return type(a.size) end, "function"},
  {"size as a method", function() return a:size() end, 3},
  {"size function", function() return fixedArray.size(a) end, 3},
  {"size of a non-array", function() return fixedArray.size({}) end, error = "fixedArray expected, got table"},
  {"other string keys", function() return a.len end,
   error = "invalid value for parameter 2 (offset), offset expects to be Number (interger)"},
  {"a 5-byte key", function() return a.sizes end, error = "offset expects to be Number (interger)"},
  {"numeric string index", function() a[1] = "one" return a["1"] end, "one"},
  {"set with a string index", function() a.x = 1 end, error = "number expected, got string"},
  {"values keep their identity", function() local t = {} a[0] = t return rawequal(a[0], t) end, true},
  {"handles can be stored", function() a[1] = probe.make(77) return tostring(a[1]):sub(1, 7) end, "handle "},
  {"fixedArray is read-only", function() fixedArray.create = nil end, error = "Tried to modify a buildin function create"},
})
