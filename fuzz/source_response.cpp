// The calendar sources' answers from a server: a WebDAV multistatus (PROPFIND, sync-collection,
// calendar-multiget) with its hrefs, etags, sync token and calendar data. Every href is resolved
// against the collection's URL as a sync does (and must stay inside it), and the calendar data of
// each response goes through the import's scan. A malformed answer must be refused with SourceError
// or ImportError, never crash, and never make the reader load anything it names.
#include <libical/ical.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/ical_scan.h"
#include "exchange/information_store.h"
#include "sources/dav_xml.h"
#include "sources/web_client.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr const char* kCollection = "http://127.0.0.1:5232/anna/work/";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orva::exchange;
  using namespace orva::sources;
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  icalerror_set_errors_are_fatal(0);
  try {
    Multistatus ms = ParseMultistatus(text);
    const CollectionScope scope(kCollection);
    for (const auto& response : ms.responses) {
      // The rules a sync applies to what a server names: a resource inside the collection, a
      // principal or home on the source's origin.
      if (scope.Of(response.href) == CollectionScope::Place::kInside &&
          OriginOf(WebClient::Resolve(kCollection, response.href)) != OriginOf(kCollection))
        __builtin_trap();
      if (!response.principal.empty())
        (void)OriginOf(WebClient::Resolve("http://127.0.0.1:5232/", response.principal));
      if (!response.calendar_home.empty())
        (void)OriginOf(WebClient::Resolve("https://127.0.0.1/", response.calendar_home));
      if (response.calendar_data.empty()) continue;
      try {
        ScanCalendar(response.calendar_data, response.href,
                     [](const std::string& tzid) { return IsBuiltinTimeZone(tzid); });
      } catch (const StoreError&) {
      }
    }
    // The requests a sync builds from what the server sent.
    std::vector<std::string> hrefs;
    for (const auto& response : ms.responses) hrefs.push_back(response.href);
    (void)MultigetBody(hrefs);
    (void)SyncCollectionBody(ms.sync_token, true);
  } catch (const StoreError&) {
  }
  return 0;
}
