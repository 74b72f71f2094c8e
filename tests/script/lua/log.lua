-- Line numbers matter: the test program expects the putLog call on line 12.
include("expect.lua")
run_cases({
  {"putLog needs text", function() log.putLog() end, error = "missing argument 1"},
  {"putLog takes one argument", function() log.putLog("a", "b") end, error = "function takes 1 arguments, - 2 given!"},
  {"putErr refuses tables", function() log.putErr({}) end, error = "argument 1 expects to be String, table given"},
  {"log is read-only", function() log.putLog = nil end, error = "Tried to modify a buildin function putLog"},
})


-- line 11
log.putLog("hi")
log.putErr("trouble " .. 42)
log.putLog(7)
