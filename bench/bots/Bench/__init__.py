# The bot comparison's job for the Python bot: count the lines that say
# hello, answer "!ping N" at once, greet who joins, tell the count on
# "!count".
import supybot.conf as conf

from . import plugin

Bench = conf.registerPlugin('Bench')
Class = plugin.Class


def configure(advanced):
    pass
