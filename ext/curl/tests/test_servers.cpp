#include "test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace curltest {

namespace {

const char *const kPython = "/usr/bin/python3";

std::string script (const std::string &name)
{
  return std::string (CURL_TEST_SERVERS_DIR) + "/" + name;
}

std::vector<std::string> lines_of (const std::string &text)
{
  std::vector<std::string> out;
  std::istringstream in (text);
  for (std::string line; std::getline (in, line);)
    if (!line.empty ())
      out.push_back (line);
  return out;
}

std::vector<std::string> strings (const nlohmann::json &j)
{
  std::vector<std::string> out;
  if (j.is_array ())
    for (const auto &v : j)
      out.push_back (v.get<std::string> ());
  return out;
}

std::string text_of (const nlohmann::json &j, const char *key)
{
  return j.contains (key) && j[key].is_string () ? j[key].get<std::string> () : std::string ();
}

} // namespace

TestCertificates::TestCertificates (const ScratchDir &dir)
{
  const std::string d = dir.sub ("certs");
  const std::string cmd = std::string (kPython) + " " + script ("make_certificates.py") + " " + d;
  if (std::system (cmd.c_str ()) != 0)
    throw std::runtime_error ("making the test certificates failed: " + cmd);
  ca = d + "/ca.pem";
  other_ca = d + "/other-ca.pem";
  cert = d + "/server.pem";
  key = d + "/server.key";
}

NginxUploadServer::NginxUploadServer (const ScratchDir &dir, const TestCertificates &certs)
    : dir_ (dir.sub ("nginx")), http_port_ (free_port ()), https_port_ (free_port ())
{
  std::filesystem::create_directories (dir_);
  process_ = std::make_unique<ServerProcess> (
      std::vector<std::string>{kPython, script ("nginx_upload_server.py"), dir_, std::to_string (http_port_),
                               std::to_string (https_port_), certs.cert, certs.key},
      dir.sub ("nginx.out"));
  ok_ = process_->wait_listening (http_port_) && process_->wait_listening (https_port_);
}

std::string NginxUploadServer::http_url (const std::string &path) const
{
  return "http://127.0.0.1:" + std::to_string (http_port_) + path;
}

std::string NginxUploadServer::https_url (const std::string &path) const
{
  return "https://127.0.0.1:" + std::to_string (https_port_) + path;
}

std::vector<NginxUploadServer::Upload> NginxUploadServer::uploads (size_t count) const
{
  auto end = std::chrono::steady_clock::now () + std::chrono::seconds (10);
  std::vector<std::string> lines = lines_of (read_file (dir_ + "/uploads.log"));
  while (lines.size () < count && std::chrono::steady_clock::now () < end) {
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    lines = lines_of (read_file (dir_ + "/uploads.log"));
  }
  std::vector<Upload> out;
  for (const auto &line : lines) {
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
    const std::string body = text_of (j, "body");
    if (!body.empty ())
      u.body = read_file (body);
    out.push_back (std::move (u));
  }
  return out;
}

TinyProxy::TinyProxy (const ScratchDir &dir, const std::string &user, const std::string &password)
    : dir_ (dir.sub (user.empty () ? "proxy" : "proxy-auth")), port_ (free_port ())
{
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

std::vector<SmtpServer::Mail> SmtpServer::mails (size_t count) const
{
  auto end = std::chrono::steady_clock::now () + std::chrono::seconds (20);
  while (count > 0 && !std::filesystem::exists (dir_ + "/" + std::to_string (count) + ".json") &&
         std::chrono::steady_clock::now () < end)
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

  std::vector<Mail> out;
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
    m.rcpts = strings (j["rcpts"]);
    m.defects = strings (j["defects"]);
    m.longest_line = j.value ("longest_line", 0);
    for (const auto &a : j["attachments"])
      m.attachments.push_back ({text_of (a, "filename"), read_file (text_of (a, "path")), strings (a["defects"])});
    out.push_back (std::move (m));
  }
  return out;
}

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
  process_ = std::make_unique<ServerProcess> (
      std::vector<std::string>{kPython, script ("slow_http_server.py"), std::to_string (port_), std::to_string (delay)},
      dir.sub ("slow-http.out"));
  ok_ = process_->wait_listening (port_);
}

SilentServer::SilentServer ()
{
  fd_ = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind (fd_, reinterpret_cast<sockaddr *> (&addr), sizeof addr) == 0 && listen (fd_, 16) == 0 &&
      getsockname (fd_, reinterpret_cast<sockaddr *> (&addr), &len) == 0)
    port_ = ntohs (addr.sin_port);
}

SilentServer::~SilentServer ()
{
  if (fd_ >= 0)
    close (fd_);
}

} // namespace curltest
