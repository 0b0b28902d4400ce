/*
 * Starts Radicale, Xandikos and nginx as child processes on loopback ports and changes their
 * calendars over HTTP. Each constructor picks a free port, starts its server with it and waits
 * until the port listens, trying again with another port if that fails. A null process_ means that
 * no server runs; the constructors then record a test failure and do not throw. For the CalDAV
 * servers, Put, Delete and MakeCalendar build their URLs with CalendarUrl and send them through
 * HttpCall, with the server's current user and password where it has users.
 */
#include "support/calendar_servers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/http_client.h"

namespace orva::testing {
namespace {

using namespace std::chrono_literals;

// The write callback of libcurl, which may call it several times for one body, so it appends.
// Returning a count other than the one given would make libcurl abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Replaces the whole file. The stream is closed on return, so a server started next finds the
// complete text.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

// A transport error shows only as status 0. Redirects are not followed, which is libcurl's
// default, so a 3xx answer comes back as it is.
HttpAnswer HttpCall(const std::string& method, const std::string& url, const std::string& body,
                    const std::string& user, const std::string& password,
                    const std::vector<std::string>& headers) {
  HttpAnswer answer;
  CURL* c = curl_easy_init();
  if (!c) return answer;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Changes just the method word; libcurl still treats the exchange as the GET or POST it would
  // otherwise be. HEAD would therefore not work here, as libcurl would wait for a body.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which would not go well with tests that run
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A PUT with an empty body still has to send one of length zero, while other methods without a
  // body send none. libcurl does not copy the body; it must live until the transfer ends, which
  // the caller's reference ensures.
  if (!body.empty() || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // With no method chosen libcurl uses Basic and sends the credentials with the first request,
  // without waiting for a 401.
  if (!user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // A header name without a value removes the header, so libcurl does not hold back a larger body
  // to wait for 100 Continue.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(c) == CURLE_OK)
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  // The list must outlive the transfer, because the handle only points to it.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return answer;
}

std::string ICalendar(const std::vector<std::string>& event_lines) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orva tests//EN\r\n";
  for (const auto& line : event_lines) out += line + "\r\n";
  return out + "END:VCALENDAR\r\n";
}

// DTSTAMP is fixed, so the same arguments give the same bytes on every run.
std::string SimpleEvent(const std::string& uid, const std::string& start, const std::string& end,
                        const std::string& summary) {
  return ICalendar({"BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20260101T000000Z", "DTSTART:" + start,
                    "DTEND:" + end, "SUMMARY:" + summary, "END:VEVENT"});
}

// Leaves process_ set when the server is up and null when it is not, which is what the
// constructors' loops test.
void CalDavServer::StartAndWait(const std::vector<std::string>& argv, const std::string& log) {
  process_ = std::make_unique<ChildProcess>(argv, log);
  // The wait also ends when the process exits, so a failed start does not cost the full 30 s.
  bool up = WaitUntil([&] { return !process_->Running() || Listening(port_); }, 30s);
  // The process is checked once more because a listening port may belong to another program that
  // took it first, in which case this server has exited.
  if (!up || !process_->Running()) process_.reset();
}

// process_ and base_ stay as they are, so a later call still has a URL and gets status 0. Does
// nothing if no server was started.
void CalDavServer::Stop() {
  if (process_) process_->Stop(SIGTERM, 10s);
}

// 201 means created and 204 replaced. No If-Match goes along, so an existing resource is
// overwritten whatever its version.
void CalDavServer::Put(const std::string& calendar, const std::string& name,
                       const std::string& ics) {
  HttpAnswer a = HttpCall("PUT", CalendarUrl(calendar) + name + ".ics", ics, user_, password_,
                          {"Content-Type: text/calendar; charset=utf-8"});
  EXPECT_TRUE(a.status == 201 || a.status == 204)
      << "PUT " << name << ": " << a.status << " " << a.body;
}

// Deleting a resource that is not there fails the test too, as a 404 is not accepted.
void CalDavServer::Delete(const std::string& calendar, const std::string& name) {
  HttpAnswer a = HttpCall("DELETE", CalendarUrl(calendar) + name + ".ics", {}, user_, password_);
  EXPECT_TRUE(a.status == 200 || a.status == 204) << "DELETE " << name << ": " << a.status;
}

// SetUser writes the users file before the server first starts. At that point user_ is still
// empty, so it is ActAs that fills in user_ and password_.
RadicaleServer::RadicaleServer(const std::string& folder, const std::string& user,
                               const std::string& password)
    : folder_(folder) {
  std::filesystem::create_directories(folder);
  SetUser(user, password);
  ActAs(user);
  // Another program can take the port between FreePort and the server's own bind, so each attempt
  // picks a new port and rewrites the configuration.
  for (int attempt = 0; attempt < kStartAttempts && !process_; ++attempt) {
    port_ = FreePort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // With owner_only a user reaches just the paths under their own name. A delay of 0 switches
    // off Radicale's pause after a failed logon, which would slow the tests that use a wrong
    // password.
    WriteText(folder + "/config",
              "[server]\nhosts = 127.0.0.1:" + std::to_string(port_) +
                  "\n[auth]\ntype = htpasswd\nhtpasswd_filename = " + folder +
                  "/users\nhtpasswd_encryption = plain\ndelay = 0\n"
                  "[rights]\ntype = owner_only\n[storage]\nfilesystem_folder = " +
                  folder + "/collections\n[web]\ntype = none\n[logging]\nlevel = warning\n");
    StartAndWait({"/usr/bin/radicale", "--config", folder + "/config"}, folder + "/radicale.log");
  }
  if (!process_)
    ADD_FAILURE() << "Radicale did not start: " << ReadTextFile(folder + "/radicale.log");
}

// Keeps the users in memory and writes the whole file anew on each change, one name:password line
// per user; a name must therefore hold no colon.
void RadicaleServer::SetUser(const std::string& user, const std::string& password) {
  auto it =
      std::find_if(users_.begin(), users_.end(), [&](const auto& u) { return u.first == user; });
  if (it == users_.end())
    users_.emplace_back(user, password);
  else
    it->second = password;
  std::string lines;
  for (const auto& [name, secret] : users_) lines += name + ":" + secret + "\n";
  // Whole or not at all: Radicale may read the file at any moment.
  WriteText(folder_ + "/users.new", lines);
  // Both names are in the same folder, so the rename replaces the old file in one step.
  std::filesystem::rename(folder_ + "/users.new", folder_ + "/users");
  // When the acting user's own password changes, later Put and Delete calls must use the new one.
  if (user == user_) password_ = password;
}

// Changes only the client side; the server is not told. For an unknown name the test fails and the
// former user stays in place.
void RadicaleServer::ActAs(const std::string& user) {
  for (const auto& [name, secret] : users_) {
    if (name == user) {
      user_ = name;
      password_ = secret;
      return;
    }
  }
  ADD_FAILURE() << "Radicale has no user " << user;
}

// The slash at the end matters: Put and Delete append the resource name directly, as in
// /alice/cal/ and e1.ics.
std::string RadicaleServer::CalendarUrl(const std::string& name) const {
  return base_ + "/" + user_ + "/" + name + "/";
}

// Makes a calendar that takes only VEVENT components. The display name goes into the XML as it is,
// so characters such as & must come already escaped.
void RadicaleServer::MakeCalendar(const std::string& name, const std::string& display_name) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>"
      "<D:displayname>" +
      display_name +
      "</D:displayname>"
      "<C:supported-calendar-component-set><C:comp "
      "name=\"VEVENT\"/></C:supported-calendar-component-set>"
      "</D:prop></D:set></C:mkcalendar>";
  HttpAnswer a = HttpCall("MKCALENDAR", CalendarUrl(name), body, user_, password_,
                          {"Content-Type: application/xml"});
  EXPECT_EQ(a.status, 201) << "MKCALENDAR " << name << ": " << a.body;
}

XandikosServer::XandikosServer(const std::string& folder) {
  std::filesystem::create_directories(folder);
  // Retries as Radicale's constructor does, but the port goes on the command line, so there is no
  // file to rewrite.
  for (int attempt = 0; attempt < kStartAttempts && !process_; ++attempt) {
    port_ = FreePort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    StartAndWait({"/usr/bin/xandikos", "--defaults", "-d", folder + "/data", "-l", "127.0.0.1",
                  "-p", std::to_string(port_)},
                 folder + "/xandikos.log");
  }
  if (!process_)
    ADD_FAILURE() << "Xandikos did not start: " << ReadTextFile(folder + "/xandikos.log");
}

std::string XandikosServer::CalendarUrl(const std::string& name) const {
  return base_ + "/user/calendars/" + name + "/";
}

// Sends no body, so the display name is ignored, and no credentials, as this server asks for none.
void XandikosServer::MakeCalendar(const std::string& name, const std::string&) {
  HttpAnswer a = HttpCall("MKCALENDAR", CalendarUrl(name));
  EXPECT_EQ(a.status, 201) << "MKCALENDAR " << name << ": " << a.body;
}

// The address is given as subjectAltName because clients check an IP address against that field,
// and -nodes leaves the key without a passphrase so that nginx can start unattended.
bool NginxServer::MakeCertificate() {
  certificate_ = folder_ + "/cert.pem";
  ChildProcess openssl(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", folder_ + "/key.pem",
       "-out", certificate_},
      folder_ + "/openssl.log");
  if (!openssl.Wait(60s) || openssl.exit_code() != 0) {
    ADD_FAILURE() << "openssl made no certificate: " << ReadTextFile(folder_ + "/openssl.log");
    return false;
  }
  return true;
}

NginxServer::NginxServer(const std::string& folder, const std::string& extra, Scheme scheme,
                         const std::string& http_extra)
    : folder_(folder) {
  // The temp folder must exist before the start, as nginx creates just the last folder of each
  // temp path below it.
  for (const char* sub : {"/html", "/temp"}) std::filesystem::create_directories(folder + sub);
  const bool https = scheme == Scheme::kHttps;
  // Without a certificate no start is tried: process_ stays null and base_ empty, and
  // MakeCertificate has already failed the test.
  if (https && !MakeCertificate()) return;
  for (int attempt = 0; attempt < kStartAttempts && !process_; ++attempt) {
    port_ = FreePort();
    base_ = std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    const std::string tls = https ? " ssl;\n    ssl_certificate " + certificate_ +
                                        ";\n    ssl_certificate_key " + folder + "/key.pem"
                                  : "";
    // With daemon and master_process off, nginx stays the one process started here, so Running
    // reports on it and the signal from the destructor reaches it.
    std::string conf = std::string(geteuid() == 0 ? "user root;\n" : "") +
                       "worker_processes 1;\ndaemon off;\nmaster_process off;\npid " + folder +
                       "/nginx.pid;\n"
                       "error_log " +
                       folder +
                       "/error.log warn;\nevents { worker_connections 64; }\n"
                       "http {\n  access_log off;\n  client_body_temp_path " +
                       folder +
                       "/temp/body;\n"
                       "  proxy_temp_path " +
                       folder + "/temp/proxy;\n  fastcgi_temp_path " + folder +
                       "/temp/fastcgi;\n"
                       "  uwsgi_temp_path " +
                       folder + "/temp/uwsgi;\n  scgi_temp_path " + folder +
                       "/temp/scgi;\n"
                       "  types { text/calendar ics; }\n" +
                       http_extra +
                       "\n"
                       "  server {\n    listen 127.0.0.1:" +
                       std::to_string(port_) + tls + ";\n    root " + folder + "/html;\n" + extra +
                       "\n  }\n}\n";
    WriteText(folder + "/nginx.conf", conf);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-e", folder + "/error.log", "-p", folder, "-c",
                                 folder + "/nginx.conf"},
        folder + "/stdout.log");
    // The same check as in StartAndWait, which this class cannot use because it is not a
    // CalDavServer.
    bool up = WaitUntil([&] { return !process_->Running() || Listening(port_); }, 20s);
    if (!up || !process_->Running()) process_.reset();
  }
  if (!process_) ADD_FAILURE() << "nginx did not start: " << ReadTextFile(folder + "/error.log");
}

// SIGQUIT asks nginx for a graceful shutdown, which lets open requests finish.
NginxServer::~NginxServer() {
  if (process_) process_->Stop(SIGQUIT, 5s);
}

// Last-Modified counts whole seconds: a file written at second 100 and again at 100.6 would keep
// its time, so the second write sets it to 101 and a third to 102. The time follows the former one
// and not the clock. The ETag of nginx is made from time and size, so it changes as well.
void NginxServer::WriteFile(const std::string& name, const std::string& content) {
  std::string path = folder_ + "/html/" + name;
  // The old times have to be read before the write, which sets new ones.
  struct stat before {};
  bool existed = ::stat(path.c_str(), &before) == 0;
  WriteText(path, content);
  if (existed) {
    // A change within the same second would keep Last-Modified: move it on.
    utimbuf times{before.st_atime + 1, before.st_mtime + 1};
    ::utime(path.c_str(), &times);
  }
}

}  // namespace orva::testing
