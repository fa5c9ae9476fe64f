local s = string.rep('abc', 1e6)
s = s:upper():lower():reverse()
local n = #string.format('%q', s)
local t = {} for i = 1, 100 do t[i] = s:sub(i, i + 10) end
s = table.concat(t, ',')