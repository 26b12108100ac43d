// A process-wide free list of reusable work records (encoders with their
// buffers, codec instances): taken for one call, given back on every way out.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quarn::exact {

template <class T>
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_->give(std::move(item_)); }
    T& operator*() { return *item_; }
    T* operator->() { return item_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<T> item_;
  };

  // A free record, or a new one when none is free.
  template <class... A>
  Lease Take(A&&... make_args) {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto item = std::move(free_.back());
        free_.pop_back();
        return Lease(this, std::move(item));
      }
    }
    return Lease(this, std::make_unique<T>(std::forward<A>(make_args)...));
  }

 private:
  void give(std::unique_ptr<T> item) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(item));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace quarn::exact
