// SPDX-License-Identifier: MIT
// Embeds the engine over a host that prints what it is asked to send.
// Exits with status 0 when the alias ran and said what it should.
#include <iostream>
#include <ircscript/ircscript.hpp>
#include <string>

class PrintHost : public ircscript::Host {
 public:
  std::string said;
  void Action(std::string_view t, std::string_view x) override { print("ACTION", t, x); }
  std::string ActiveChannel() override { return "#lobby"; }
  std::string ActiveTarget() override { return "#lobby"; }
  void Echo(std::string_view x) override { print("ECHO", "", x); }
  std::string Me() override { return "botty"; }
  std::string Network() override { return "ExampleNet"; }
  void Notice(std::string_view t, std::string_view x) override { print("NOTICE", t, x); }
  void Privmsg(std::string_view t, std::string_view x) override { print("PRIVMSG", t, x); }
  void Raw(std::string_view l) override { print("RAW", "", l); }
  std::string Server() override { return "irc.example.net"; }

 private:
  void print(std::string_view what, std::string_view t, std::string_view x) {
    std::string line = std::string(what) + " " + std::string(t) + " " + std::string(x);
    std::cout << line << "\n";
    said += line + "\n";
  }
};

int main() {
  PrintHost host;
  auto engine = ircscript::Engine::New(host);
  engine->Load("alias greet { msg $chan Hello $1, I am $me on $network }");
  const bool ran = engine->RunAlias("greet", {"world"}, "#lobby", "#lobby");
  return ran && host.said == "PRIVMSG #lobby Hello world, I am botty on ExampleNet\n" ? 0 : 1;
}
