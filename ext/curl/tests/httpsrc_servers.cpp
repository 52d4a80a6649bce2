/*
 * Runs nginx and tinyproxy as child processes on loopback ports and offers a small in-process
 * listener for connections that go unanswered. Both server constructors follow one path: pick a
 * free port, write a configuration, start the Child and wait until the port accepts, with up to
 * five attempts. Failure shows in ok () rather than as an exception, so a test checks that first.
 * What nginx served is read back from its access log, whose format and parser must stay in step.
 */
#include "httpsrc_servers.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace httpsrc_test {

namespace {

using Clock = std::chrono::steady_clock;

// No shell is involved, so spaces and wildcards in arguments reach the tool unchanged. The
// pointers refer to the strings in argv, which outlive the synchronous call. A tool that cannot
// start and one that exits with an error both give false.
bool run_tool (const std::vector<std::string> &argv)
{
  std::vector<gchar *> args;
  for (const auto &a : argv)
    args.push_back (const_cast<gchar *> (a.c_str ()));
  args.push_back (nullptr);
  gint status = -1;
  gboolean ok = g_spawn_sync (nullptr, args.data (), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                              &status, nullptr);
  return ok && g_spawn_check_wait_status (status, nullptr);
}

// The port in addr stays 0, which lets the kernel choose a free one; getsockname then tells which.
// The caller owns the descriptor, and *port is written only on success.
int listen_socket (int *port)
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t len = sizeof (addr);
  if (bind (fd, (sockaddr *)&addr, sizeof (addr)) != 0 || listen (fd, 64) != 0 ||
      getsockname (fd, (sockaddr *)&addr, &len) != 0) {
    close (fd);
    return -1;
  }
  *port = ntohs (addr.sin_port);
  return fd;
}

std::vector<std::string> split (const std::string &line, char sep)
{
  std::vector<std::string> out;
  std::string field;
  std::istringstream in (line);
  // nginx logs an empty variable as "-", which becomes an empty string here: "/a", "200" and "-"
  // give "/a", "200" and "". An empty field after the last separator is not produced.
  while (std::getline (in, field, sep))
    out.push_back (field == "-" ? std::string () : field);
  return out;
}

} // namespace

// Gives an empty string when the folder cannot be made; remove_tree ignores that value.
std::string make_temp_dir (const char *prefix)
{
  std::string pattern = std::string (prefix) + "-XXXXXX";
  gchar *dir = g_dir_make_tmp (pattern.c_str (), nullptr);
  std::string out = dir ? dir : "";
  g_free (dir);
  return out;
}

void remove_tree (const std::string &dir)
{
  if (!dir.empty ())
    run_tool ({"rm", "-rf", dir});
}

void write_file (const std::string &path, const std::string &bytes)
{
  std::ofstream (path, std::ios::binary).write (bytes.data (), (std::streamsize)bytes.size ());
}

std::string pattern_bytes (std::size_t size, unsigned seed)
{
  std::string out (size, '\0');
  // Xorshift cannot leave a state of zero, so the constant is mixed in to make small seeds such as
  // 0 usable.
  guint32 x = 2463534242u ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = (char)(x & 0xff);
  }
  return out;
}

// The port is released before it is returned, so another process can take it before the server
// binds; the server constructors retry for that reason. Returns 0 when no socket could be opened.
int free_port ()
{
  int port = 0;
  int fd = listen_socket (&port);
  if (fd >= 0)
    close (fd);
  return port;
}

// True means that the fork worked. A program that cannot be executed exits with 127, which shows
// up later in running (). The old pid_ is overwritten, so an earlier child has to be stopped
// before another start.
bool Child::start (const std::vector<std::string> &argv, const std::string &log_path)
{
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back (const_cast<char *> (a.c_str ()));
  // The array is complete before the fork because allocating memory in the child could deadlock on
  // a lock held by another thread.
  args.push_back (nullptr);
  int log = open (log_path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0)
    return false;
  pid_t parent = getpid ();
  pid_t pid = fork ();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test has threads.
    prctl (PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; the changed parent pid
    // reveals that case. The death signal is tied to the thread that forked, so that thread has to
    // outlive the child.
    if (getppid () != parent)
      _exit (127);
    // The duplicates do not inherit close-on-exec, so they survive execvp while the original log
    // descriptor closes.
    dup2 (log, STDOUT_FILENO);
    dup2 (log, STDERR_FILENO);
    execvp (args[0], args.data ());
    _exit (127);
  }
  close (log);
  if (pid < 0)
    return false;
  pid_ = pid;
  return true;
}

// A finished child is reaped here and its pid forgotten, so a later stop () cannot signal an
// unrelated process that got the same number.
bool Child::running ()
{
  if (pid_ <= 0)
    return false;
  int status = 0;
  if (waitpid (pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop ()
{
  if (pid_ <= 0)
    return;
  kill (pid_, SIGTERM);
  auto deadline = Clock::now () + std::chrono::seconds (5);
  int status = 0;
  // waitpid returns 0 only while the child still runs; once it is reaped, or cannot be waited for,
  // the loop ends. After SIGKILL the blocking wait collects the child, so no zombie remains.
  while (waitpid (pid_, &status, WNOHANG) == 0) {
    if (Clock::now () > deadline) {
      kill (pid_, SIGKILL);
      waitpid (pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  }
  pid_ = -1;
}

bool wait_for_port (int port, Child &child, int timeout_ms)
{
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  while (Clock::now () < deadline) {
    // Checked before each connect, so a child that exits early, for example because its port was
    // taken, ends the wait at once instead of using up the timeout.
    if (!child.running ())
      return false;
    int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons ((uint16_t)port);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    bool up = connect (fd, (sockaddr *)&addr, sizeof (addr)) == 0;
    close (fd);
    if (up)
      return true;
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
  }
  return false;
}

// The key is left unencrypted so that nginx can load it without a passphrase. The address and the
// host name are both in subjectAltName, where TLS clients look for them. On failure both paths are
// empty, which the Nginx constructor tests.
Certificate make_certificate (const std::string &dir)
{
  Certificate c{dir + "/cert.pem", dir + "/key.pem"};
  bool ok = run_tool ({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  return ok ? c : Certificate{};
}

Nginx::Nginx ()
{
  dir_ = make_temp_dir ("httpsrc-nginx");
  g_mkdir ((dir_ + "/www").c_str (), 0755);
  g_mkdir ((dir_ + "/tmp").c_str (), 0755);
  certificate_ = make_certificate (dir_);
  if (certificate_.cert.empty ())
    return;
  write_file (dir_ + "/htpasswd", std::string (kUser) + ":{PLAIN}" + kPassword + "\n");
  // A port taken between the probe and nginx's bind makes nginx exit: try again.
  for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
    port_ = free_port ();
    tls_port_ = free_port ();
    const std::string d = dir_;
    const std::string p = std::to_string (port_);
    // With daemon and master process off, nginx stays the one process whose pid Child holds. The
    // log_format fields are separated by tabs and must keep the order in which requests () reads
    // them. In /chunked/ the filter text is not expected in the data; the filter is there because
    // it makes nginx drop Content-Length. The chain2 redirect goes to localhost, so that chain
    // also changes the host name.
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" + "error_log " + d +
        "/error.log warn;\nevents { worker_connections 512; }\nhttp {\n" +
        "  log_format t '$request_uri\\t$status\\t$http_range\\t$server_protocol\\t$connection\\t"
        "$connection_requests\\t$http_cookie\\t$http_via\\t$http_authorization';\n" +
        "  access_log " + d + "/access.log t;\n" + "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " +
        d + "/tmp/proxy;\n" + "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n" +
        "  scgi_temp_path " + d + "/tmp/scgi;\n" +
        "  types { text/plain txt; application/octet-stream bin; application/x-yuv4mpeg y4m; }\n" +
        "  default_type application/octet-stream;\n  keepalive_timeout 30s;\n" +
        "  server {\n    listen 127.0.0.1:" + p + ";\n    listen 127.0.0.1:" + std::to_string (tls_port_) +
        " ssl http2;\n" + "    ssl_certificate " + certificate_.cert + ";\n    ssl_certificate_key " +
        certificate_.key + ";\n    root " + d + "/www;\n" +
        "    location ~ ^/redirect/rel/(.*)$ { absolute_redirect off; return 302 /$1; }\n" +
        "    location ~ ^/redirect/abs/(.*)$ { return 302 http://127.0.0.1:" + p + "/$1; }\n" +
        "    location ~ ^/redirect/chain3/(.*)$ { absolute_redirect off; "
        "return 302 /redirect/chain2/$1; }\n" +
        "    location ~ ^/redirect/chain2/(.*)$ { return 302 http://localhost:" + p + "/redirect/chain1/$1; }\n" +
        "    location ~ ^/redirect/chain1/(.*)$ { absolute_redirect off; return 302 /$1; }\n" +
        "    location = /redirect/loop { absolute_redirect off; return 302 /redirect/loop; }\n" +
        "    location = /redirect/file { return 302 file:///etc/passwd; }\n" +
        "    location = /redirect/ftp { return 302 ftp://127.0.0.1:" + p + "/x; }\n" +
        "    location = /redirect/dict { return 302 dict://127.0.0.1:" + p + "/d:x; }\n" +
        "    location = /redirect/gopher { return 302 gopher://127.0.0.1:" + p + "/x; }\n" +
        "    location /private/ { auth_basic \"test\"; auth_basic_user_file " + d + "/htpasswd; alias " + d +
        "/www/; }\n" + "    location /gzip/ { alias " + d +
        "/www/; gzip on; gzip_types *; gzip_min_length 0; gzip_http_version 1.0; }\n" +
        "    location /chunked/ { alias " + d + "/www/; sub_filter_types *; sub_filter '#never-in-the-data#' 'x'; }\n" +
        "    location /norange/ { alias " + d + "/www/; max_ranges 0; }\n" + "    location /twice/ { alias " + d +
        "/www/; add_header X-Twice first; add_header x-twice second; }\n" +
        "    location = /status/500 { return 500; }\n  }\n}\n";
    write_file (d + "/nginx.conf", conf);
    if (!child_.start ({"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, d + "/nginx.out"))
      continue;
    ok_ = wait_for_port (port_, child_) && wait_for_port (tls_port_, child_);
    // Releases the pid and both ports before the next attempt calls start again.
    if (!ok_)
      child_.stop ();
  }
}

Nginx::~Nginx ()
{
  // nginx writes its logs and temporary files into the folder, so it has to end before the folder
  // is removed.
  child_.stop ();
  remove_tree (dir_);
}

// The name is relative to the served root and may contain folders, which are created; an existing
// file is replaced.
void Nginx::put (const std::string &name, const std::string &bytes) const
{
  std::string path = dir_ + "/www/" + name;
  gchar *folder = g_path_get_dirname (path.c_str ());
  g_mkdir_with_parents (folder, 0755);
  g_free (folder);
  write_file (path, bytes);
}

std::string Nginx::url (const std::string &path) const
{
  return "http://127.0.0.1:" + std::to_string (port_) + path;
}

std::string Nginx::https_url (const std::string &path) const
{
  return "https://127.0.0.1:" + std::to_string (tls_port_) + path;
}

// The log is read again from its start each round, since nginx adds an entry when a request ends.
// When time runs out, the result can hold fewer than at_least entries; with at_least 0 it returns
// after the first read.
std::vector<Request> Nginx::requests (std::size_t at_least, int timeout_ms) const
{
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  std::vector<Request> out;
  for (;;) {
    out.clear ();
    std::ifstream log (dir_ + "/access.log");
    std::string line;
    while (std::getline (log, line)) {
      auto f = split (line, '\t');
      // Makes all nine indexes valid on a short line too; a missing number then reads as 0.
      f.resize (9);
      Request r;
      r.uri = f[0];
      r.status = std::atoi (f[1].c_str ());
      r.range = f[2];
      r.protocol = f[3];
      r.connection = std::atol (f[4].c_str ());
      r.connection_requests = std::atol (f[5].c_str ());
      r.cookie = f[6];
      r.via = f[7];
      r.authorization = f[8];
      out.push_back (r);
    }
    if (out.size () >= at_least || Clock::now () > deadline)
      return out;
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
  }
}

// Shared with the accept thread. fd and mode are set before that thread starts, while stop and
// connections change during its life and are therefore atomic.
struct RawServer::State {
  int fd = -1;
  Mode mode;
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  std::thread thread;
};

RawServer::RawServer (Mode mode) : state_ (new State)
{
  state_->mode = mode;
  state_->fd = listen_socket (&port_);
  // In silent mode no thread runs: the kernel completes connections from the backlog, so a client
  // connects but gets no answer, and connections () stays 0.
  if (mode == Mode::silent || state_->fd < 0)
    return;
  state_->thread = std::thread ([st = state_] {
    while (!st->stop) {
      pollfd p{st->fd, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop; a blocking accept could keep the destructor's
      // join waiting for ever.
      if (poll (&p, 1, 50) <= 0)
        continue;
      int c = accept4 (st->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        continue;
      st->connections++;
      // Read the request so that closing sends an orderly end, not a reset.
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      // Clients are handled one at a time, and one that sends nothing holds the thread for at most
      // 2 s. The "!" in the read below keeps GCC from warning about an unused result, which a cast
      // to void alone does not.
      if (poll (&q, 1, 2000) > 0)
        (void)!read (c, buf, sizeof (buf));
      shutdown (c, SHUT_RDWR);
      close (c);
    }
  });
}

RawServer::~RawServer ()
{
  // The thread uses both the socket and the state, so it is joined before either goes.
  state_->stop = true;
  if (state_->thread.joinable ())
    state_->thread.join ();
  if (state_->fd >= 0)
    close (state_->fd);
  delete state_;
}

std::string RawServer::url (const std::string &path) const
{
  return "http://127.0.0.1:" + std::to_string (port_) + path;
}

int RawServer::connections () const
{
  return state_->connections;
}

Tinyproxy::Tinyproxy (const std::string &user, const std::string &password)
{
  dir_ = make_temp_dir ("httpsrc-tinyproxy");
  // The same retry as for nginx, against a port lost between probe and bind. The -d option keeps
  // tinyproxy in the foreground, so the pid in child_ is the server's own.
  for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
    port_ = free_port ();
    std::string conf = "Port " + std::to_string (port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\nLogLevel Info\n"
                       "LogFile \"" +
                       dir_ + "/tinyproxy.log\"\nPidFile \"" + dir_ + "/tinyproxy.pid\"\n";
    if (!user.empty ())
      conf += "BasicAuth " + user + " " + password + "\n";
    write_file (dir_ + "/tinyproxy.conf", conf);
    if (!child_.start ({"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"}, dir_ + "/tinyproxy.out"))
      continue;
    ok_ = wait_for_port (port_, child_);
    if (!ok_)
      child_.stop ();
  }
}

Tinyproxy::~Tinyproxy ()
{
  child_.stop ();
  remove_tree (dir_);
}

std::string Tinyproxy::url () const
{
  return "http://127.0.0.1:" + std::to_string (port_);
}

} // namespace httpsrc_test
