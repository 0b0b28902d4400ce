// Real calendar servers for tests, each on a free loopback port with its data in a folder of the
// test's own, stopped (never by name) when the object goes: Debian's Radicale and Xandikos
// (CalDAV) and nginx serving iCalendar files. And a small HTTP client to change their calendars
// the way another CalDAV client would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orva::testing {

struct HttpAnswer {
  long status = 0;  // 0: no answer at all
  std::string body;
};

// One request with libcurl; user empty: no authentication.
HttpAnswer HttpCall(const std::string& method, const std::string& url, const std::string& body = {},
                    const std::string& user = {}, const std::string& password = {},
                    const std::vector<std::string>& headers = {});

// A VCALENDAR around the given VEVENT lines (CRLF line ends are added).
std::string ICalendar(const std::vector<std::string>& event_lines);
// A VCALENDAR with one event at the given local date and time (yyyymmddThhmmss, floating).
std::string SimpleEvent(const std::string& uid, const std::string& start, const std::string& end,
                        const std::string& summary);

class CalDavServer {
 public:
  virtual ~CalDavServer() = default;
  const std::string& base() const { return base_; }  // http://127.0.0.1:PORT
  int port() const { return port_; }
  // The URL of the calendar collection name (created by MakeCalendar, or the server's default).
  virtual std::string CalendarUrl(const std::string& name) const = 0;
  // The URL a client starts discovery from.
  virtual std::string AccountUrl() const = 0;
  virtual void MakeCalendar(const std::string& name, const std::string& display_name) = 0;
  // Stores (creates or replaces) the resource name.ics of the calendar; fails the test otherwise.
  void Put(const std::string& calendar, const std::string& name, const std::string& ics);
  void Delete(const std::string& calendar, const std::string& name);
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // Stops the server (SIGTERM); it answers no more.
  void Stop();

 protected:
  void StartAndWait(const std::vector<std::string>& argv, const std::string& log);
  std::string base_;
  int port_ = 0;
  std::string user_, password_;
  std::unique_ptr<ChildProcess> process_;
};

// Radicale with htpasswd users (the first: user, password) and owner-only rights.
class RadicaleServer : public CalDavServer {
 public:
  RadicaleServer(const std::string& folder, const std::string& user, const std::string& password);
  std::string CalendarUrl(const std::string& name) const override;
  std::string AccountUrl() const override { return base_ + "/"; }
  void MakeCalendar(const std::string& name, const std::string& display_name) override;
  // Adds a user, or gives one a new password (Radicale reads the file at each logon).
  void SetUser(const std::string& user, const std::string& password);
  // The user (added before) whose calendars CalendarUrl, MakeCalendar, Put and Delete name.
  void ActAs(const std::string& user);

 private:
  std::string folder_;
  std::vector<std::pair<std::string, std::string>> users_;
};

// Xandikos with its default principal /user/ and its default calendar "calendar"; no
// authentication.
class XandikosServer : public CalDavServer {
 public:
  explicit XandikosServer(const std::string& folder);
  std::string CalendarUrl(const std::string& name) const override;
  std::string AccountUrl() const override { return base_ + "/"; }
  void MakeCalendar(const std::string& name, const std::string& display_name) override;
};

// nginx serving folder/html with ETag and Last-Modified; extra is put into its server block,
// http_extra into its http block (an upstream, say).
// Over https, with a self-signed certificate for 127.0.0.1 that it makes with the openssl command.
class NginxServer {
 public:
  enum class Scheme { kHttp, kHttps };
  NginxServer(const std::string& folder, const std::string& extra = {},
              Scheme scheme = Scheme::kHttp, const std::string& http_extra = {});
  ~NginxServer();
  const std::string& base() const { return base_; }  // http(s)://127.0.0.1:PORT
  int port() const { return port_; }
  // The PEM file of the https server's certificate, the one a client must trust; empty over http.
  const std::string& certificate() const { return certificate_; }
  // Writes folder/html/name; its modification time moves a second on (for Last-Modified).
  void WriteFile(const std::string& name, const std::string& content);

 private:
  // Makes folder/cert.pem and folder/key.pem; false (with the test failed) when openssl cannot.
  bool MakeCertificate();

  std::string folder_, base_, certificate_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orva::testing
