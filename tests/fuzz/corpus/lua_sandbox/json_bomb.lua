local json = require 'json'
local t = {}
for i = 1, 26 do t = {t, t} end
json.encode(t)