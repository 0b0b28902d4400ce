/*
 * Checks how a window of occurrences is packed into an OccurrenceWindow and how WindowCache keeps
 * such windows within a budget of bytes. Weekly makes the occurrences of one series, WindowOf
 * packs a number of them, and KeyOf gives the key under which the cache tests keep and look up the
 * result. Nothing here opens a store or reads the time zone, so the tests need no fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exchange/information_store.h"
#include "exchange/store_internal.h"

namespace orva::exchange {
namespace {

using store_internal::WindowCache;

// Times count in days, so an occurrence lasts 0.5, twelve hours, and the next starts 7 later. The
// texts are the same for the whole series; the id alone tells the weeks apart.
Occurrence Weekly(int week, const std::string& subject) {
  return {45000.0 + 7 * week,           45000.0 + 7 * week + 0.5, false, subject, "Room 4", "",
          "w@x/" + std::to_string(week)};
}

// Compares times exactly, as packing must not round them. A field added to Occurrence has to be
// added here, or its loss would go unnoticed.
bool Same(const Occurrence& a, const Occurrence& b) {
  return a.start == b.start && a.end == b.end && a.all_day == b.all_day && a.subject == b.subject &&
         a.location == b.location && a.text == b.text && a.id == b.id;
}

TEST(OccurrenceWindowTest, GivesBackEveryOccurrenceAndHoldsASeriesTextsOnce) {
  std::vector<Occurrence> series;
  for (int week = 0; week < 52; ++week) series.push_back(Weekly(week, std::string(200, 's')));
  // An occurrence unlike the series, with empty subject and location and a text of several lines;
  // it gets index 52, after the weeks 0 to 51.
  series.push_back({45400.0, 45401.0, true, "", "", "long text\r\nwith lines", "d@x/20260101"});
  OccurrenceWindow window(series);
  ASSERT_EQ(window.size(), series.size());
  std::vector<Occurrence> back = window.All();
  for (std::size_t i = 0; i < series.size(); ++i) EXPECT_TRUE(Same(back[i], series[i])) << i;
  EXPECT_EQ(window.subject(3), std::string(200, 's'));
  EXPECT_EQ(window.id(52), "d@x/20260101");
  EXPECT_TRUE(window.all_day(52));
  // The 200-character subject is held once, not 52 times.
  EXPECT_LT(window.bytes(), 52 * 200u);
  EXPECT_TRUE(OccurrenceWindow({}).empty());
}

std::shared_ptr<const OccurrenceWindow> WindowOf(int occurrences) {
  std::vector<Occurrence> all;
  for (int i = 0; i < occurrences; ++i) all.push_back(Weekly(i, "s"));
  return std::make_shared<const OccurrenceWindow>(all);
}

WindowCache::Key KeyOf(std::int64_t mailbox) { return {mailbox, 45000, 45365, "UTC", 1, 1}; }

TEST(WindowCacheTest, AWindowIsFoundOnlyForTheKeyItWasMadeFor) {
  WindowCache cache(1 << 20);
  auto window = WindowOf(3);
  cache.Keep(KeyOf(7), window);
  // Compares pointers: the cache hands back the very window it was given, not a copy.
  EXPECT_EQ(cache.Find(KeyOf(7)), window);
  struct Case {
    const char* what;
    void (*change)(WindowCache::Key&);
  };
  const Case cases[] = {
      {"another mailbox", [](WindowCache::Key& k) { k.mailbox = 8; }},
      {"another first day", [](WindowCache::Key& k) { k.from += 1; }},
      {"another last day", [](WindowCache::Key& k) { k.to += 1; }},
      {"another time zone", [](WindowCache::Key& k) { k.tz = "Europe/Berlin"; }},
      {"a changed calendar", [](WindowCache::Key& k) { k.changes += 1; }},
      {"another machine folder", [](WindowCache::Key& k) { k.generation += 1; }},
  };
  for (const Case& c : cases) {
    // Starts from the good key again in each round, so one changed field alone must be enough to
    // miss.
    WindowCache::Key key = KeyOf(7);
    c.change(key);
    EXPECT_EQ(cache.Find(key), nullptr) << c.what;
  }
  // The window made after a change replaces the mailbox's old one.
  WindowCache::Key changed = KeyOf(7);
  changed.changes = 2;
  cache.Keep(changed, WindowOf(4));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Find(KeyOf(7)), nullptr);
  EXPECT_EQ(cache.Find(changed)->size(), 4u);
}

TEST(WindowCacheTest, KeepsWithinItsBudgetDroppingTheLeastRecentlyUsed) {
  auto window = WindowOf(100);
  std::size_t one = window->bytes();
  // Three and a half windows: the half pays for the three entries' own cost, yet a fourth window
  // cannot fit. The same window is kept under each key and counted anew each time.
  WindowCache cache(one * 3 + one / 2);  // room for three, with what each entry costs besides
  for (std::int64_t mailbox = 1; mailbox <= 3; ++mailbox) cache.Keep(KeyOf(mailbox), window);
  ASSERT_EQ(cache.size(), 3u);
  ASSERT_TRUE(cache.Find(KeyOf(1)));  // 1 is now the most recently used, 2 the least
  cache.Keep(KeyOf(4), window);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Find(KeyOf(2)));
  for (std::int64_t mailbox : {1, 3, 4}) EXPECT_TRUE(cache.Find(KeyOf(mailbox))) << mailbox;
  EXPECT_LE(cache.bytes(), one * 3 + one / 2);

  // A window larger than the whole budget is not kept, and costs the others nothing.
  cache.Keep(KeyOf(5), WindowOf(1000));
  EXPECT_FALSE(cache.Find(KeyOf(5)));
  EXPECT_EQ(cache.size(), 3u);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace orva::exchange
