local function f() pcall(f) end f()
local function g() coroutine.wrap(g)() end pcall(g)
local function h() return 1 + h() end h()