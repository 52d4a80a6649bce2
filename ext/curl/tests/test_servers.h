// The real servers the curl element tests talk to, each started on free ports of 127.0.0.1 with a
// configuration (and TLS certificates) made for the test in a scratch folder, and stopped when the
// object goes. The servers themselves are run by the scripts in servers/, which the benchmarks use
// too.
#pragma once

#include "scratch_dir.h"
#include "server_process.h"

#include <memory>
#include <string>
#include <vector>

namespace curltest {

/* A certificate authority, a second one that signed nothing here, and a server certificate for
 * 127.0.0.1 and localhost signed by the first. */
struct TestCertificates {
  explicit TestCertificates (const ScratchDir &dir);
  std::string ca, other_ca, cert, key;
};

/* nginx with the files and locations of servers/nginx_server.py; HTTPS with HTTP/2. */
class NginxServer {
public:
  /* The user and password of the "/private/" locations. */
  static constexpr const char *kUser = "reader";
  static constexpr const char *kPassword = "p4ss-w0rd-n1";

  NginxServer (const ScratchDir &dir, const TestCertificates &certs);
  /* In a scratch folder of its own, with certificates of its own. */
  NginxServer ();
  bool ok () const { return ok_; }
  std::string url (const std::string &path) const;
  std::string https_url (const std::string &path) const;
  unsigned short port () const { return http_port_; }
  /* The authority that signed the server's certificate. */
  const std::string &ca_file () const { return ca_; }

  /* Puts a file into the served folder. */
  void put (const std::string &name, const std::string &bytes) const;

  /* One request as the access log tells it. */
  struct Request {
    std::string uri;
    int status = 0;
    std::string range, protocol;
    long connection = 0, connection_requests = 0;
    std::string cookie, via, authorization;
  };
  /* The requests answered so far, waiting (at most timeout_ms) until at least `at_least` are. */
  std::vector<Request> requests (size_t at_least = 0, int timeout_ms = 5000) const;

  /* One upload as nginx saw it: the headers the tests look at and the stored body. */
  struct Upload {
    std::string method, uri, content_type, content_disposition, transfer_encoding, content_length, expect, via;
    std::string body;
    int status = 0;
  };
  /* The uploads so far, in order; waits (bounded) until at least `count` are logged, as nginx
   * logs a request only after it has answered. */
  std::vector<Upload> uploads (size_t count = 0) const;
  std::string output () const { return process_->output (); }

private:
  void start (const ScratchDir &dir, const TestCertificates &certs);

  std::unique_ptr<ScratchDir> own_dir_;
  std::unique_ptr<TestCertificates> own_certs_;
  std::string dir_, ca_;
  unsigned short http_port_ = 0, https_port_ = 0;
  std::unique_ptr<ServerProcess> process_;
  bool ok_ = false;
};

/* tinyproxy, with basic authentication when a user is given. */
class TinyProxy {
public:
  TinyProxy (const ScratchDir &dir, const std::string &user = "", const std::string &password = "");
  /* In a scratch folder of its own. */
  explicit TinyProxy (const std::string &user = "", const std::string &password = "");
  bool ok () const { return ok_; }
  unsigned short port () const { return port_; }
  std::string url () const { return "http://127.0.0.1:" + std::to_string (port_); }
  std::string log () const;

private:
  void start (const ScratchDir &dir, const std::string &user, const std::string &password);

  std::unique_ptr<ScratchDir> own_dir_;
  std::string dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> process_;
  bool ok_ = false;
};

/* pyftpdlib with one user; plain, explicit TLS (AUTH TLS required) or implicit TLS. */
class FtpServer {
public:
  enum class Tls { none, explicit_tls, implicit_tls };
  FtpServer (const ScratchDir &dir, const std::string &user, const std::string &password, Tls tls = Tls::none,
             const TestCertificates *certs = nullptr);
  bool ok () const { return ok_; }
  unsigned short port () const { return port_; }
  /* The user's home folder. */
  const std::string &root () const { return root_; }
  /* Every command received, in order (PASS without its argument). */
  std::vector<std::string> commands () const;
  std::string output () const { return process_->output (); }

private:
  std::string root_, command_log_;
  unsigned short port_;
  std::unique_ptr<ServerProcess> process_;
  bool ok_ = false;
};

/* aiosmtpd requiring STARTTLS and a log-in, keeping every mail with what Python's mail parser
 * found in it. */
class SmtpServer {
public:
  SmtpServer (const ScratchDir &dir, const TestCertificates &certs, const std::string &user,
              const std::string &password);
  bool ok () const { return ok_; }
  unsigned short port () const { return port_; }

  struct Attachment {
    std::string filename, data;
    std::vector<std::string> defects;
  };
  struct Mail {
    std::string raw, from, login, subject, to_header, epilogue, text;
    std::vector<std::string> rcpts, defects;
    size_t longest_line = 0;
    std::vector<Attachment> attachments;
  };
  /* The mails received so far, in order; waits (bounded) until `count` have arrived. */
  std::vector<Mail> mails (size_t count = 0) const;
  std::string output () const { return process_->output (); }

private:
  std::string dir_;
  unsigned short port_;
  std::unique_ptr<ServerProcess> process_;
  bool ok_ = false;
};

/* A POP3 responder knowing one user; it lists the successful log-ins. */
class Pop3Server {
public:
  Pop3Server (const ScratchDir &dir, const std::string &user, const std::string &password);
  bool ok () const { return ok_; }
  unsigned short port () const { return port_; }
  std::vector<std::string> logins () const;

private:
  std::string login_log_;
  unsigned short port_;
  std::unique_ptr<ServerProcess> process_;
  bool ok_ = false;
};

/* An HTTP server that takes the whole request body and then waits `delay` seconds to answer. */
class SlowHttpServer {
public:
  SlowHttpServer (const ScratchDir &dir, double delay);
  bool ok () const { return ok_; }
  unsigned short port () const { return port_; }

private:
  unsigned short port_;
  std::unique_ptr<ServerProcess> process_;
  bool ok_ = false;
};

/* OpenSSH's sshd with a host key and a client key made for the test, letting the user running the
 * test log in with that key, serving SFTP. */
class SshServer {
public:
  explicit SshServer (const ScratchDir &dir);
  bool ok () const { return ok_; }
  unsigned short port () const { return port_; }
  /* The user that may log in, and the folder to upload into. */
  const std::string &user () const { return user_; }
  const std::string &root () const { return root_; }
  /* The client's key pair (no pass phrase). */
  std::string private_key () const { return dir_ + "/client_key"; }
  std::string public_key () const { return dir_ + "/client_key.pub"; }
  /* The server's host key as a known_hosts line, and its MD5 (32 hexadecimal digits) and SHA-256
   * (base64) checksums. */
  const std::string &known_hosts_line () const { return known_hosts_line_; }
  const std::string &host_key_md5 () const { return md5_; }
  const std::string &host_key_sha256 () const { return sha256_; }
  std::string output () const { return process_ ? process_->output () : ""; }

private:
  std::string dir_, root_, user_, known_hosts_line_, md5_, sha256_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> process_;
  bool ok_ = false;
};

/* A test SFTP server (paramiko) that takes one user's password and no other log-in, and serves
 * root () as "/". */
class PasswordSftpServer {
public:
  PasswordSftpServer (const ScratchDir &dir, const std::string &user, const std::string &password);
  bool ok () const { return ok_; }
  unsigned short port () const { return port_; }
  const std::string &root () const { return root_; }
  const std::string &known_hosts_line () const { return known_hosts_line_; }
  /* What the server printed: one "auth USER ok" or "auth USER failed" line per attempt. */
  std::string output () const { return process_ ? process_->output () : ""; }

private:
  std::string dir_, root_, known_hosts_line_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> process_;
  bool ok_ = false;
};

/* A bare TCP listener for the failures real servers are too well-behaved to show: `silent` never
 * accepts (connections wait in the backlog, no answer ever comes), `hang_up` reads each request
 * and closes the connection without a word. */
class RawServer {
public:
  enum class Mode { silent, hang_up };
  explicit RawServer (Mode mode);
  ~RawServer ();
  RawServer (const RawServer &) = delete;
  RawServer &operator= (const RawServer &) = delete;

  unsigned short port () const { return port_; }
  std::string url (const std::string &path) const;
  /* Connections accepted so far. */
  int connections () const;

private:
  struct State;
  std::unique_ptr<State> state_;
  unsigned short port_ = 0;
};

} // namespace curltest
