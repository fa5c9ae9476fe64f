local f = loadstring(string.rep('(', 1e5) .. '1' .. string.rep(')', 1e5))
local g = loadstring(string.rep('x = 1 ', 1e6))