local s = string.rep('a', 2^22)
s:find(string.rep('a', 2^21) .. 'b', 1, true)