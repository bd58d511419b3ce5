/*
 * Implements the shared pool of copy blocks and the cap notice text. Acquire hands out a Block
 * holding a reused or fresh buffer and counts it in use; the Block's destructor or move assignment
 * gives the buffer back through Return, which uncounts it and keeps it for reuse while fewer than
 * max_idle_ wait. DropIdle frees the kept ones.
 */
#include "proxy/copy.h"

#include <utility>

namespace tarvex::proxy {

const Error ShortWriteErr = Error::New("short write");

BufferPool::Block::Block(BufferPool* pool, std::unique_ptr<char[]> data)
    : pool_(pool), data_(std::move(data)) {}

BufferPool::Block::Block(Block&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      data_(std::move(other.data_)) {}

BufferPool::Block& BufferPool::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    Release();
    // Nulling the source's pool keeps a moved-from Block from returning the same buffer again when
    // it is destroyed.
    pool_ = std::exchange(other.pool_, nullptr);
    data_ = std::move(other.data_);
  }
  return *this;
}

BufferPool::Block::~Block() { Release(); }

void BufferPool::Block::Release() {
  if (pool_ != nullptr && data_ != nullptr) pool_->Return(std::move(data_));
  pool_ = nullptr;
}

BufferPool::Block BufferPool::Acquire() {
  std::unique_ptr<char[]> data;
  {
    std::lock_guard lock(mu_);
    // Counted even when the buffer is freshly allocated below; Return is the only place that
    // lowers the count.
    ++in_use_;
    if (!idle_.empty()) {
      data = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // Allocate outside the lock; a fresh block needs no clearing, the copy
  // only ever sends what it has just read into it.
  if (data == nullptr)
    data = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  return Block(this, std::move(data));
}

void BufferPool::Return(std::unique_ptr<char[]> data) {
  std::lock_guard lock(mu_);
  --in_use_;
  // Past the limit the buffer is freed here: with the default 64 kept, a 65th returned block is
  // dropped.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(data));
}

void BufferPool::DropIdle() {
  std::vector<std::unique_ptr<char[]>> idle;
  {
    std::lock_guard l(mu_);
    // The blocks are freed when `idle` leaves scope, after the lock is released.
    idle.swap(idle_);
  }
}

size_t BufferPool::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

size_t BufferPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

BufferPool& CopyBufferPool() {
  // Never destroyed: copies still running at process end give their blocks
  // back to it.
  static BufferPool* const pool = new BufferPool();
  return *pool;
}

std::string CapNotice(std::string_view url, uint64_t written, int64_t max_f) {
  std::string text = "URL: ";
  text += url;
  text += ", 请求返回响应数据";
  text += std::to_string(written);
  text += "字节, 超过套餐";
  text += std::to_string(max_f);
  text += "M, 请升级套餐";
  return text;
}

}  // namespace tarvex::proxy
