// SPDX-License-Identifier: MIT
// Real IRC servers for integration tests, each a child process in the
// foreground on free loopback ports with a throwaway configuration in a
// temporary directory: ngircd (plain and TLS, with a test CA made per run)
// and inspircd linked to atheme services (SASL PLAIN, accounts).
#ifndef IRCSCRIPT_TESTS_INTEGRATION_SERVERS_HPP_
#define IRCSCRIPT_TESTS_INTEGRATION_SERVERS_HPP_

#include <filesystem>
#include <memory>
#include <string>

#include "process.hpp"

namespace ircscript::integration {

// A certificate authority made for one run and a server certificate it
// signed for "localhost" and 127.0.0.1 (both in the subjectAltName), with
// `openssl`. A client that trusts caFile verifies the server normally.
struct TestCertificates {
  std::filesystem::path caFile;    // PEM: the CA's certificate
  std::filesystem::path certFile;  // PEM: the server's certificate
  std::filesystem::path keyFile;   // PEM: the server's private key
  // Makes them in `dir`; throws std::runtime_error when openssl fails.
  static TestCertificates Make(const std::filesystem::path& dir);
};

// ngircd 26 in the foreground (`ngircd -n`). The constructor starts it and
// returns once it accepts connections; it throws std::runtime_error (with
// the server's log) when it does not within a few seconds. The destructor
// stops it by pid. The server is named "irc.test", its network "TestNet";
// anyone may connect from 127.0.0.1 as often as they like. ngircd never
// disconnects a client for flooding: it reads about three lines a second
// from each. It offers no SASL.
class Ngircd {
 public:
  struct Options {
    bool tls = false;  // also listen with TLS on tlsPort(), certificate from caFile()
  };
  Ngircd() : Ngircd(Options{}) {}
  explicit Ngircd(Options options);
  ~Ngircd();

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }  // 0 without TLS
  // The CA that signed the TLS certificate; empty without TLS.
  const std::filesystem::path& caFile() const { return certs_.caFile; }
  static constexpr const char* kName = "irc.test";
  static constexpr const char* kNetwork = "TestNet";
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string Log() const { return process_->Output(); }
  Process& process() { return *process_; }

 private:
  TempDir dir_;
  TestCertificates certs_;
  int port_ = 0;
  int tlsPort_ = 0;
  std::unique_ptr<Process> process_;
};

// inspircd 3 (`--nofork --runasroot`) with atheme 7 services linked to it.
// The constructor returns once the services have linked, so that SASL
// PLAIN is on offer ("CAP LS" shows sasl=PLAIN); it throws
// std::runtime_error with both logs when that does not happen in time.
// Two client ports: port() with lax flood limits, and strictPort(), a
// connection class that disconnects a client for "Excess Flood" as soon as
// it sends a burst of about eight lines (threshold 10, one command a second,
// no fake lag). inspircd takes about a second to register a client. The
// server is "irc.test", its network "TestNet".
class InspircdAtheme {
 public:
  InspircdAtheme();
  ~InspircdAtheme();

  int port() const { return port_; }
  int strictPort() const { return strictPort_; }
  static constexpr const char* kName = "irc.test";
  static constexpr const char* kNetwork = "TestNet";

  // Registers the account `account` (also its nick) with `password` through
  // NickServ; throws std::runtime_error when the services do not confirm.
  void RegisterAccount(const std::string& account, const std::string& password);

  std::string Log() const;  // both servers' output
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_ = 0;
  int strictPort_ = 0;
  int linkPort_ = 0;
  std::unique_ptr<Process> inspircd_;
  std::unique_ptr<Process> atheme_;
};

}  // namespace ircscript::integration

#endif  // IRCSCRIPT_TESTS_INTEGRATION_SERVERS_HPP_
