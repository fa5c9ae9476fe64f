local qk = require 'qk'
while true do qk.sleep_ms(1000) end