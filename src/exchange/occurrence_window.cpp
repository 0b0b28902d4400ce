// The windows of occurrences a process keeps, and how it keeps them within a budget of memory.
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "exchange/information_store.h"
#include "exchange/store_internal.h"

namespace orva::exchange {

// Packs occurrences into one text buffer plus fixed-size items that refer to it by offset and
// length, and rebuilds full Occurrence values on request. The cache holds at most one such
// read-only window per mailbox in a map, beside a list of mailboxes from least to most recently
// used. Find moves a hit to the back of that list; Keep drops entries from its front until the new
// window fits. The map, the list and the byte total must change together.
OccurrenceWindow::OccurrenceWindow(const std::vector<Occurrence>& occurrences,
                                   std::vector<LeftOutEvent> left_out)
    : left_out_(std::move(left_out)) {
  items_.reserve(occurrences.size());
  // Each distinct text once: the views point into occurrences, which outlive the loop.
  std::unordered_map<std::string_view, Text> stored;
  auto store = [&](const std::string& value) {
    if (value.empty()) return Text{};
    auto [it, added] = stored.try_emplace(value);
    if (added) {
      // Checked before appending, so the 32-bit casts below cannot truncate.
      if (texts_.size() + value.size() > std::numeric_limits<std::uint32_t>::max())
        throw StoreError("the window's texts exceed 4 GiB");
      // "Gym", "Gym", "Pool" become "GymPool" with {0, 3}, {0, 3} and {3, 4}.
      it->second = {static_cast<std::uint32_t>(texts_.size()),
                    static_cast<std::uint32_t>(value.size())};
      texts_ += value;
    }
    return it->second;
  };
  for (const Occurrence& o : occurrences) {
    items_.push_back({o.start, o.end, store(o.subject), store(o.location), store(o.text),
                      store(o.id), o.all_day});
  }
  texts_.shrink_to_fit();
}

Occurrence OccurrenceWindow::at(std::size_t index) const {
  const Item& item = items_.at(index);
  return {item.start,
          item.end,
          item.all_day,
          std::string(View(item.subject)),
          std::string(View(item.location)),
          std::string(View(item.text)),
          std::string(View(item.id))};
}

std::vector<Occurrence> OccurrenceWindow::All() const {
  std::vector<Occurrence> all;
  all.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) all.push_back(at(i));
  return all;
}

std::size_t OccurrenceWindow::bytes() const {
  std::size_t bytes = sizeof(*this) + items_.capacity() * sizeof(Item) + texts_.capacity() +
                      left_out_.capacity() * sizeof(LeftOutEvent);
  for (const LeftOutEvent& e : left_out_) bytes += e.uid.capacity() + e.reason.capacity();
  return bytes;
}

namespace store_internal {

std::shared_ptr<const OccurrenceWindow> WindowCache::Find(const Key& key) {
  auto it = windows_.find(key.mailbox);
  // A window kept under another key for this mailbox is a miss; it stays until Keep replaces it.
  if (it == windows_.end() || !(it->second.key == key)) return nullptr;
  // splice relinks the node without copying it, so the iterator stored in the entry stays valid.
  used_.splice(used_.end(), used_, it->second.used);
  return it->second.window;
}

void WindowCache::Keep(const Key& key, std::shared_ptr<const OccurrenceWindow> window) {
  if (auto it = windows_.find(key.mailbox); it != windows_.end()) Drop(it);
  // What the entry costs besides the window: the map's node, the list's node and the zone name.
  std::size_t bytes = window->bytes() + sizeof(Entry) + 4 * sizeof(void*) + key.tz.capacity();
  // This also ends the loop below: once every entry is dropped, bytes_ is 0 and the window fits.
  if (bytes > budget_) return;
  while (bytes_ + bytes > budget_) Drop(windows_.find(used_.front()));
  used_.push_back(key.mailbox);
  windows_.emplace(key.mailbox, Entry{key, std::move(window), bytes, std::prev(used_.end())});
  bytes_ += bytes;
}

void WindowCache::Clear() {
  windows_.clear();
  used_.clear();
  bytes_ = 0;
}

void WindowCache::Drop(std::unordered_map<std::int64_t, Entry>::iterator it) {
  bytes_ -= it->second.bytes;
  // The list node goes first, because its iterator lives in the map entry erased next.
  used_.erase(it->second.used);
  windows_.erase(it);
}

}  // namespace store_internal
}  // namespace orva::exchange
