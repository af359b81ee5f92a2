// A fixed-size buffer for passwords and keys that is zeroed on every way out.
#pragma once
#include <array>
#include <cstddef>

namespace tarnwick {

// Zeroes memory in a way the compiler cannot drop as a dead store.
inline void secure_zero(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

template <typename T, size_t N>
class SecretBuffer {
 public:
  SecretBuffer() { data_.fill(T{}); }
  ~SecretBuffer() { wipe(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  static constexpr size_t size() { return N; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  void wipe() { secure_zero(data_.data(), sizeof(T) * N); }

 private:
  std::array<T, N> data_;
};

}  // namespace tarnwick
