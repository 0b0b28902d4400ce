/*
 * Brings one calendar source up to date, or only tries one out. SyncCalendarSource takes the
 * source's lock, reads its record, lets a Syncer find out whether the URL is an iCalendar file or
 * a CalDAV collection, and hands the changes it gathered to the store in one Apply. What goes
 * wrong on the way is recorded with the source and returned in the outcome. SourceIsDue tells when
 * the next sync is wanted. The Syncer itself writes nothing to the store, so a sync that breaks
 * off before Apply has changed no stored event.
 */
#include "sources/calendar_sync.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cctype>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "common/ascii_case.h"
#include "exchange/ical_scan.h"
#include "sources/dav_xml.h"
#include "win32/file.h"
#include "win32/machine.h"

namespace orva::sources {

using exchange::CalendarSource;
using exchange::CalendarSources;
using exchange::ScannedCalendar;
using exchange::SourceItem;
using exchange::SourceKind;
using exchange::StoreError;
using exchange::SyncChanges;

namespace {

constexpr std::size_t kMultigetBatch = 500;
constexpr int kMaxSyncRounds = 1000;  // a server that truncates its answers for ever

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The lock that keeps a source to one sync at a time, across processes: a lock of a file of the
// machine folder, released by the kernel when the holder ends, however it ends.
class SourceLock {
 public:
  // OPEN_ALWAYS makes the file at the first sync, and the sharing flags let other processes open
  // it while it is locked: they must get as far as the lock to find it taken.
  explicit SourceLock(std::int64_t mailbox) {
    std::string path = win32::MachineFile(fmt::format("source-{}.lock", mailbox));
    file_.Reset(win32::CreateFile(path.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE,
                                  win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                  win32::OPEN_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_.valid()) throw StoreError("cannot open the sync lock " + path);
  }
  bool TryLock() { return Take(win32::LOCKFILE_FAIL_IMMEDIATELY); }
  void Lock() {
    if (!Take(0)) throw StoreError("cannot wait for the sync lock");
  }

 private:
  bool Take(win32::DWORD flags) {
    win32::OVERLAPPED whole_file;
    return win32::LockFileEx(file_.get(), win32::LOCKFILE_EXCLUSIVE_LOCK | flags, 0,
                             win32::MAXDWORD, win32::MAXDWORD, &whole_file) != win32::FALSE;
  }

  win32::KernelHandle file_;  // closing it releases the lock
};

// A known status reads like "404 Not Found"; an unknown one such as 418 is the number alone.
std::string StatusText(long status) {
  static const std::map<long, const char*> kReasons = {
      {301, "Moved Permanently"},
      {302, "Found"},
      {400, "Bad Request"},
      {401, "Unauthorized: the server refused the user name or password"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {410, "Gone"},
      {412, "Precondition Failed"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {507, "Insufficient Storage"}};
  auto it = kReasons.find(status);
  return it == kReasons.end() ? std::to_string(status) : std::to_string(status) + " " + it->second;
}

// A 401 gets an exception type of its own, which SyncCalendarSource turns into outcome.refused, so
// callers can tell refused credentials from other failures.
[[noreturn]] void RefusedBy(const std::string& url, long status) {
  std::string text = fmt::format("{}: the server answered {}", url, StatusText(status));
  if (status == 401) throw SourceRefused(text);
  throw SourceError(text);
}

// The URL's path without query or fragment.
std::string_view PathOf(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : url.find('/', scheme + 3);
  if (start == std::string_view::npos) return "/";
  std::string_view path = url.substr(start);
  return path.substr(0, path.find_first_of("?#"));
}

std::string LastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads a calendar text from the source: its VEVENTs and VTIMEZONEs, checked as an import checks
// a file. name says where it came from in errors.
ScannedCalendar Scan(const std::string& text, const std::string& name, const WebTransport& client) {
  return exchange::ScanCalendar(
      text, name, [](const std::string& tzid) { return exchange::IsBuiltinTimeZone(tzid); },
      [&] { client.Checkpoint(); });
}

// SHA-256 over the exact bytes, written as "sha256:" and 64 hex digits, 71 characters in all.
// SyncIcs keeps it as the etag of the file's one item and compares it at the next sync, which
// finds an unchanged file even where the server sends no etag.
std::string ContentHash(const std::string& body) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string out = "sha256:";
  for (unsigned char b : hash) out += fmt::format("{:02x}", b);
  return out;
}

// Turns away an answer of status 200 that is something else, such as an HTML login page. A UTF-8
// byte order mark is dropped first, then white space; case does not matter.
bool LooksLikeICalendar(std::string_view body) {
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.remove_prefix(3);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front())))
    body.remove_prefix(1);
  return common::StartsWithNoCase(body, "BEGIN:VCALENDAR");
}

using Progress = std::function<void(const std::string&, std::size_t, std::size_t)>;

void Progressed(const Progress& progress, const std::string& stage, std::size_t done = 0,
                std::size_t total = 0) {
  if (progress) progress(stage, done, total);
}

// Talks to the server for one source and collects what changed. Discover comes first; the kind it
// finds decides between SyncIcs and SyncCalDav. The CalendarSource and a transport passed in are
// referred to, not owned, so both must outlive the Syncer. Answers it cannot use are thrown as
// SourceError, or SourceRefused for a 401.
class Syncer {
 public:
  // transport, when given, carries the requests in place of a WebClient of the source's own.
  Syncer(const CalendarSource& source, const WebLimits& limits, const std::atomic<bool>* cancel,
         Progress progress, WebTransport* transport = nullptr)
      : source_(source),
        url_(NormaliseSourceUrl(source.url)),
        limits_(limits),
        own_client_(transport ? nullptr
                              : std::make_unique<WebClient>(url_, source.user, source.password,
                                                            source.ca_file, limits, cancel)),
        client_(transport ? *transport : *own_client_),
        progress_(std::move(progress)) {}

  // Finds what the URL is: an iCalendar file, a CalDAV calendar, or an account whose calendar
  // discovery finds.
  SourceCheck Discover() {
    // A kind found by an earlier sync is taken over without a request, which is why
    // CheckCalendarSource clears it first.
    if (source_.kind != SourceKind::kUnknown) return {source_.kind, source_.collection, 0};
    // webcal URLs and paths ending in ".ics" are files by convention; PathOf keeps a query from
    // hiding the ending.
    if (common::StartsWithNoCase(source_.url, "webcal") ||
        common::EndsWithNoCase(PathOf(url_), ".ics"))
      return {SourceKind::kIcs, "", 0};
    Progressed(progress_, "Finding the calendar");
    // Depth 0 asks about the URL alone. The properties that come back decide how far the search
    // must go: the URL is the calendar, it names the calendar home, or it names a principal that
    // leads to the home.
    WebResponse r = Propfind(url_, "0",
                             {"D:resourcetype", "D:current-user-principal", "C:calendar-home-set",
                              "C:supported-calendar-component-set", "D:displayname"});
    if (r.status == 401) RefusedBy(url_, r.status);
    if (r.status != 207)
      return {SourceKind::kIcs, "", 0};  // no WebDAV here: a plain file, GET tells
    Multistatus ms = Parse(r.body);
    if (ms.responses.empty()) throw SourceError(url_ + ": the server's answer names no resource");
    const DavResponse& self = ms.responses.front();
    if (self.calendar) return {SourceKind::kCalDav, OnSourceOrigin(r.url, "calendar"), 0};
    std::string home = self.calendar_home.empty()
                           ? ""
                           : OnSourceOrigin(WebClient::Resolve(r.url, self.calendar_home),
                                            "calendar home (calendar-home-set)");
    if (home.empty() && !self.principal.empty()) {
      std::string principal = OnSourceOrigin(WebClient::Resolve(r.url, self.principal),
                                             "principal (current-user-principal)");
      WebResponse p = Propfind(principal, "0", {"C:calendar-home-set"});
      if (p.status != 207) RefusedBy(principal, p.status);
      Multistatus pm = Parse(p.body);
      if (!pm.responses.empty() && !pm.responses.front().calendar_home.empty())
        home = OnSourceOrigin(WebClient::Resolve(p.url, pm.responses.front().calendar_home),
                              "calendar home (calendar-home-set)");
    }
    if (home.empty())
      throw SourceError(url_ + ": neither a calendar nor a CalDAV account (no calendar-home-set)");
    return {SourceKind::kCalDav, FindCalendar(home), 0};
  }

  // Fetches the file, conditionally unless reset. There are three good ends: a 304 sets
  // not_modified, the same bytes as stored_hash give changes without items, and new bytes give the
  // whole file as one item.
  SyncChanges SyncIcs(bool reset, const std::string& stored_hash, bool& not_modified) {
    WebRequest request;
    request.url = url_;
    // With reset no validators are sent, so the server has to send the whole file; a 304 would
    // then count as an error below.
    if (!reset) {
      if (!source_.etag.empty()) request.headers.push_back("If-None-Match: " + source_.etag);
      if (!source_.last_modified.empty())
        request.headers.push_back("If-Modified-Since: " + source_.last_modified);
    }
    Progressed(progress_, "Fetching " + url_);
    WebResponse r = client_.Send(request);
    SyncChanges changes;
    changes.kind = SourceKind::kIcs;
    if (r.status == 304 && !reset) {
      not_modified = true;
      // Carried along, since changes starts without validators and a 304 need not repeat them.
      changes.etag = source_.etag;
      changes.last_modified = source_.last_modified;
      return changes;
    }
    if (r.status != 200) RefusedBy(url_, r.status);
    if (!LooksLikeICalendar(r.body))
      throw SourceError(url_ + ": the answer is not an iCalendar file");
    changes.etag = r.etag;
    changes.last_modified = r.last_modified;
    std::string hash = ContentHash(r.body);
    if (!reset && hash == stored_hash) return changes;  // the same bytes: nothing to store
    Progressed(progress_, "Reading the calendar");
    changes.reset = true;
    // The file is one item under the empty href, with its hash in place of an etag;
    // SyncCalendarSource looks it up as stored[""] at the next sync.
    changes.changed.push_back({"", hash, Scan(r.body, url_, client_)});
    return changes;
  }

  // stored gives the etag of every resource kept, read only where a sync must compare them all.
  SyncChanges SyncCalDav(const std::string& collection, bool reset,
                         const std::function<std::map<std::string, std::string>()>& stored) {
    // Set before any request: SendReport sends to collection_ and IsResource judges by scope_.
    collection_ = collection;
    scope_.emplace(collection);
    Pending pending;
    std::string token;
    bool listed = false;
    // The short way needs a token from an earlier sync. What a failed try has gathered must go
    // before the listing, or hrefs from both would mix and the outside ones be counted twice.
    if (!reset && !source_.sync_token.empty()) {
      listed = SyncCollection(source_.sync_token, pending, token);
      // The server forgot the token or has no sync-collection: compare every etag instead.
      if (!listed) pending = Pending();
    }
    if (!listed) {
      // The token is taken before the listing: a change made in between is reported again by
      // the next sync, never missed.
      token = CurrentSyncToken();
      // A reset compares with nothing, so every resource counts as new, and it asks for the data
      // in the listing itself.
      ListEverything(reset ? std::map<std::string, std::string>{} : stored(), reset, pending);
    }
    Multiget(pending);
    SyncChanges changes;
    changes.kind = SourceKind::kCalDav;
    changes.collection = collection;
    changes.reset = reset;
    changes.sync_token = token;
    changes.outside = pending.outside;
    changes.removed.assign(pending.removed.begin(), pending.removed.end());
    std::size_t done = 0;
    for (auto& [href, item] : pending.fetched) {
      Progressed(progress_, "Reading events", ++done, pending.fetched.size());
      changes.changed.push_back(std::move(item));
    }
    return changes;
  }

  WebTransport& client() { return client_; }
  const std::string& url() const { return url_; }

 private:
  WebResponse Propfind(const std::string& url, const char* depth,
                       const std::vector<std::string>& props) {
    WebRequest request;
    request.method = "PROPFIND";
    request.url = url;
    request.headers = {std::string("Depth: ") + depth,
                       "Content-Type: application/xml; charset=utf-8"};
    request.body = PropfindBody(props);
    return client_.Send(request);
  }

  WebResponse SendReport(const std::string& body) {
    WebRequest request;
    request.method = "REPORT";
    request.url = collection_;
    request.headers = {"Depth: 1", "Content-Type: application/xml; charset=utf-8"};
    request.body = body;
    return client_.Send(request);
  }

  // Asks the home with Depth 1, for its direct members, and keeps the calendars that hold events.
  // A wanted name matches the display name or the last path segment, without regard to case, and
  // the first match wins; without a wanted name there must be exactly one calendar.
  std::string FindCalendar(const std::string& home) {
    WebResponse r = Propfind(
        home, "1", {"D:resourcetype", "D:displayname", "C:supported-calendar-component-set"});
    if (r.status != 207) RefusedBy(home, r.status);
    Multistatus ms = Parse(r.body);
    std::vector<const DavResponse*> calendars;
    for (const auto& c : ms.responses)
      if (c.calendar && c.holds_events) calendars.push_back(&c);
    auto name_of = [](const DavResponse* c) {
      return c->display_name.empty() ? LastSegment(c->href) : c->display_name;
    };
    std::string names;
    for (const auto* c : calendars) names += (names.empty() ? "" : ", ") + name_of(c);
    const std::string& wanted = source_.calendar_name;
    if (!wanted.empty()) {
      for (const auto* c : calendars) {
        if (common::SameNoCase(name_of(c), wanted) ||
            common::SameNoCase(LastSegment(c->href), wanted))
          return OnSourceOrigin(WebClient::Resolve(r.url, c->href), "calendar");
      }
      throw SourceError(fmt::format("{}: the account has no calendar \"{}\" (it has: {})", url_,
                                    wanted, names.empty() ? "none" : names));
    }
    if (calendars.empty()) throw SourceError(url_ + ": the account has no calendar of events");
    if (calendars.size() > 1)
      throw SourceError(
          fmt::format("{}: the account has several calendars ({}); choose one with "
                      "--calendar NAME",
                      url_, names));
    return OnSourceOrigin(WebClient::Resolve(r.url, calendars.front()->href), "calendar");
  }

  // What the listings of a CalDAV sync found, by href: the last word about a resource counts.
  struct Pending {
    std::map<std::string, SourceItem> fetched;  // changed resources with their data
    std::set<std::string> to_fetch;             // changed resources whose data is still to come
    std::set<std::string> removed;
    std::size_t outside = 0;  // hrefs outside the collection, left out
    std::size_t held = 0;     // bytes of calendar data kept

    std::size_t Known() const { return fetched.size() + to_fetch.size() + removed.size(); }
  };

  Multistatus Parse(const std::string& body) {
    client_.Checkpoint();
    // One more than max_resources, which leaves room for the collection's own entry; IsResource
    // drops that one later.
    return ParseMultistatus(body, limits_.max_resources + 1);
  }

  // url, when it is on the source's origin; refused otherwise, for the credentials go there next.
  std::string OnSourceOrigin(const std::string& url, const char* what) const {
    if (OriginOf(url) != OriginOf(url_))
      throw SourceError(fmt::format(
          "{}: the server names {} as the account's {}, which is not on the source's own server "
          "{}: refused",
          url_, url, what, OriginOf(url_)));
    return url;
  }

  // Whether a response names a resource of the collection to sync: not the collection itself nor
  // one below it, and inside it (else counted as left out).
  bool IsResource(const DavResponse& r, Pending& pending) const {
    // Listings commonly name the collection itself among its members. That entry is dropped
    // without counting, a foreign href adds to outside, and a collection below this one is left
    // out by the return.
    switch (scope_->Of(r.href)) {
      case CollectionScope::Place::kSelf:
        return false;
      case CollectionScope::Place::kOutside:
        ++pending.outside;
        return false;
      case CollectionScope::Place::kInside:
        break;
    }
    return !r.collection;
  }

  // Takes an item with its data, replacing what was known of the href. The size is added before
  // the scan, so a sync that goes over max_held stops before it parses the item that crossed the
  // limit.
  void Keep(Pending& pending, const DavResponse& item) {
    client_.Checkpoint();
    pending.held += item.href.size() + item.calendar_data.size();
    if (pending.held > limits_.max_held)
      throw SourceError(fmt::format("{}: the changes hold more than {} MiB of calendar data",
                                    collection_, limits_.max_held >> 20));
    pending.to_fetch.erase(item.href);
    pending.removed.erase(item.href);
    pending.fetched[item.href] = {item.href, item.etag,
                                  Scan(item.calendar_data, item.href, client_)};
  }

  void CountResource(const Pending& pending) const {
    if (pending.Known() > limits_.max_resources)
      throw SourceError(fmt::format("{}: the calendar has more than {} resources", collection_,
                                    limits_.max_resources));
  }

  // Changes since token (everything for an empty one) via sync-collection, and the token to keep
  // in token; false when the server refuses the token or has no sync-collection.
  bool SyncCollection(std::string since, Pending& pending, std::string& token) {
    Progressed(progress_, "Asking for the changes");
    // A truncated answer carries a token for the rest, which the next round asks with. A later
    // round's deletion or new data replaces what an earlier one said about the same href.
    for (int round = 0; round < kMaxSyncRounds; ++round) {
      WebResponse r = SendReport(SyncCollectionBody(since, true));
      // A 401 ends the sync at once; for other failures the caller gets false and SyncCalDav falls
      // back to the full listing.
      if (r.status == 401) RefusedBy(collection_, r.status);
      if (r.status != 207) return false;
      Multistatus ms = Parse(r.body);
      if (ms.sync_token.empty()) return false;
      for (const auto& item : ms.responses) {
        // In a WebDAV sync a 507 entry marks the answer as cut short; it names no changed
        // resource.
        if (item.status == 507 || !IsResource(item, pending)) continue;
        // A 404 is a deletion. An entry without properties but with some other status is treated
        // the same way; one with neither is ignored.
        if (item.status == 404 || (!item.has_props && item.status != 0)) {
          pending.fetched.erase(item.href);
          pending.to_fetch.erase(item.href);
          pending.removed.insert(item.href);
        } else if (item.has_props) {
          if (!item.calendar_data.empty()) {
            Keep(pending, item);
          } else {
            pending.removed.erase(item.href);
            pending.to_fetch.insert(item.href);
          }
        }
        CountResource(pending);
      }
      token = ms.sync_token;
      if (!ms.truncated) return true;
      since = ms.sync_token;
    }
    throw SourceError(collection_ + ": the server never finished sending its changes");
  }

  // The collection's sync token now; empty where the server keeps none.
  std::string CurrentSyncToken() {
    WebResponse r = Propfind(collection_, "0", {"D:sync-token"});
    if (r.status != 207) return {};
    Multistatus ms = Parse(r.body);
    return ms.responses.empty() ? std::string() : ms.responses.front().sync_token;
  }

  // Every resource of the collection with its etag (and with its data when with_data: the first
  // sync), compared with the stored etags: gone, new and changed ones. A calendar-query lists
  // them; a server without one is asked with PROPFIND.
  void ListEverything(const std::map<std::string, std::string>& stored, bool with_data,
                      Pending& pending) {
    Progressed(progress_, with_data ? "Fetching the calendar" : "Comparing the calendar's etags");
    WebResponse r = SendReport(CalendarQueryBody(with_data));
    if (r.status == 401) RefusedBy(collection_, r.status);
    if (r.status != 207) {
      // This answer has etags but no calendar data, so in a first sync every resource then goes
      // through Multiget.
      r = Propfind(collection_, "1", {"D:resourcetype", "D:getetag"});
      if (r.status != 207) RefusedBy(collection_, r.status);
    }
    Multistatus ms = Parse(r.body);
    std::map<std::string, std::string> present;
    for (const auto& item : ms.responses) {
      if (!item.has_props || item.status == 404 || !IsResource(item, pending)) continue;
      present[item.href] = item.etag;
      if (with_data && !item.calendar_data.empty()) Keep(pending, item);
    }
    // With a and b stored and b and c listed, a is removed and c is fetched; b is fetched only if
    // its etag differs.
    for (const auto& [href, etag] : stored)
      if (!present.count(href)) pending.removed.insert(href);
    for (const auto& [href, etag] : present) {
      auto it = stored.find(href);
      // Two empty etags say nothing about the content, so such a resource counts as changed and is
      // fetched again.
      bool same = it != stored.end() && it->second == etag && !etag.empty();
      if (!same && !pending.fetched.count(href)) pending.to_fetch.insert(href);
    }
    CountResource(pending);
  }

  void Multiget(Pending& pending) {
    // A copy, since the loop erases from to_fetch while it goes through the batches; 1200 hrefs
    // make batches of 500, 500 and 200.
    std::vector<std::string> hrefs(pending.to_fetch.begin(), pending.to_fetch.end());
    for (std::size_t at = 0; at < hrefs.size(); at += kMultigetBatch) {
      std::vector<std::string> batch(hrefs.begin() + at,
                                     hrefs.begin() + std::min(hrefs.size(), at + kMultigetBatch));
      Progressed(progress_, "Fetching changed events", at, hrefs.size());
      WebResponse r = SendReport(MultigetBody(batch));
      if (r.status != 207) RefusedBy(collection_, r.status);
      Multistatus ms = Parse(r.body);
      std::map<std::string, const DavResponse*> by_href;
      // Pointers into ms.responses, valid because ms stays unchanged until the batch is done.
      // Answers are matched by href, so their order does not matter.
      for (const auto& item : ms.responses) by_href[item.href] = &item;
      for (const auto& href : batch) {
        auto it = by_href.find(href);
        // An href without an answer is an error and not a deletion: going on would hand the store
        // a new sync token without the change that belongs to it.
        if (it == by_href.end())
          throw SourceError(fmt::format("{}: the server did not send {}", collection_, href));
        const DavResponse& item = *it->second;
        pending.to_fetch.erase(href);
        if (item.status == 404 ||
            (item.has_props && item.calendar_data.empty() && item.etag.empty())) {
          pending.removed.insert(href);  // deleted since it was listed
          continue;
        }
        if (!item.has_props || item.calendar_data.empty())
          throw SourceError(
              fmt::format("{}: the server sent no calendar data for {}", collection_, href));
        Keep(pending, item);
      }
    }
  }

  const CalendarSource& source_;
  std::string url_;
  std::string collection_;
  std::optional<CollectionScope> scope_;  // of collection_
  WebLimits limits_;
  // Must stay declared after url_, which its construction reads, and before client_, which binds
  // to it: members are initialised in the order of declaration.
  std::unique_ptr<WebClient> own_client_;  // when no transport was given
  WebTransport& client_;
  Progress progress_;
};

}  // namespace

// Times are in seconds. With every_minutes 15 and an attempt at 1000, the source is due from 1900
// on; one never tried is due at once. Pass-through sources are left out, because a sync of them
// needs a password that only their user brings.
bool SourceIsDue(const CalendarSource& source, std::int64_t now) {
  if (source.pass_through) return false;
  if (source.last_attempt == 0) return true;
  return now - source.last_attempt >= static_cast<std::int64_t>(source.every_minutes) * 60;
}

SourceCheck CheckCalendarSource(const CalendarSource& source, const WebLimits& limits) {
  // Works on a copy with kind and collection cleared, so that Discover really asks the server. No
  // sync lock is taken and no result is stored.
  CalendarSource probe = source;
  probe.kind = SourceKind::kUnknown;
  probe.collection.clear();
  Syncer syncer(probe, limits, nullptr, {});
  SourceCheck found = syncer.Discover();
  if (found.kind == SourceKind::kIcs) {
    bool not_modified = false;
    SyncChanges changes = syncer.SyncIcs(true, "", not_modified);
    found.resources = changes.changed.empty() ? 0 : changes.changed.front().calendar.events.size();
  } else {
    WebRequest request;
    request.method = "PROPFIND";
    request.url = found.collection;
    request.headers = {"Depth: 1", "Content-Type: application/xml; charset=utf-8"};
    request.body = PropfindBody({"D:getetag"});
    WebResponse r = syncer.client().Send(request);
    if (r.status != 207) RefusedBy(found.collection, r.status);
    Multistatus ms = ParseMultistatus(r.body);
    // The listing names the collection too: 11 responses mean 10 resources. The empty case is kept
    // apart because the size is unsigned and 0 - 1 would wrap around.
    found.resources = ms.responses.empty() ? 0 : ms.responses.size() - 1;
  }
  return found;
}

// Failures before the outer try block, such as a missing source or an absent password, are thrown
// to the caller; those inside it end in the outcome and, unless cancelled, are recorded with the
// source. ran stays false only when the lock is taken and the caller does not want to wait.
SyncOutcome SyncCalendarSource(std::string_view alias, const SyncOptions& options) {
  std::int64_t mailbox = CalendarSources::MailboxId(alias);
  SourceLock lock(mailbox);
  if (!lock.TryLock()) {
    if (!options.wait_if_busy) return SyncOutcome{};
    if (options.on_wait) options.on_wait();
    lock.Lock();
  }
  // Read under the lock: what a sync that just ended stored is what this one starts from. The
  // mailbox is resolved once, here: the store calls that follow name the source by its handle.
  auto source = CalendarSources::Find(mailbox, true);
  if (!source)
    throw StoreError("the mailbox \"" + std::string(alias) + "\" has no calendar source");

  SyncOutcome outcome;
  outcome.ran = true;
  outcome.failures_before = source->failures;
  outcome.url = source->url;
  // Every copy of a password this sync holds is wiped however it ends.
  struct Wiped {
    // A reference, so the wipe covers what source->password holds at the end, including a password
    // put in for a pass-through source below.
    std::string& text;
    ~Wiped() { sodium_memzero(text.data(), text.size()); }
  } wiped{source->password};
  if (source->pass_through) {
    if (options.user.empty() || options.password.empty())
      throw StoreError("the calendar source of \"" + source->alias +
                       "\" is read with its user's own password, which Orva keeps nowhere: "
                       "the user's next page syncs it");
    source->user = options.user;
    source->password = options.password;
  }
  const exchange::SourceHandle handle = source->handle();
  try {
    // The Syncer keeps a reference to *source but reads the password only while it is built, so
    // the wipe that follows takes nothing from it.
    Syncer syncer(*source, options.limits, options.cancel, options.progress, options.transport);
    // The source's copy of the password goes as soon as the client holds its own.
    sodium_memzero(source->password.data(), source->password.size());
    SourceCheck found = syncer.Discover();
    // Recorded before the sync itself, so that a failure further on does not cost the discovery
    // again at the next attempt.
    if (source->kind == SourceKind::kUnknown)
      CalendarSources::RecordDiscovery(handle, found.kind, found.collection);
    // Until one sync has succeeded there is nothing to compare with, so everything is fetched.
    const bool reset = source->last_success == 0;
    SyncChanges changes;
    if (found.kind == SourceKind::kIcs) {
      auto stored = CalendarSources::ItemEtags(handle);  // the one file's
      changes = syncer.SyncIcs(reset, stored.count("") ? stored[""] : "", outcome.not_modified);
    } else {
      changes = syncer.SyncCalDav(found.collection, reset,
                                  [&] { return CalendarSources::ItemEtags(handle); });
      outcome.not_modified = !reset && changes.changed.empty() && changes.removed.empty();
    }
    Progressed(options.progress, "Storing");
    outcome.counts =
        CalendarSources::Apply(handle, changes, Now(), [&] { syncer.client().Checkpoint(); });
    outcome.ok = true;
  } catch (const std::exception& e) {
    outcome.error = e.what();
    // The exception's type is what tells these cases apart; the scheduler turns a host silent on
    // timed_out.
    outcome.refused = dynamic_cast<const SourceRefused*>(&e) != nullptr;
    outcome.timed_out = dynamic_cast<const SourceTimedOut*>(&e) != nullptr;
    // Whatever was thrown once the flag is set counts as the cancel and is not recorded, so
    // stopping the service adds no failure to a source.
    if (options.cancel && options.cancel->load()) {
      outcome.cancelled = true;
      return outcome;
    }
    try {
      CalendarSources::RecordFailure(handle, outcome.error, Now());
    } catch (const StoreError&) {
      // The source was removed or set anew meanwhile: this failure belongs to no source.
    }
  }
  return outcome;
}

}  // namespace orva::sources
