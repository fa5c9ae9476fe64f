local t = {}
for i = 1, 1e5 do t[i] = (i * 7919) % 1e5 end
table.sort(t, function(a, b) return a > b end)
table.sort(t)