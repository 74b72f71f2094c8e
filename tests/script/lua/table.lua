include("expect.lua")

run_cases({
  {"concat", function() return table.concat({1, "b", 3}, "-") end, "1-b-3"},
  {"concat range", function() return table.concat({"a", "b", "c", "d"}, "", 2, 3) end, "bc"},
  {"concat refuses tables", function() return table.concat({{}}) end, error = "invalid value (table) at index 1 in table for 'concat'"},
  {"insert at end", function() local t = {1, 2} table.insert(t, 3) return #t .. t[3] end, "33"},
  {"insert at front", function() local t = {2, 3} table.insert(t, 1, 1) return table.concat(t) end, "123"},
  {"insert position out of bounds", function() table.insert({}, 5, 1) end, error = "position out of bounds"},
  {"pack", function() local t = table.pack(1, nil, 3) return t.n .. tostring(t[2]) .. t[3] end, "3nil3"},
  {"unpack", function() local a, b, c = table.unpack({7, 8, 9}) return a + b + c end, 24},
  {"unpack range", function() return select("#", table.unpack({1, 2, 3, 4}, 2, 3)) end, 2},
  {"remove last", function() local t = {1, 2, 3} return table.remove(t) * 10 + #t end, 32},
  {"remove first", function() local t = {1, 2, 3} return table.remove(t, 1) .. table.concat(t) end, "123"},
  {"sort", function() local t = {3, 1, 2} table.sort(t) return table.concat(t) end, "123"},
  {"sort with comparator", function() local t = {3, 1, 2} table.sort(t, function(a, b) return a > b end) return table.concat(t) end, "321"},
  {"sort mixed values", function() table.sort({1, "x"}) end, error = "attempt to compare"},
  {"no maxn", function() return table.maxn end, nil},
  {"table is read-only", function() table.concat = nil end, error = "Tried to modify a buildin function concat"},
})
