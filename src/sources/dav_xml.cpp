/*
 * Turns a WebDAV multistatus answer into plain records, and builds the XML request bodies that ask
 * for such answers. ParseMultistatus streams the document and expands one response element at a
 * time into a small tree; ReadResponse and ReadProps copy that tree into a DavResponse made of
 * strings and flags. An answer that cannot be read ends in a SourceError, and nothing read up to
 * then is returned. The body builders share no state with the parser: they concatenate fixed
 * markup with escaped tokens and hrefs.
 */
#include "sources/dav_xml.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "sources/web_client.h"

namespace orva::sources {
namespace {

constexpr std::string_view kDav = "DAV:";
constexpr std::string_view kCalDav = "urn:ietf:params:xml:ns:caldav";

// Matches by namespace URI, not by prefix, since a server picks its own prefixes: d:href and
// D:href are the same element when both are bound to DAV:. An element without a namespace matches
// nothing.
bool Is(const xmlNode* n, std::string_view ns, std::string_view name) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         ns == reinterpret_cast<const char*>(n->ns->href) &&
         name == reinterpret_cast<const char*>(n->name);
}

// Looks at direct children only. A null parent gives null, so lookups can be nested without a
// check at each level.
const xmlNode* Child(const xmlNode* parent, std::string_view ns, std::string_view name) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (Is(c, ns, name)) return c;
  return nullptr;
}

std::string Text(const xmlNode* n) {
  if (!n) return {};
  // The content joins the text of all descendants. libxml2 allocates the string, so it is copied
  // and then released with xmlFree.
  xmlChar* content = xmlNodeGetContent(n);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

std::string Trimmed(std::string text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t begin = 0;
  while (begin < text.size() && space(text[begin])) ++begin;
  return text.substr(begin);
}

// The code of an HTTP status line ("HTTP/1.1 404 Not Found"), 0 when there is none.
int StatusCode(const xmlNode* status) {
  // Trimming comes first because the code is taken after the first space: indentation before
  // "HTTP/1.1" would otherwise be found instead. For "HTTP/1.1 404 Not Found" the space is at 8,
  // and atoi reads 404 from 9 and stops at the next space. Text that is no number gives 0.
  std::string line = Trimmed(Text(status));
  std::size_t space = line.find(' ');
  if (space == std::string::npos) return 0;
  return std::atoi(line.c_str() + space + 1);
}

// Fills in the properties present and leaves the other fields alone, so several propstat blocks of
// one response add up in the same record.
void ReadProps(const xmlNode* prop, DavResponse& r) {
  for (const xmlNode* p = prop->children; p; p = p->next) {
    if (Is(p, kDav, "getetag")) {
      r.etag = Trimmed(Text(p));
    } else if (Is(p, kCalDav, "calendar-data")) {
      // Kept untrimmed, unlike the other values: this is the calendar text itself.
      r.calendar_data = Text(p);
    } else if (Is(p, kDav, "resourcetype")) {
      r.collection = Child(p, kDav, "collection") != nullptr;
      r.calendar = Child(p, kCalDav, "calendar") != nullptr;
    } else if (Is(p, kCalDav, "supported-calendar-component-set")) {
      // Once the server lists its components, the list decides: VEVENT must be named in it.
      // Without this property the field keeps its default.
      r.holds_events = false;
      for (const xmlNode* comp = p->children; comp; comp = comp->next) {
        if (!Is(comp, kCalDav, "comp")) continue;
        xmlChar* name = xmlGetProp(comp, reinterpret_cast<const xmlChar*>("name"));
        if (name && std::string_view(reinterpret_cast<const char*>(name)) == "VEVENT")
          r.holds_events = true;
        xmlFree(name);
      }
    } else if (Is(p, kDav, "displayname")) {
      r.display_name = Trimmed(Text(p));
    } else if (Is(p, kDav, "current-user-principal")) {
      // A principal without an href child yields an empty string, as Child, Text and Trimmed all
      // pass emptiness on.
      r.principal = Trimmed(Text(Child(p, kDav, "href")));
    } else if (Is(p, kCalDav, "calendar-home-set")) {
      r.calendar_home = Trimmed(Text(Child(p, kDav, "href")));
    } else if (Is(p, kDav, "sync-token")) {
      r.sync_token = Trimmed(Text(p));
    } else if (Is(p, kDav, "supported-report-set")) {
      for (const xmlNode* s = p->children; s; s = s->next) {
        const xmlNode* report = Child(Child(s, kDav, "report"), kDav, "sync-collection");
        if (Is(s, kDav, "supported-report") && report) r.sync_collection = true;
      }
    }
  }
}

void IgnoreXmlReport(void*, const char*, ...) {}

struct ReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

// The same test as Is, made on the reader's current position, so that an element can be recognised
// before it is expanded into a tree.
bool IsReaderAt(xmlTextReader* r, std::string_view ns, std::string_view name) {
  const xmlChar* uri = xmlTextReaderConstNamespaceUri(r);
  const xmlChar* local = xmlTextReaderConstLocalName(r);
  return uri && local && ns == reinterpret_cast<const char*>(uri) &&
         name == reinterpret_cast<const char*>(local);
}

DavResponse ReadResponse(const xmlNode* n) {
  DavResponse r;
  const xmlNode* href = Child(n, kDav, "href");
  if (!href) throw SourceError("the server's multistatus has a response without href");
  r.href = Trimmed(Text(href));
  if (const xmlNode* status = Child(n, kDav, "status")) r.status = StatusCode(status);
  for (const xmlNode* ps = n->children; ps; ps = ps->next) {
    if (!Is(ps, kDav, "propstat")) continue;
    int code = StatusCode(Child(ps, kDav, "status"));
    const xmlNode* prop = Child(ps, kDav, "prop");
    // A server reports properties it lacks in a propstat of their own, often 404 with empty
    // elements. Reading those would overwrite good values with empty ones. A missing status counts
    // as 0 and is skipped too.
    if (code >= 200 && code < 300 && prop) {
      r.has_props = true;
      ReadProps(prop, r);
    }
  }
  return r;
}

[[noreturn]] void ThrowMalformed() {
  const xmlError* error = xmlGetLastError();
  // The message belongs to libxml2, so it is copied before the reset below clears it.
  std::string reason = error && error->message ? Trimmed(error->message) : "not XML";
  if (error) reason += " (line " + std::to_string(error->line) + ")";
  xmlResetLastError();
  throw SourceError("the server's answer is malformed XML: " + reason);
}

}  // namespace

Multistatus ParseMultistatus(std::string_view xml, std::size_t max_responses) {
  // libxml2 sets up its global state once, before any thread parses; its reports of a bad
  // document would go to stderr: the SourceError below says what was wrong instead.
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, IgnoreXmlReport);
  });
  // The reader takes the length as an int; a larger size would not survive the cast.
  if (xml.size() > static_cast<std::size_t>(INT32_MAX))
    throw SourceError("the server's multistatus answer is too large");
  // Clears an error left by an earlier document, which ThrowMalformed could otherwise report for
  // this one.
  xmlResetLastError();
  // No entity substitution, no DTD, no network: a document can name nothing outside itself. The
  // document is read one response at a time, so what it costs is what it holds, not its nodes.
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), "multistatus.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!reader) throw SourceError("cannot read the server's answer (libxml2)");
  xmlTextReader* r = reader.get();

  Multistatus out;
  bool root = false;
  int step = xmlTextReaderRead(r);
  while (step == 1) {
    int type = xmlTextReaderNodeType(r);
    // No WebDAV answer needs one, and its entities are what makes a small answer huge.
    if (type == XML_READER_TYPE_DOCUMENT_TYPE)
      throw SourceError("the server's answer declares a DOCTYPE, which no WebDAV answer needs");
    // The root is at depth 0 and its children at 1. The depth tests below keep a response or
    // sync-token nested deeper from being taken for a top-level one.
    const int depth = xmlTextReaderDepth(r);
    if (type == XML_READER_TYPE_ELEMENT && depth == 0) {
      if (!IsReaderAt(r, kDav, "multistatus"))
        throw SourceError("the server's answer is not a WebDAV multistatus");
      root = true;
    }
    const bool response =
        type == XML_READER_TYPE_ELEMENT && depth == 1 && IsReaderAt(r, kDav, "response");
    const bool token =
        type == XML_READER_TYPE_ELEMENT && depth == 1 && IsReaderAt(r, kDav, "sync-token");
    if (!response && !token) {
      // Read goes into the element, which is how the loop gets from the root to its children.
      step = xmlTextReaderRead(r);
      continue;
    }
    // The expanded node belongs to the reader and lasts until it moves on, so everything needed is
    // copied out before xmlTextReaderNext.
    const xmlNode* node = xmlTextReaderExpand(r);
    if (!node) ThrowMalformed();
    if (response) {
      // Checked before the element is converted: with a limit of 2, two responses pass and the
      // third throws.
      if (out.responses.size() == max_responses)
        throw SourceError(
            fmt::format("the server's answer holds more than {} responses", max_responses));
      DavResponse item = ReadResponse(node);
      // In a sync-collection answer, 507 on a response means the server cut the list short. It is
      // still kept among the responses.
      if (item.status == 507) out.truncated = true;
      out.responses.push_back(std::move(item));
    } else {
      out.sync_token = Trimmed(Text(node));
    }
    // On to the element's next sibling: the reader frees what lies behind.
    step = xmlTextReaderNext(r);
  }
  // 0 is the regular end of the document, a negative step a parse error. A document cut off midway
  // therefore fails as a whole, even after complete responses.
  if (step < 0) ThrowMalformed();
  if (!root) throw SourceError("the server's answer is not a WebDAV multistatus");
  return out;
}

// Each input character is escaped once, so "a&b<c" becomes "a&amp;b&lt;c". Text that is already
// escaped gets escaped again: pass raw values.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {
constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
// Starts with a space and leaves the tag open: each builder adds the closing bracket itself. The
// prefixes D and C used in the bodies are bound here.
constexpr std::string_view kNamespaces =
    " xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"";
}  // namespace

// Names go in unescaped and must carry a prefix bound above: "D:getetag" becomes <D:getetag/>.
std::string PropfindBody(const std::vector<std::string>& props) {
  std::string out(kProlog);
  out += "<D:propfind";
  out += kNamespaces;
  out += "><D:prop>";
  for (const auto& p : props) out += "<" + p + "/>";
  out += "</D:prop></D:propfind>\n";
  return out;
}

// An empty token leaves the sync-token element empty, which asks for an initial sync of the whole
// collection. Level 1 covers the collection's immediate members.
std::string SyncCollectionBody(const std::string& token, bool with_data) {
  std::string out(kProlog);
  out += "<D:sync-collection";
  out += kNamespaces;
  out += "><D:sync-token>" + XmlEscape(token) + "</D:sync-token><D:sync-level>1</D:sync-level>";
  out += with_data ? "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
                   : "<D:prop><D:getetag/></D:prop>";
  out += "</D:sync-collection>\n";
  return out;
}

std::string MultigetBody(const std::vector<std::string>& hrefs) {
  std::string out(kProlog);
  out += "<C:calendar-multiget";
  out += kNamespaces;
  out += "><D:prop><D:getetag/><C:calendar-data/></D:prop>";
  // An href may hold an ampersand, which would break the XML if unescaped.
  for (const auto& h : hrefs) out += "<D:href>" + XmlEscape(h) + "</D:href>";
  out += "</C:calendar-multiget>\n";
  return out;
}

// The filter names just VCALENDAR, with no component or time range, so it matches calendar objects
// of any kind and date.
std::string CalendarQueryBody(bool with_data) {
  std::string out(kProlog);
  out += "<C:calendar-query";
  out += kNamespaces;
  out += with_data ? "><D:prop><D:getetag/><C:calendar-data/></D:prop>"
                   : "><D:prop><D:getetag/></D:prop>";
  out += "<C:filter><C:comp-filter name=\"VCALENDAR\"/></C:filter></C:calendar-query>\n";
  return out;
}

}  // namespace orva::sources
