local t = setmetatable({}, {__index = function(t, k) return t[k] end, __tostring = function(x) return tostring(x) end})
pcall(tostring, t) pcall(function() return t.x end)
getmetatable('').__index = function() while true do end end
local _ = ('x'):len()