#pragma once
// The member list of a JSON object: one vector of (key, value) pairs kept in byte order of the
// keys, looked up by binary search. An object is one allocation however many members it has, and
// keys that arrive in order (as the writer and the reader produce them) append in constant time.
//
// Unlike a node-based map, adding or erasing a member moves the others: references, pointers and
// iterators to the members of an object are invalidated by any insertion into or erasure from
// that same object (as for a std::vector). Values nested deeper do not move.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace kd::json {

// The order of keys: by their bytes, whatever string type holds them (a key of any type that
// reads as a std::string_view can be looked up).
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
};

template <class Key, class T, class IgnoredLess = std::less<>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class SortedMembers
    : public std::vector<std::pair<Key, T>,
                         typename std::allocator_traits<Allocator>::template rebind_alloc<std::pair<Key, T>>> {
 public:
  using key_type = Key;
  using mapped_type = T;
  using key_compare = KeyLess;
  using Container =
      std::vector<std::pair<Key, T>, typename std::allocator_traits<Allocator>::template rebind_alloc<std::pair<Key, T>>>;
  using value_type = typename Container::value_type;
  using size_type = typename Container::size_type;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;

  SortedMembers() noexcept = default;
  template <class It>
  SortedMembers(It first, It last) {
    insert(first, last);
  }
  SortedMembers(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

  // The first member whose key is not less than `key`.
  template <class K>
  iterator lower_bound(const K& key) {
    return std::lower_bound(this->begin(), this->end(), key,
                            [](const value_type& m, const K& k) { return key_compare{}(m.first, k); });
  }
  template <class K>
  const_iterator lower_bound(const K& key) const {
    return std::lower_bound(this->begin(), this->end(), key,
                            [](const value_type& m, const K& k) { return key_compare{}(m.first, k); });
  }

  template <class K>
  iterator find(const K& key) {
    auto it = lower_bound(key);
    return it != this->end() && !key_compare{}(key, it->first) ? it : this->end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    auto it = lower_bound(key);
    return it != this->end() && !key_compare{}(key, it->first) ? it : this->end();
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) != this->end() ? 1 : 0;
  }

  // Adds the member unless its key is present; gives the member with that key either way.
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    if (this->empty() || key_compare{}(this->back().first, key)) {
      Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                              std::forward_as_tuple(std::forward<Args>(args)...));
      return {std::prev(this->end()), true};
    }
    auto it = lower_bound(key);
    if (it != this->end() && !key_compare{}(key, it->first)) return {it, false};
    it = Container::emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    return emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }

  std::pair<iterator, bool> insert(const value_type& member) { return emplace(member.first, member.second); }
  std::pair<iterator, bool> insert(value_type&& member) {
    return emplace(std::move(member.first), std::move(member.second));
  }
  // A member of another map (a key of another string type, a value a Value is made from).
  template <class Member>
  std::pair<iterator, bool> insert(const Member& member) {
    return emplace(member.first, member.second);
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key)).first->second;
  }
  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  iterator erase(const_iterator pos) { return Container::erase(pos); }
  iterator erase(iterator pos) { return Container::erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return Container::erase(first, last); }
  iterator erase(iterator first, iterator last) { return Container::erase(first, last); }
  template <class K>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    Container::erase(it);
    return 1;
  }
};

}  // namespace kd::json
