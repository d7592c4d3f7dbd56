# The bot comparison's job for the Tcl bot: count the lines that say
# hello, answer "!ping N" at once, greet who joins, tell the count on
# "!count". Answers go out with putnow, past the bot's own output queues.
set bench_hello 0
bind pubm - "* *hello*" bench:hello
proc bench:hello {nick host hand chan text} { global bench_hello; incr bench_hello }
bind pub - !ping bench:ping
proc bench:ping {nick host hand chan text} { putnow "NOTICE $nick :pong $text" }
bind pub - !count bench:count
proc bench:count {nick host hand chan text} {
  global bench_hello
  putnow "PRIVMSG $chan :count $bench_hello"
}
bind join - * bench:join
proc bench:join {nick host hand chan} {
  if {![isbotnick $nick]} { putnow "NOTICE $nick :welcome to $chan" }
}
