import supybot.callbacks as callbacks
import supybot.ircmsgs as ircmsgs


class Bench(callbacks.Plugin):
    def __init__(self, irc):
        super().__init__(irc)
        self.hello = 0

    def doPrivmsg(self, irc, msg):
        channel, text = msg.args[0], msg.args[1]
        if text.startswith('!ping '):
            irc.sendMsg(ircmsgs.notice(msg.nick, 'pong ' + text[6:]))
        elif text == '!count':
            irc.sendMsg(ircmsgs.privmsg(channel, 'count %d' % self.hello))
        elif 'hello' in text:
            self.hello += 1

    def doJoin(self, irc, msg):
        if msg.nick != irc.nick:
            irc.sendMsg(ircmsgs.notice(msg.nick, 'welcome to ' + msg.args[0]))


Class = Bench
