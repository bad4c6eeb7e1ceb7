#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

namespace kesta::analysis::dsp {

// A buffer aligned for FFTW's SIMD code paths; what RealFft reads and writes.
template <typename T>
class AlignedBuffer {
  public:
    explicit AlignedBuffer(std::size_t n);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<T> span() { return {data_, size_}; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

  private:
    T* data_;
    std::size_t size_;
};

extern template class AlignedBuffer<double>;
extern template class AlignedBuffer<std::complex<double>>;

// Forward real-to-complex DFT of one length: X[k] = sum x[n] e^{-2 pi i k n / N},
// k = 0 .. N/2. Plans are made once per length (under one lock) and shared;
// transforms with the same plan may run on several threads at once.
class RealFft {
  public:
    explicit RealFft(std::size_t n);
    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    // `in` holds size() values, `out` bins(); both from AlignedBuffer.
    void forward(AlignedBuffer<double>& in, AlignedBuffer<std::complex<double>>& out) const;

  private:
    std::size_t n_;
    std::shared_ptr<void> plan_;
};

// FFTW's planner is not thread-safe: every plan of the process, ours or
// another module's, is made and destroyed under this lock.
std::mutex& fftw_planner_mutex();

}  // namespace kesta::analysis::dsp
