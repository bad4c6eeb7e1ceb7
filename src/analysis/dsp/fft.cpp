/*
 * Wraps FFTW real-to-complex transforms with aligned buffers and a plan cache keyed by length. A
 * RealFft fetches its shared plan on construction, under the planner mutex; forward then runs it
 * on the caller's buffers without locking.
 */
#include "analysis/dsp/fft.hpp"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace kesta::analysis::dsp {

// A length of 0 still allocates one element, so a null pointer can only mean that memory ran out.
template <typename T>
AlignedBuffer<T>::AlignedBuffer(std::size_t n)
    : data_(static_cast<T*>(fftw_malloc(sizeof(T) * (n ? n : 1)))), size_(n) {
    if (!data_) throw std::bad_alloc();
}

template <typename T>
AlignedBuffer<T>::~AlignedBuffer() {
    fftw_free(data_);
}

template class AlignedBuffer<double>;
template class AlignedBuffer<std::complex<double>>;

std::mutex& fftw_planner_mutex() {
    static std::mutex m;
    return m;
}

namespace {

// Plans live as long as the process: a handful of lengths is ever used.
std::shared_ptr<void> plan_for(std::size_t n) {
    // The lock covers the map as well as the planner, so two threads asking for a new length
    // cannot both plan it.
    std::lock_guard lock(fftw_planner_mutex());
    static std::map<std::size_t, std::shared_ptr<void>> plans;
    auto it = plans.find(n);
    if (it != plans.end()) return it->second;
    AlignedBuffer<double> in(n);
    AlignedBuffer<std::complex<double>> out(n / 2 + 1);
    // ESTIMATE: planning costs nothing and the plan, hence the result, is the
    // same on every run.
    fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(),
                                       reinterpret_cast<fftw_complex*>(out.data()),
                                       FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    if (!p) throw std::runtime_error("FFT plan could not be made");
    // The plan was made on scratch buffers that are freed on return. It stays usable because
    // forward passes its own arrays, which must have the same alignment.
    std::shared_ptr<void> plan(p, [](void* q) { fftw_destroy_plan(static_cast<fftw_plan>(q)); });
    plans.emplace(n, plan);
    return plan;
}

}  // namespace

RealFft::RealFft(std::size_t n) : n_(n) {
    // The upper limit of 2^30 keeps the later cast to int in range.
    if (n == 0 || n > (1u << 30)) throw std::invalid_argument("RealFft: length out of range");
    plan_ = plan_for(n);
}

void RealFft::forward(AlignedBuffer<double>& in, AlignedBuffer<std::complex<double>>& out) const {
    if (in.size() < n_ || out.size() < bins())
        throw std::invalid_argument("RealFft::forward: buffer too small");
    fftw_execute_dft_r2c(static_cast<fftw_plan>(plan_.get()), in.data(),
                         reinterpret_cast<fftw_complex*>(out.data()));
}

}  // namespace kesta::analysis::dsp
