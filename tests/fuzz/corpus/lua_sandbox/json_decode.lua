local json = require 'json'
local t = json.decode('{"a":[1,2,{"b":"c\\u00e9"}],"n":null,"x":-1.5e3}')
local s = json.encode(t)
json.decode('[' .. string.rep('0,', 3e6) .. '0]')