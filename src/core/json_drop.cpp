#include "core/json.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

// Dropping values (see the destructor at the end of json.hpp).
//
// One walk over the tree, depth first, with the open containers on a stack of their own: each
// string and container is freed where it lies, and a container's storage is freed directly once
// its members are, without their destructors running again (each member's payload is already
// gone). The frees of pool blocks are applied by slab at the end of the walk.

namespace kd::json::detail {

namespace {

using object_t = Value::object_t;
using array_t = Value::array_t;
using string_t = Value::string_t;

struct Open {
  void* container;
  bool object;
  std::size_t next;  // the next member to drop
};

// The open containers: the first few in place, deeper ones on the heap.
class OpenStack {
 public:
  bool empty() const { return size_ == 0; }
  Open& top() { return size_ <= kInPlace ? in_place_[size_ - 1] : deeper_.back(); }
  void push(Open open) {
    if (size_ < kInPlace) {
      in_place_[size_] = open;
    } else {
      deeper_.push_back(open);
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInPlace) deeper_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInPlace = 32;
  std::array<Open, kInPlace> in_place_;
  std::vector<Open> deeper_;
  std::size_t size_ = 0;
};

void free_string(string_t* string) noexcept {
  std::destroy_at(string);
  PoolAllocator<string_t>{}.deallocate(string, 1);
}

// Frees a container whose members have been dropped: its storage, then the container itself.
template <class Container>
void free_emptied(Container* container) noexcept {
  if (container->capacity() != 0) {
    PoolAllocator<typename Container::value_type>{}.deallocate(container->data(), container->capacity());
  }
  PoolAllocator<Container>{}.deallocate(container, 1);
}

void drop_tree(void* root, bool object) noexcept {
  const pool::FreeBatch batch;
  OpenStack open;
  open.push({root, object, 0});
  while (!open.empty()) {
    Open& top = open.top();
    Value* member = nullptr;
    if (top.object) {
      auto& members = *static_cast<object_t*>(top.container);
      if (top.next < members.size()) {
        auto& m = members.data()[top.next++];
        std::destroy_at(&m.first);
        member = &m.second;
      } else {
        free_emptied(&members);
      }
    } else {
      auto& elements = *static_cast<array_t*>(top.container);
      if (top.next < elements.size()) {
        member = &elements[top.next++];
      } else {
        free_emptied(&elements);
      }
    }
    if (member == nullptr) {
      open.pop();
      continue;
    }
    switch (member->type()) {
      case Value::value_t::string:
        free_string(member->get_ptr<string_t*>());
        break;
      case Value::value_t::array:
        open.push({member->get_ptr<array_t*>(), false, 0});
        break;
      case Value::value_t::object:
        open.push({member->get_ptr<object_t*>(), true, 0});
        break;
      case Value::value_t::binary:
        std::destroy_at(member);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void drop(object_t* object) noexcept { drop_tree(object, true); }
void drop(array_t* array) noexcept { drop_tree(array, false); }
void drop(string_t* string) noexcept { free_string(string); }
void drop(Value::binary_t* binary) noexcept {
  std::destroy_at(binary);
  PoolAllocator<Value::binary_t>{}.deallocate(binary, 1);
}

}  // namespace kd::json::detail
