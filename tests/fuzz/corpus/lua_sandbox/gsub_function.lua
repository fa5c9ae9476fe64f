local s = string.rep('ab', 1000)
while true do s:gsub('(a)(b)', function(a, b) return b .. a end) end