// Real servers for the HTTP source's tests: nginx and tinyproxy run as children of the test on
// free ports of 127.0.0.1, each with a configuration written at test time into a scratch folder,
// and stopped (with the folder removed) when the test lets go of them. A child also dies with the
// test process, so a crashed test leaves nothing running.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace httpsrc_test {

std::string make_temp_dir (const char *prefix);
void remove_tree (const std::string &dir);
void write_file (const std::string &path, const std::string &bytes);
// size bytes that differ from offset to offset, the same for the same seed.
std::string pattern_bytes (std::size_t size, unsigned seed);
// A port of 127.0.0.1 nobody listens on right now.
int free_port ();

// A child process; stopped (SIGTERM, then SIGKILL after 5 s) by stop () or the destructor.
class Child {
public:
  Child () = default;
  // Starts argv[0] with its output going to log_path; false when it cannot start.
  bool start (const std::vector<std::string> &argv, const std::string &log_path);
  bool running ();
  void stop ();
  ~Child () { stop (); }
  Child (const Child &) = delete;
  Child &operator= (const Child &) = delete;

private:
  pid_t pid_ = -1;
};

// Waits (at most timeout_ms) until something accepts connections on the port; false when the
// child ended first or the time ran out.
bool wait_for_port (int port, Child &child, int timeout_ms = 10000);

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl tool; it is its
// own certificate authority, so a client given it as CA file trusts the server.
struct Certificate {
  std::string cert;
  std::string key;
};
Certificate make_certificate (const std::string &dir);

// One access-log entry of the test nginx.
struct Request {
  std::string uri;
  int status = 0;
  std::string range;
  std::string protocol;
  long connection = 0;
  long connection_requests = 0;
  std::string cookie;
  std::string via;
  std::string authorization;
};

// nginx serving files of its root over HTTP/1.1 and, on a second port, over HTTPS with HTTP/2.
// Routes besides the files (PATH stands for any file path):
//   /redirect/rel/PATH, /redirect/abs/PATH      one 302 to /PATH, relative or absolute
//   /redirect/chain3/PATH                       302 to chain2, chain1, then /PATH
//   /redirect/loop                              302 to itself
//   /redirect/file, /ftp, /dict, /gopher        302 to a location of that protocol
//   /private/PATH                               PATH behind basic authentication (user "reader")
//   /gzip/PATH                                  PATH gzip-compressed for who accepts it (chunked)
//   /chunked/PATH                               PATH without Content-Length (chunked)
//   /norange/PATH                               PATH, whole whatever Range asks for
//   /twice/PATH                                 PATH with two headers "X-Twice" and "x-twice"
//   /status/500                                 a 500 answer
class Nginx {
public:
  static constexpr const char *kUser = "reader";
  static constexpr const char *kPassword = "p4ss-w0rd-n1";

  Nginx ();
  ~Nginx ();
  Nginx (const Nginx &) = delete;
  Nginx &operator= (const Nginx &) = delete;

  bool ok () const { return ok_; }
  // Puts a file into the served folder.
  void put (const std::string &name, const std::string &bytes) const;
  std::string url (const std::string &path) const;
  std::string https_url (const std::string &path) const;
  const std::string &ca_file () const { return certificate_.cert; }
  int port () const { return port_; }
  // The requests completed so far, waiting (at most timeout_ms) until at least `at_least` are.
  std::vector<Request> requests (std::size_t at_least = 0, int timeout_ms = 5000) const;

private:
  std::string dir_;
  Certificate certificate_;
  int port_ = 0;
  int tls_port_ = 0;
  Child child_;
  bool ok_ = false;
};

// A bare TCP listener on a free port of 127.0.0.1 for the failures nginx is too well-behaved to
// show: `silent` never accepts (connections wait in the backlog, no answer ever comes), `hang_up`
// reads each request and closes the connection without a word.
class RawServer {
public:
  enum class Mode { silent, hang_up };
  explicit RawServer (Mode mode);
  ~RawServer ();
  RawServer (const RawServer &) = delete;
  RawServer &operator= (const RawServer &) = delete;

  int port () const { return port_; }
  std::string url (const std::string &path) const;
  // Connections accepted so far.
  int connections () const;

private:
  struct State;
  State *state_;
  int port_ = 0;
};

// tinyproxy on a free port, with basic authentication when a user is given.
class Tinyproxy {
public:
  explicit Tinyproxy (const std::string &user = {}, const std::string &password = {});
  ~Tinyproxy ();
  Tinyproxy (const Tinyproxy &) = delete;
  Tinyproxy &operator= (const Tinyproxy &) = delete;

  bool ok () const { return ok_; }
  std::string url () const;

private:
  std::string dir_;
  int port_ = 0;
  Child child_;
  bool ok_ = false;
};

} // namespace httpsrc_test
