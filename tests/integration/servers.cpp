// SPDX-License-Identifier: MIT
// ngircd and inspircd + atheme as child processes with throwaway
// configurations. Facts they rest on (Debian 12): ngircd drops to its
// ServerUID after reading its key and would ask PAM and read the system's
// config directory unless told not to; without a DH file it spends most of a
// second making one at every start. inspircd asks the machine's resolver
// unless its DNS server is pinned; atheme takes absolute paths only.
#include "servers.hpp"

#include <signal.h>

#include <random>
#include <stdexcept>

#include "observer.hpp"

namespace ircscript::integration {
namespace {

// Each character comes from std::random_device over 36 symbols. sizeof includes the terminating
// NUL, hence the -1. The one token is used as the link password on both sides.
std::string randomToken() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string token;
  for (int i = 0; i < 24; ++i) token += kAlphabet[device() % (sizeof kAlphabet - 1)];
  return token;
}

// The last `bytes` characters, so that error messages carrying a log stay short. Text of 3000
// bytes or fewer is returned whole.
std::string tail(const std::string& text, std::size_t bytes = 3000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

}  // namespace

// Three openssl steps, in an order each one needs. First a self-signed CA is made, then a server
// key and CSR, then the CA signs the CSR with the extension file. Any failed step throws from
// RunToEnd with the openssl log's tail. A serial file is left in `dir`.
TestCertificates TestCertificates::Make(const std::filesystem::path& dir) {
  TestCertificates certs{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto log = dir / "openssl.log";
  auto caKey = dir / "ca.key";
  auto csr = dir / "server.csr";
  auto ext = dir / "server.ext";
  WriteFile(ext,
            "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
            "basicConstraints = critical, CA:FALSE\n"
            "keyUsage = critical, digitalSignature\n"
            "extendedKeyUsage = serverAuth\n");
  // P-256 keys; -nodes leaves them unencrypted so servers can read them without a passphrase. The
  // certificates last two days.
  RunToEnd({"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:P-256",
            "-nodes",
            "-keyout",
            caKey.string(),
            "-out",
            certs.caFile.string(),
            "-days",
            "2",
            "-subj",
            "/CN=ircscript test CA",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"},
           log);
  RunToEnd({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", certs.keyFile.string(), "-out", csr.string(), "-subj", "/CN=localhost"},
           log);
  // -extfile is needed here: extensions from the CSR are not copied into the signed certificate,
  // so the SANs come only from this file.
  RunToEnd({"openssl", "x509", "-req", "-in", csr.string(), "-CA", certs.caFile.string(), "-CAkey",
            caKey.string(), "-CAcreateserial", "-out", certs.certFile.string(), "-days", "2",
            "-extfile", ext.string()},
           log);
  return certs;
}

// Ports are chosen before the config is written and stay fixed; tlsPort_ stays 0 without TLS,
// which the readiness check below relies on. With TLS, the certificates and a named ffdhe2048 DH
// file are made in dir_ before the server starts.
Ngircd::Ngircd(Options options) {
  port_ = FreePort();
  std::string tls;
  if (options.tls) {
    tlsPort_ = FreePort();
    certs_ = TestCertificates::Make(dir_.path());
    auto dh = dir_ / "dh.pem";
    RunToEnd({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048",
              "-out", dh.string()},
             dir_ / "openssl.log");
    tls = "[SSL]\n  CertFile = " + certs_.certFile.string() +
          "\n  KeyFile = " + certs_.keyFile.string() + "\n  DHFile = " + dh.string() +
          "\n  Ports = " + std::to_string(tlsPort_) + "\n";
  }
  // The empty conf.d is the include directory, so no extra configuration is read from elsewhere.
  std::filesystem::create_directory(dir_ / "conf.d");
  auto conf = dir_ / "ngircd.conf";
  WriteFile(conf, std::string("[Global]\n  Name = ") + kName + "\n  Network = " + kNetwork +
                      "\n  Info = ircscript test server\n  Listen = 127.0.0.1\n  Ports = " +
                      std::to_string(port_) +
                      "\n  MotdPhrase = test server\n"
                      "  ServerUID = irc\n  ServerGID = irc\n"
                      "[Limits]\n  MaxConnectionsIP = 0\n  MaxJoins = 0\n  PingTimeout = 120\n"
                      "  PongTimeout = 20\n"
                      "[Options]\n  PAM = no\n  Ident = no\n  DNS = no\n  IncludeDir = " +
                      (dir_ / "conf.d").string() + "\n" + tls);
  process_ = std::make_unique<Process>(
      Process::Options{.argv = {"ngircd", "-n", "-f", conf.string()}, .log = dir_ / "ngircd.log"});
  // Ready only when every configured listener accepts a connection; each gets up to 10 seconds,
  // and the TLS port is skipped when it is 0.
  bool ready = WaitForPort(port_, 10s) && (tlsPort_ == 0 || WaitForPort(tlsPort_, 10s));
  // The constructor throws, so the destructor will not run. The process is stopped here before the
  // log tail is taken.
  if (!ready) {
    process_->Stop();
    throw std::runtime_error("ngircd did not start:\n" + tail(process_->Output()));
  }
}

Ngircd::~Ngircd() { process_->Stop(); }

// Three ports: main clients, strict clients, and the server link atheme uses. The link password
// must be the same in inspircd's sendpass and recvpass and in atheme's uplink block, or the link
// is refused. The strict class (threshold 10) is what the 12-line burst test floods; the main
// class allows 1000.
InspircdAtheme::InspircdAtheme() {
  port_ = FreePort();
  strictPort_ = FreePort();
  linkPort_ = FreePort();
  std::string linkPassword = randomToken();
  std::string p = std::to_string(port_), sp = std::to_string(strictPort_),
              lp = std::to_string(linkPort_);
  auto conf = dir_ / "inspircd.conf";
  // The strict class is matched by its port; the main class gives tests
  // room for bursts of their own.
  WriteFile(conf, std::string("<server name=\"") + kName +
                      "\" description=\"ircscript test server\" network=\"" + kNetwork +
                      "\" id=\"00B\">\n"
                      "<admin name=\"test\" nick=\"test\" email=\"test@localhost\">\n"
                      "<bind address=\"127.0.0.1\" port=\"" +
                      p +
                      "\" type=\"clients\">\n"
                      "<bind address=\"127.0.0.1\" port=\"" +
                      sp +
                      "\" type=\"clients\">\n"
                      "<bind address=\"127.0.0.1\" port=\"" +
                      lp +
                      "\" type=\"servers\">\n"
                      "<connect name=\"strict\" allow=\"*\" port=\"" +
                      sp +
                      "\" timeout=\"60\" threshold=\"10\" commandrate=\"1000\" fakelag=\"no\" "
                      "pingfreq=\"120\" hardsendq=\"262144\" softsendq=\"8192\" recvq=\"8192\" "
                      "localmax=\"100\" globalmax=\"100\" useident=\"no\" "
                      "resolvehostnames=\"no\">\n"
                      "<connect name=\"main\" allow=\"*\" port=\"" +
                      p +
                      "\" timeout=\"60\" threshold=\"1000\" commandrate=\"100000\" "
                      "fakelag=\"no\" pingfreq=\"120\" hardsendq=\"1048576\" softsendq=\"65536\" "
                      "recvq=\"65536\" localmax=\"100\" globalmax=\"100\" useident=\"no\" "
                      "resolvehostnames=\"no\">\n"
                      "<dns server=\"127.0.0.1\" timeout=\"1\">\n"
                      "<options prefixquit=\"Quit: \">\n"
                      "<security hideserver=\"\">\n"
                      "<module name=\"spanningtree\">\n"
                      "<module name=\"services_account\">\n"
                      "<module name=\"cap\">\n"
                      "<module name=\"sasl\">\n"
                      // Who is logged in: extended-join, account-notify and
                      // account-tag.
                      "<module name=\"ircv3\">\n"
                      "<module name=\"ircv3_accounttag\">\n"
                      "<sasl target=\"services.test\" requiressl=\"no\">\n"
                      "<link name=\"services.test\" ipaddr=\"127.0.0.1\" port=\"" +
                      lp + "\" allowmask=\"127.0.0.1\" sendpass=\"" + linkPassword +
                      "\" recvpass=\"" + linkPassword +
                      "\">\n"
                      "<uline server=\"services.test\" silent=\"yes\">\n");
  // Readiness is the "now running" log line and then an accepting main port.
  inspircd_ = std::make_unique<Process>(Process::Options{
      .argv = {"inspircd", "--runasroot", "--nofork", "--nopid", "--config", conf.string()},
      .log = dir_ / "inspircd.log"});
  if (!inspircd_->WaitForOutput("now running", 15s) || !WaitForPort(port_, 5s)) {
    // SIGKILL, since the destructor notes inspircd may crash on SIGTERM.
    inspircd_->Stop(SIGKILL);
    throw std::runtime_error("inspircd did not start:\n" + tail(inspircd_->Output()));
  }

  // atheme's data, log and pid files all go under dir_, with paths built from dir_.
  auto data = dir_ / "atheme";
  std::filesystem::create_directory(data);
  auto athemeConf = dir_ / "atheme.conf";
  // The uplink name is kName, the <server> name in inspircd.conf. The services name
  // "services.test" must match inspircd's <link>, <sasl target> and <uline>.
  WriteFile(athemeConf,
            std::string("loadmodule \"modules/protocol/inspircd\";\n"
                        "loadmodule \"modules/backend/opensex\";\n"
                        "loadmodule \"modules/crypto/pbkdf2v2\";\n"
                        "loadmodule \"modules/nickserv/main\";\n"
                        "loadmodule \"modules/nickserv/register\";\n"
                        "loadmodule \"modules/nickserv/identify\";\n"
                        "loadmodule \"modules/saslserv/main\";\n"
                        "loadmodule \"modules/saslserv/plain\";\n"
                        "serverinfo {\n"
                        "  name = \"services.test\"; desc = \"ircscript test services\";\n"
                        "  numeric = \"00A\"; recontime = 1; netname = \"") +
                kNetwork +
                "\";\n"
                "  hidehostsuffix = \"users.test\"; adminname = \"test\";\n"
                "  adminemail = \"test@localhost\"; registeremail = \"test@localhost\";\n"
                "  auth = none; casemapping = rfc1459; maxusers = 5; maxlogins = 5;\n"
                "  loglevel = { error; info; admin; network; };\n"
                "};\n"
                "uplink \"" +
                kName + "\" { host = \"127.0.0.1\"; password = \"" + linkPassword +
                "\"; port = " + lp +
                "; };\n"
                "nickserv { nick = \"NickServ\"; user = \"NickServ\"; host = "
                "\"services.test\"; real = \"Nickname Services\"; };\n"
                "saslserv { nick = \"SaslServ\"; user = \"SaslServ\"; host = "
                "\"services.test\"; real = \"SASL Authentication Agent\"; };\n");
  atheme_ = std::make_unique<Process>(Process::Options{
      .argv = {"atheme-services", "-n", "-c", athemeConf.string(), "-D", data.string(), "-l",
               (data / "atheme.log").string(), "-p", (data / "atheme.pid").string()},
      .log = dir_ / "atheme.out"});
  // On failure the logs are read before stopping, so the message shows both programs as they were
  // when linking failed.
  if (!atheme_->WaitForOutput("finished synching with uplink", 15s)) {
    std::string logs = Log();
    atheme_->Stop();
    inspircd_->Stop(SIGKILL);
    throw std::runtime_error("atheme did not link to inspircd:\n" + tail(logs));
  }
}

// atheme is stopped first, then inspircd gets two seconds after SIGTERM before its group is
// killed.
InspircdAtheme::~InspircdAtheme() {
  atheme_->Stop();
  // inspircd ignores SIGINT and may crash on SIGTERM: its exit status says
  // nothing here.
  inspircd_->Stop(SIGTERM, 2s);
}

// atheme_ is checked because it is still null until its process starts.
std::string InspircdAtheme::Log() const {
  return "--- inspircd\n" + tail(inspircd_->Output()) + "\n--- atheme\n" +
         (atheme_ ? tail(atheme_->Output()) : std::string());
}

// Connects on the main port under the account name as nick and registers with NickServ. Success is
// the NOTICE that says the nick is now registered.
void InspircdAtheme::RegisterAccount(const std::string& account, const std::string& password) {
  IrcObserver client(port_);
  client.Register(account);
  client.Send("PRIVMSG NickServ :REGISTER " + password + " " + account + "@example.org");
  if (!client.WaitFor("^:NickServ!\\S+ NOTICE " + account + " :.*is now registered", 10s)) {
    throw std::runtime_error("NickServ did not register " + account + "; read:\n" +
                             client.Transcript());
  }
  // The account's nick is free again only once the server has let the
  // client go: a bot that connects under it sooner is refused the nick.
  client.Send("QUIT");
  // The ERROR line comes as the server closes the connection after QUIT, so waiting for it means
  // the nick is no longer held.
  if (!client.WaitFor("^ERROR ", 10s)) {
    throw std::runtime_error("the server did not let " + account + " go; read:\n" +
                             client.Transcript());
  }
}

}  // namespace ircscript::integration
