/*
 * Takes nested arrays and objects apart through a pending list: the destructor queues its child
 * containers, then each queued one hands over its own before it dies.
 */
#include "pkg/json/value.h"

#include <vector>

namespace fv::json {

void Value::release(std::vector<Value>& pending) {
  auto take = [&pending](auto& items, auto&& valueOf) {
    // Null after a move; a container shared with another Value must keep its elements.
    if (!items || items.use_count() != 1) return;
    for (auto& e : *items) {
      Value& v = valueOf(e);
      if (v.IsArray() || v.IsObject()) pending.push_back(std::move(v));
    }
  };
  if (auto* a = std::get_if<6>(&v_)) take(*a, [](Value& v) -> Value& { return v; });
  if (auto* o = std::get_if<7>(&v_)) take(*o, [](auto& kv) -> Value& { return kv.second; });
}

Value::~Value() {
  if (!IsArray() && !IsObject()) return;
  std::vector<Value> pending;
  release(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.release(pending);
  }
}

}  // namespace fv::json
