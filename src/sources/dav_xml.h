// The WebDAV and CalDAV answers a calendar source reads (RFC 4918 multistatus, RFC 4791, RFC 6578)
// and the request bodies it sends. Parsing is namespace-aware and never loads anything a document
// names (no DTD, no external entity, no network).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orva::sources {

// One <response> of a multistatus, with the properties of its 200 propstat.
struct DavResponse {
  std::string href;
  int status = 0;             // the response's own status line (e.g. 404 for a deletion), else 0
  bool has_props = false;     // a propstat with status 200 was there
  std::string etag;           // DAV:getetag
  std::string calendar_data;  // CALDAV:calendar-data
  bool collection = false;    // DAV:resourcetype holds DAV:collection
  bool calendar = false;      // DAV:resourcetype holds CALDAV:calendar
  bool holds_events = true;   // CALDAV:supported-calendar-component-set names VEVENT, or is absent
  std::string display_name;   // DAV:displayname
  std::string principal;      // DAV:current-user-principal/DAV:href
  std::string calendar_home;  // CALDAV:calendar-home-set/DAV:href
  bool sync_collection = false;  // DAV:supported-report-set names DAV:sync-collection
  std::string sync_token;        // DAV:sync-token as a property of a collection
};

struct Multistatus {
  std::vector<DavResponse> responses;
  std::string sync_token;  // DAV:sync-token of a sync-collection answer
  bool truncated = false;  // a 507 response: the server sent only part of the changes
};

// Throws SourceError naming what is wrong with the document: also one that declares a DOCTYPE,
// or names more than max_responses resources.
Multistatus ParseMultistatus(std::string_view xml, std::size_t max_responses = 100'001);

// Text made safe for an XML element's content.
std::string XmlEscape(std::string_view text);

// Request bodies.
std::string PropfindBody(
    const std::vector<std::string>& props);  // e.g. "D:getetag", "C:calendar-home-set"
std::string SyncCollectionBody(const std::string& token, bool with_data);
std::string MultigetBody(const std::vector<std::string>& hrefs);
// A calendar-query for every resource of the collection: etags, and their data when with_data.
std::string CalendarQueryBody(bool with_data);

}  // namespace orva::sources
