/*
 * Runs the servers as child processes and reads back what they recorded. A constructor typically
 * picks free ports, prepares a folder, starts a ServerProcess and sets ok_ once the port accepts
 * connections, so a test has to check ok () before it uses the server. What a server saw comes
 * from files it writes on its own time, which is why the readers for requests, uploads and mails
 * poll up to a deadline and may return fewer entries than asked for. RawServer is the exception:
 * it listens inside the test process, on a thread of its own.
 */
#include "test_servers.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace curltest {

namespace {

const char *const kPython = "/usr/bin/python3";

// CURL_TEST_SERVERS_DIR has to be defined at compile time as a string naming the folder of the
// scripts.
std::string script (const std::string &name)
{
  return std::string (CURL_TEST_SERVERS_DIR) + "/" + name;
}

// Empty lines are dropped, so an empty text gives an empty list. A last line without a line end
// still counts.
std::vector<std::string> lines_of (const std::string &text)
{
  std::vector<std::string> out;
  std::istringstream in (text);
  for (std::string line; std::getline (in, line);)
    if (!line.empty ())
      out.push_back (line);
  return out;
}

// Anything but an array, null included, gives an empty list; an element that is not a string makes
// get () throw.
std::vector<std::string> strings (const nlohmann::json &j)
{
  std::vector<std::string> out;
  if (j.is_array ())
    for (const auto &v : j)
      out.push_back (v.get<std::string> ());
  return out;
}

// A missing key, a value of another type and a j that is no object all give an empty text. A
// number is therefore not converted: callers that want one need it logged as a string.
std::string text_of (const nlohmann::json &j, const char *key)
{
  return j.contains (key) && j[key].is_string () ? j[key].get<std::string> () : std::string ();
}

// Splits at tabs and turns "-", which nginx logs for an empty value, into an empty text:
// "/a<tab>200<tab>-" gives "/a", "200" and "".
std::vector<std::string> fields (const std::string &line)
{
  std::vector<std::string> out;
  std::istringstream in (line);
  for (std::string field; std::getline (in, field, '\t');)
    out.push_back (field == "-" ? std::string () : field);
  return out;
}

} // namespace

// Waits for the script to end, so the four paths can be used as soon as the constructor returns.
TestCertificates::TestCertificates (const ScratchDir &dir)
{
  const std::string d = dir.sub ("certs");
  const std::string cmd = std::string (kPython) + " " + script ("make_certificates.py") + " " + d;
  // Throwing here stops the set-up at its cause; otherwise the servers would be started with
  // certificate files that do not exist.
  if (std::system (cmd.c_str ()) != 0)
    throw std::runtime_error ("making the test certificates failed: " + cmd);
  ca = d + "/ca.pem";
  other_ca = d + "/other-ca.pem";
  cert = d + "/server.pem";
  key = d + "/server.key";
}

NginxServer::NginxServer (const ScratchDir &dir, const TestCertificates &certs)
{
  start (dir, certs);
}

// The certificates are made inside own_dir_, so the folder has to come first. Members go in
// reverse order of declaration: the process ends before the certificates object and the folder are
// destroyed.
NginxServer::NginxServer () : own_dir_ (std::make_unique<ScratchDir> ())
{
  own_certs_ = std::make_unique<TestCertificates> (*own_dir_);
  start (*own_dir_, *own_certs_);
}

void NginxServer::start (const ScratchDir &dir, const TestCertificates &certs)
{
  dir_ = dir.sub ("nginx");
  ca_ = certs.ca;
  http_port_ = free_port ();
  https_port_ = free_port ();
  std::filesystem::create_directories (dir_);
  // {PLAIN} tells nginx that the password follows unhashed, so no hashing tool is needed.
  write_file (dir_ + "/htpasswd", std::string (kUser) + ":{PLAIN}" + kPassword + "\n");
  process_ = std::make_unique<ServerProcess> (
      std::vector<std::string>{kPython, script ("nginx_server.py"), dir_, std::to_string (http_port_),
                               std::to_string (https_port_), certs.cert, certs.key},
      dir.sub ("nginx.out"));
  // Both listeners have to be up; when the HTTP port never answers, the HTTPS port is not waited
  // for.
  ok_ = process_->wait_listening (http_port_) && process_->wait_listening (https_port_);
}

std::string NginxServer::url (const std::string &path) const
{
  return "http://127.0.0.1:" + std::to_string (http_port_) + path;
}

std::string NginxServer::https_url (const std::string &path) const
{
  return "https://127.0.0.1:" + std::to_string (https_port_) + path;
}

// The name may contain folders: "a/b.bin" creates www/a first. An absolute-looking "/b.bin" works
// as well, as the doubled slash does no harm.
void NginxServer::put (const std::string &name, const std::string &bytes) const
{
  const std::string path = dir_ + "/www/" + name;
  std::filesystem::create_directories (std::filesystem::path (path).parent_path ());
  write_file (path, bytes);
}

// Reads the whole log afresh in each round and at least once, even with a timeout of 0. After the
// deadline it returns what there is, so callers have to check the size themselves.
std::vector<NginxServer::Request> NginxServer::requests (size_t at_least, int timeout_ms) const
{
  auto end = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  for (;;) {
    std::vector<Request> out;
    for (const auto &line : lines_of (read_file (dir_ + "/access.log"))) {
      auto f = fields (line);
      // Nine fields are read by index below. Padding keeps a shorter line within bounds: its
      // missing texts become empty and its missing numbers 0.
      f.resize (9);
      out.push_back ({f[0], std::atoi (f[1].c_str ()), f[2], f[3], std::atol (f[4].c_str ()), std::atol (f[5].c_str ()),
                      f[6], f[7], f[8]});
    }
    if (out.size () >= at_least || std::chrono::steady_clock::now () > end)
      return out;
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
  }
}

// Waits at most 10 seconds for `count` lines; with 0 it reads the log once and returns.
std::vector<NginxServer::Upload> NginxServer::uploads (size_t count) const
{
  auto end = std::chrono::steady_clock::now () + std::chrono::seconds (10);
  std::vector<std::string> lines = lines_of (read_file (dir_ + "/uploads.log"));
  while (lines.size () < count && std::chrono::steady_clock::now () < end) {
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    lines = lines_of (read_file (dir_ + "/uploads.log"));
  }
  std::vector<Upload> out;
  for (const auto &line : lines) {
    // With false as the last argument, parse reports bad JSON as a discarded value instead of
    // throwing. Such a line is skipped below although it counted in the wait, so the result can be
    // shorter than `count`.
    auto j = nlohmann::json::parse (line, nullptr, false);
    if (j.is_discarded ())
      continue;
    Upload u;
    u.method = text_of (j, "method");
    u.uri = text_of (j, "uri");
    u.content_type = text_of (j, "content_type");
    u.content_disposition = text_of (j, "content_disposition");
    u.transfer_encoding = text_of (j, "transfer_encoding");
    u.content_length = text_of (j, "content_length");
    u.expect = text_of (j, "expect");
    u.via = text_of (j, "via");
    u.status = std::atoi (text_of (j, "status").c_str ());
    // The log holds the path of the stored body, not the body itself; without a path u.body stays
    // empty.
    const std::string body = text_of (j, "body");
    if (!body.empty ())
      u.body = read_file (body);
    out.push_back (std::move (u));
  }
  return out;
}

TinyProxy::TinyProxy (const ScratchDir &dir, const std::string &user, const std::string &password)
{
  start (dir, user, password);
}

TinyProxy::TinyProxy (const std::string &user, const std::string &password) : own_dir_ (std::make_unique<ScratchDir> ())
{
  start (*own_dir_, user, password);
}

// An empty user means a proxy without authentication, and the password is then ignored.
void TinyProxy::start (const ScratchDir &dir, const std::string &user, const std::string &password)
{
  // Different folder names let a proxy with a log-in and one without share a scratch folder.
  dir_ = dir.sub (user.empty () ? "proxy" : "proxy-auth");
  port_ = free_port ();
  std::vector<std::string> argv{kPython, script ("tinyproxy_server.py"), dir_, std::to_string (port_)};
  if (!user.empty ()) {
    argv.push_back (user);
    argv.push_back (password);
  }
  process_ = std::make_unique<ServerProcess> (argv, dir_ + ".out");
  ok_ = process_->wait_listening (port_);
}

std::string TinyProxy::log () const
{
  return read_file (dir_ + "/tinyproxy.log");
}

// The port goes into the folder name to keep servers of the same kind apart: explicit TLS on port
// 2121 uses "ftp-tls-2121". port_ is set in the initialiser list, before the name is built.
FtpServer::FtpServer (const ScratchDir &dir, const std::string &user, const std::string &password, Tls tls,
                      const TestCertificates *certs)
    : port_ (free_port ())
{
  // Several servers may share one scratch folder.
  const std::string name = std::string (tls == Tls::none           ? "ftp"
                                        : tls == Tls::explicit_tls ? "ftp-tls"
                                                                   : "ftp-implicit") +
                           "-" + std::to_string (port_);
  root_ = dir.sub (name + "/root");
  std::filesystem::create_directories (root_);
  command_log_ = dir.sub (name + "/commands.log");
  std::vector<std::string> argv{kPython,     script ("ftp_server.py"), root_, std::to_string (port_), user, password,
                                command_log_};
  // Implicit TLS is an addition to the certificate options, so it is passed only together with
  // them.
  if (tls != Tls::none && certs) {
    argv.insert (argv.end (), {"--tls", certs->cert, certs->key});
    if (tls == Tls::implicit_tls)
      argv.push_back ("--implicit-tls");
  }
  process_ = std::make_unique<ServerProcess> (argv, dir.sub (name + "/server.out"));
  ok_ = process_->wait_listening (port_);
}

std::vector<std::string> FtpServer::commands () const
{
  return lines_of (read_file (command_log_));
}

// STARTTLS and the log-in are always configured, hence the certificates are a required argument
// here.
SmtpServer::SmtpServer (const ScratchDir &dir, const TestCertificates &certs, const std::string &user,
                        const std::string &password)
    : dir_ (dir.sub ("mail")), port_ (free_port ())
{
  std::filesystem::create_directories (dir_);
  process_ = std::make_unique<ServerProcess> (std::vector<std::string>{kPython, script ("smtp_server.py"), dir_,
                                                                       std::to_string (port_), "--tls", certs.cert,
                                                                       certs.key, "--auth", user, password},
                                              dir.sub ("smtp.out"));
  ok_ = process_->wait_listening (port_);
}

// Mails are stored as 1.json and 1.eml, 2.json and 2.eml and so on. Waiting for the file numbered
// `count` thus waits for that many mails, for at most 20 seconds; 0 does not wait.
std::vector<SmtpServer::Mail> SmtpServer::mails (size_t count) const
{
  auto end = std::chrono::steady_clock::now () + std::chrono::seconds (20);
  while (count > 0 && !std::filesystem::exists (dir_ + "/" + std::to_string (count) + ".json") &&
         std::chrono::steady_clock::now () < end)
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

  std::vector<Mail> out;
  // Numbers have to be consecutive: the first one that is absent or holds invalid JSON ends the
  // list. As only the .json file is checked for, the .eml and attachment files must be complete by
  // the time it appears.
  for (size_t n = 1;; ++n) {
    const std::string base = dir_ + "/" + std::to_string (n);
    if (!std::filesystem::exists (base + ".json"))
      break;
    auto j = nlohmann::json::parse (read_file (base + ".json"), nullptr, false);
    if (j.is_discarded ())
      break;
    Mail m;
    m.raw = read_file (base + ".eml");
    m.from = text_of (j, "from");
    m.login = text_of (j, "login");
    m.subject = text_of (j, "subject");
    m.to_header = text_of (j, "to_header");
    m.epilogue = text_of (j, "epilogue");
    m.text = text_of (j, "text");
    // j is not const, so [] on a missing key adds a null, which strings () turns into an empty
    // list.
    m.rcpts = strings (j["rcpts"]);
    m.defects = strings (j["defects"]);
    m.longest_line = j.value ("longest_line", 0);
    // A null here gives no rounds at all. The element a is const, though, where [] adds nothing,
    // so each attachment has to carry a "defects" key.
    for (const auto &a : j["attachments"])
      m.attachments.push_back ({text_of (a, "filename"), read_file (text_of (a, "path")), strings (a["defects"])});
    out.push_back (std::move (m));
  }
  return out;
}

// The script gets the path of the log as its last argument and logins () reads that same file,
// without waiting.
Pop3Server::Pop3Server (const ScratchDir &dir, const std::string &user, const std::string &password)
    : login_log_ (dir.sub ("pop3/logins.log")), port_ (free_port ())
{
  process_ = std::make_unique<ServerProcess> (
      std::vector<std::string>{kPython, script ("pop3_server.py"), std::to_string (port_), user, password, login_log_},
      dir.sub ("pop3/server.out"));
  ok_ = process_->wait_listening (port_);
}

std::vector<std::string> Pop3Server::logins () const
{
  return lines_of (read_file (login_log_));
}

SlowHttpServer::SlowHttpServer (const ScratchDir &dir, double delay) : port_ (free_port ())
{
  // The delay travels as decimal text: 0.5 becomes "0.500000".
  process_ = std::make_unique<ServerProcess> (
      std::vector<std::string>{kPython, script ("slow_http_server.py"), std::to_string (port_), std::to_string (delay)},
      dir.sub ("slow-http.out"));
  ok_ = process_->wait_listening (port_);
}

namespace {

/* What a command printed, or an empty text when it failed. */
std::string command_output (const std::vector<std::string> &argv)
{
  // g_spawn_sync takes an array ended by a null pointer. The entries point into the strings of
  // argv, which outlive the call, so nothing is copied or freed.
  std::vector<gchar *> args;
  for (const auto &a : argv)
    args.push_back (const_cast<gchar *> (a.c_str ()));
  args.push_back (nullptr);
  gchar *out = nullptr;
  gint status = -1;
  std::string text;
  // Starting the program is not enough: the exit status has to be 0 as well, or the output is
  // discarded.
  if (g_spawn_sync (nullptr, args.data (), nullptr, (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, nullptr) &&
      g_spawn_check_wait_status (status, nullptr))
    text = out ? out : "";
  // Runs on failure too, as a command may print something before it fails; g_free accepts null.
  g_free (out);
  return text;
}

/* The checksum field of `ssh-keygen -l -E hash` ("256 SHA256:abc... comment (ECDSA)"), without
 * its "HASH:" prefix. */
std::string fingerprint (const std::string &public_key, const std::string &hash)
{
  std::istringstream in (command_output ({"ssh-keygen", "-l", "-E", hash, "-f", public_key}));
  std::string bits, field;
  in >> bits >> field;
  // Cuts at the first colon only, so "MD5:aa:bb" gives "aa:bb", with the inner colons kept. A
  // failed command leaves the field empty, which has no colon and gives an empty text.
  size_t colon = field.find (':');
  return colon == std::string::npos ? std::string () : field.substr (colon + 1);
}

/* Makes the key pair `path` (ECDSA, PEM, no pass phrase); FALSE when ssh-keygen did not. */
bool make_ssh_key (const std::string &path)
{
  // The output is ignored; whether the .pub file exists tells if the key was made.
  command_output (
      {"ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-m", "PEM", "-N", "", "-C", "curl-test", "-f", path});
  return std::filesystem::exists (path + ".pub");
}

/* The known_hosts line of the host key `path` for a server on 127.0.0.1:port. */
std::string known_hosts_line_of (const std::string &path, unsigned short port)
{
  std::istringstream host_key (read_file (path + ".pub"));
  std::string type, blob;
  host_key >> type >> blob;
  return "[127.0.0.1]:" + std::to_string (port) + " " + type + " " + blob + "\n";
}

} // namespace

// Keys come first, then what is derived from them, then the configuration and sshd. Leaving early
// keeps ok_ false and process_ null, which output () allows for.
SshServer::SshServer (const ScratchDir &dir) : dir_ (dir.sub ("ssh")), port_ (free_port ())
{
  std::filesystem::create_directories (dir_);
  root_ = dir_ + "/files";
  std::filesystem::create_directories (root_);
  // getpwuid returns null when the user has no passwd entry; user_ is then empty and ok_ stays
  // false.
  const passwd *pw = getpwuid (getuid ());
  user_ = pw ? pw->pw_name : "";
  for (const char *key : {"host_key", "client_key"})
    if (!make_ssh_key (dir_ + "/" + key))
      return;
  // The client's public key becomes the only one sshd accepts.
  std::filesystem::copy_file (public_key (), dir_ + "/authorized_keys");
  known_hosts_line_ = known_hosts_line_of (dir_ + "/host_key", port_);
  std::string md5 = fingerprint (dir_ + "/host_key.pub", "md5");
  // ssh-keygen prints an MD5 checksum as pairs with colons; without them "16:27:ac" becomes
  // "1627ac".
  md5.erase (std::remove (md5.begin (), md5.end (), ':'), md5.end ());
  md5_ = md5;
  sha256_ = fingerprint (dir_ + "/host_key.pub", "sha256");
  // StrictModes no stops sshd from refusing the key because of the owner or mode of the scratch
  // folders. prohibit-password still lets root in with a key, so the tests can run as root.
  // internal-sftp needs no separate server program.
  write_file (dir_ + "/sshd_config", "Port " + std::to_string (port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir_ +
                                         "/host_key\nPidFile " + dir_ + "/sshd.pid\nAuthorizedKeysFile " + dir_ +
                                         "/authorized_keys\nStrictModes no\nUsePAM no\n"
                                         "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                         "PermitRootLogin prohibit-password\nAllowUsers " +
                                         user_ + "\nSubsystem sftp internal-sftp\nLogLevel VERBOSE\n");
  // sshd wants to be started by its absolute path.
  process_ = std::make_unique<ServerProcess> (
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"}, dir_ + "/sshd.out");
  // The checksum is part of the condition, as fingerprint () gives an empty text when ssh-keygen
  // fails.
  ok_ = !user_.empty () && !md5_.empty () && process_->wait_listening (port_);
}

PasswordSftpServer::PasswordSftpServer (const ScratchDir &dir, const std::string &user, const std::string &password)
    : dir_ (dir.sub ("sftp")), port_ (free_port ())
{
  root_ = dir_ + "/files";
  std::filesystem::create_directories (root_);
  // Without a host key no process is started; ok_ stays false and output () returns an empty text.
  if (!make_ssh_key (dir_ + "/host_key"))
    return;
  known_hosts_line_ = known_hosts_line_of (dir_ + "/host_key", port_);
  process_ = std::make_unique<ServerProcess> (std::vector<std::string>{kPython, script ("sftp_server.py"), root_,
                                                                       std::to_string (port_), user, password,
                                                                       dir_ + "/host_key"},
                                              dir_ + "/sftp.out");
  ok_ = process_->wait_listening (port_);
}

// Shared by the accepting thread and the owner, hence the atomics. It lives on the heap, so the
// pointer held by the thread stays valid until the destructor has joined it.
struct RawServer::State {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  std::thread thread;
};

RawServer::RawServer (Mode mode) : state_ (std::make_unique<State> ())
{
  state_->fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing the address leaves the port at 0, which makes the kernel pick a free one; getsockname
  // below tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // On failure port_ stays 0 and no thread runs; the destructor still closes the socket.
  if (bind (state_->fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0 || listen (state_->fd, 64) != 0 ||
      getsockname (state_->fd, reinterpret_cast<sockaddr *> (&addr), &len) != 0)
    return;
  port_ = ntohs (addr.sin_port);
  // The socket already listens, so the kernel completes connections up to the backlog although
  // nobody accepts them.
  if (mode == Mode::silent)
    return;
  state_->thread = std::thread ([st = state_.get ()] {
    while (!st->stop) {
      pollfd p{st->fd, POLLIN, 0};
      // The 50 ms limit lets the loop look at `stop` regularly; a blocking accept could keep the
      // destructor waiting forever.
      if (poll (&p, 1, 50) <= 0)
        continue;
      int c = accept4 (st->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        continue;
      // Counted before anything is read, so a client that sends nothing counts too.
      st->connections++;
      // Read the request so that closing sends an orderly end, not a reset.
      char buf[4096];
      // Waits at most 2 seconds for the request, so one quiet client cannot hold up the loop for
      // good.
      pollfd q{c, POLLIN, 0};
      if (poll (&q, 1, 2000) > 0)
        (void)!read (c, buf, sizeof (buf));
      shutdown (c, SHUT_RDWR);
      close (c);
    }
  });
}

// The thread has to be joined before the socket is closed, as it still polls it. In silent mode
// there is no thread to join. A client that sends nothing can delay this by about 2 seconds.
RawServer::~RawServer ()
{
  state_->stop = true;
  if (state_->thread.joinable ())
    state_->thread.join ();
  if (state_->fd >= 0)
    close (state_->fd);
}

std::string RawServer::url (const std::string &path) const
{
  return "http://127.0.0.1:" + std::to_string (port_) + path;
}

int RawServer::connections () const
{
  return state_->connections;
}

} // namespace curltest
