local f = loadstring(string.dump and string.dump(print) or '\27Lua')
load(function() return '\27' end)