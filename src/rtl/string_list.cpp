/*
 * Keeps text and object pointer pairs in one vector and compares texts by their folded bytes.
 * Adding and looking up branch on the sorted flag: a sorted list goes through Find, whose binary
 * search relies on the order that SetSorted establishes and AddObject preserves, while an unsorted
 * one appends and scans. Object pointers are stored and handed back, and removing an entry does
 * not free its object.
 */
#include "rtl/string_list.h"

#include <fmt/format.h>

#include <algorithm>

namespace orva::rtl {
namespace {

// Texts are ISO-8859-1: ASCII and the Latin-1 capitals (but the multiplication sign) fold to
// their small letters.
unsigned char Folded(char c) {
  // Plain char may be signed, which would make 0xC4 negative and fail the range tests; unsigned,
  // it folds to 0xE4.
  auto u = static_cast<unsigned char>(c);
  if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) return u + 0x20;
  return u;
}

// When the common part is equal the shorter text comes first: "ab" against "ABC" gives -1, since 2
// < 3.
int CompareText(const std::string& a, const std::string& b) {
  std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    unsigned char x = Folded(a[i]);
    unsigned char y = Folded(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw EStringListError(fmt::format("List index out of bounds ({})", index));
  }
}

const std::string& TStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].text;
}

void* TStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].object;
}

void TStringList::SetObject(int index, void* object) {
  CheckIndex(index);
  items_[static_cast<std::size_t>(index)].object = object;
}

void TStringList::SetSorted(bool sorted) {
  if (sorted && !sorted_) {
    // Duplicates already in the list stay, whatever Duplicates says; equal ones keep their order.
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return CompareText(a.text, b.text) < 0; });
  }
  sorted_ = sorted;
}

int TStringList::Add(const std::string& s) { return AddObject(s, nullptr); }

int TStringList::AddObject(const std::string& s, void* object) {
  // The append position for an unsorted list; in a sorted one Find overwrites it with the
  // insertion point, even when it returns false.
  int index = Count();
  if (sorted_ && Find(s, index)) {
    switch (duplicates_) {
      case TDuplicates::dupIgnore:
        return index;
      case TDuplicates::dupError:
        throw EStringListError("String list does not allow duplicates");
      case TDuplicates::dupAccept:
        break;
    }
  }
  items_.insert(items_.begin() + index, Item{s, object});
  return index;
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

int TStringList::IndexOf(const std::string& s) const {
  if (sorted_) {
    int index;
    return Find(s, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (CompareText(items_[static_cast<std::size_t>(i)].text, s) == 0) return i;
  }
  return -1;
}

bool TStringList::Find(const std::string& s, int& index) const {
  // The first of equal strings, so that an accepted duplicate goes in before its equals.
  auto it = std::lower_bound(
      items_.begin(), items_.end(), s,
      [](const Item& item, const std::string& key) { return CompareText(item.text, key) < 0; });
  index = static_cast<int>(it - items_.begin());
  // lower_bound gives only the first entry not less than s, so equality is still tested: in "a",
  // "C", looking for "b" sets index 1 and returns false.
  return it != items_.end() && CompareText(it->text, s) == 0;
}

}  // namespace orva::rtl
