local t = {} t.self = t
pcall(require('json').encode, t)