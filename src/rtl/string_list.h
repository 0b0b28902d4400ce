// The class library's string list: strings with an object pointer each, optionally kept sorted
// (compared without regard to letter case) and refusing duplicates.
#pragma once

#include <string>
#include <vector>

#include "rtl/exceptions.h"

namespace orva::rtl {

class EStringListError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EStringListError"; }
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const;
  void* Objects(int index) const;
  void SetObject(int index, void* object);
  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }

  // Returns the index of the new entry; in a sorted list a duplicate raises EStringListError
  // "String list does not allow duplicates" under dupError, and is not added under dupIgnore.
  int Add(const std::string& s);
  int AddObject(const std::string& s, void* object);
  void Delete(int index);
  void Clear() { items_.clear(); }
  // Index of s, or -1; a binary search in a sorted list.
  int IndexOf(const std::string& s) const;
  // Binary search of a sorted list: true when found; index is where s is or would be.
  bool Find(const std::string& s, int& index) const;

 private:
  struct Item {
    std::string text;
    void* object;
  };
  void CheckIndex(int index) const;
  std::vector<Item> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
};

}  // namespace orva::rtl
