local co = coroutine.wrap(function() for i = 1, 1e9 do coroutine.yield(i) end end)
while true do co() end