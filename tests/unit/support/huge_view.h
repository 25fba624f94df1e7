#pragma once

// HugeView: a text of n zero bytes, real readable memory that costs nothing until it is
// read, for tests of lengths that C interfaces take as int (past 2^31 or 2^32 bytes).

#include <sys/mman.h>

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace fv::testing {

class HugeView {
 public:
  explicit HugeView(size_t n) : n_(n) {
    p_ = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p_ == MAP_FAILED) throw std::runtime_error("cannot map a huge view");
  }
  ~HugeView() { ::munmap(p_, n_); }
  HugeView(const HugeView&) = delete;
  HugeView& operator=(const HugeView&) = delete;

  // data lets a test write the first bytes (only the pages written are ever backed).
  char* data() { return static_cast<char*>(p_); }
  std::string_view view() const { return {static_cast<const char*>(p_), n_}; }

 private:
  void* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace fv::testing
