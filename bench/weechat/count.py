# SPDX-License-Identifier: MIT
# The WeeChat comparison's job in WeeChat's own Python scripting, the same
# as bench/bots/count.irs: count the channel lines that say hello, answer
# "!ping N" at once, greet who joins, and tell the count on "!count".
import weechat

weechat.register("benchcount", "ircscript", "1.0", "MIT", "bench: count hello lines", "", "")

hello = 0


def on_privmsg(data, signal, signal_data):
    global hello
    server = signal.split(",")[0]
    msg = weechat.info_get_hashtable("irc_message_parse", {"message": signal_data})
    channel, text, nick = msg["channel"], msg["text"], msg["nick"]
    if not channel.startswith("#"):
        return weechat.WEECHAT_RC_OK
    if "hello" in text:
        hello += 1
    if text.startswith("!ping "):
        weechat.command("", "/notice -server %s %s pong %s" % (server, nick, text.split(" ")[1]))
    elif text == "!count":
        weechat.command("", "/msg -server %s %s count %d" % (server, channel, hello))
    return weechat.WEECHAT_RC_OK


def on_join(data, signal, signal_data):
    server = signal.split(",")[0]
    msg = weechat.info_get_hashtable("irc_message_parse", {"message": signal_data})
    me = weechat.info_get("irc_nick", server)
    if msg["nick"] != me:
        weechat.command("", "/notice -server %s %s welcome to %s" % (server, msg["nick"], msg["channel"]))
    return weechat.WEECHAT_RC_OK


weechat.hook_signal("*,irc_in2_privmsg", "on_privmsg", "")
weechat.hook_signal("*,irc_in2_join", "on_join", "")
